#pragma once
// A chart's trace in pixels without QCPCurve's container: the points QCPCurve::draw hands to
// drawCurveLine, bit for bit, for a curve whose points all lie within the value axis's range
// and none left of the key axis's range, as a chart's blocks do (they start at the left edge
// and may run past the right one). A point beyond the right edge gives way to where its line
// crosses the margin QCPCurve keeps around the plot area, and points further out are dropped,
// as the curve thins them; every other point is mapped as the axes map it, term for term.
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <optional>

// `points` are the `count` points (each with members x and y) in the order they are drawn.
// Writes the line's points to `lines`, which has room for TraceLinesRoom(count), and returns how
// many; returns -1 for axes or points outside that case: a log or reversed axis, a point left of
// the key range, above or below the value range, or not a number.
inline qsizetype TraceLinesRoom(qsizetype count) {
  // At most two points for each (a crossing and the point), and the closing line's end.
  return 2 * count + 1;
}

template <class Point>
qsizetype TraceLines(const QCPAxis& key, const QCPAxis& value, double penWidth,
                     const Point* points, int count, QPointF* lines) {
  if (key.orientation() != Qt::Horizontal || value.orientation() != Qt::Vertical ||
      key.scaleType() != QCPAxis::stLinear || value.scaleType() != QCPAxis::stLinear ||
      key.rangeReversed() || value.rangeReversed() || key.axisRect() == nullptr ||
      value.axisRect() == nullptr) {
    return -1;
  }
  if (count == 0) return 0;

  // The plot area widened by the pen's reach: QCPCurve thins out what lies beyond it.
  const double margin = std::max(1.0, penWidth * 0.75);
  const double keyMin =
      key.pixelToCoord(key.coordToPixel(key.range().lower) - margin * key.pixelOrientation());
  const double keyMax =
      key.pixelToCoord(key.coordToPixel(key.range().upper) + margin * key.pixelOrientation());
  const double valueMin = value.pixelToCoord(value.coordToPixel(value.range().lower) -
                                             margin * value.pixelOrientation());
  const double valueMax = value.pixelToCoord(value.coordToPixel(value.range().upper) +
                                             margin * value.pixelOrientation());
  enum Where { kElsewhere, kInside, kRight };
  auto where = [&](int i) {
    const double k = points[i].x;
    const double v = points[i].y;
    if (std::isnan(k) || std::isnan(v) || v > valueMax || v < valueMin || k < keyMin) {
      return kElsewhere;
    }
    return k > keyMax ? kRight : kInside;
  };
  // The axes' own mapping to pixels (QCPAxis::coordToPixel), term for term.
  const QCPRange keyRange = key.range();
  const QCPRange valueRange = value.range();
  const QRect keyArea = key.axisRect()->rect();
  const QRect valueArea = value.axisRect()->rect();
  auto toPixels = [&](double k, double v) {
    return QPointF((k - keyRange.lower) / keyRange.size() * keyArea.width() + keyArea.left(),
                   valueArea.bottom() -
                       (v - valueRange.lower) / valueRange.size() * valueArea.height());
  };
  // Where the line from an outside point to an inside one crosses the right margin, worked
  // out in pixels as QCPCurve does.
  const double keyMaxPx = toPixels(keyMax, 0).x();
  auto crossing = [&](int outside, int inside) {
    const QPointF o = toPixels(points[outside].x, points[outside].y);
    const QPointF in = toPixels(points[inside].x, points[inside].y);
    return QPointF(keyMaxPx, o.y() + (in.y() - o.y()) / (in.x() - o.x()) * (keyMaxPx - o.x()));
  };

  QPointF* out = lines;
  Where previous = where(count - 1);  // the line from the last point back to the first counts
  if (previous == kElsewhere) return -1;
  std::optional<QPointF> trailing;
  for (int i = 0; i < count; ++i) {
    const Where current = where(i);
    if (current == kElsewhere) return -1;
    const int before = i == 0 ? count - 1 : i - 1;
    if (current != previous) {
      if (current == kRight) {
        *out++ = crossing(i, before);
      } else {
        if (i == 0) {
          trailing = crossing(before, i);  // goes last, as the closing line's end
        } else {
          *out++ = crossing(before, i);
        }
        *out++ = toPixels(points[i].x, points[i].y);
      }
    } else if (current == kInside) {
      *out++ = toPixels(points[i].x, points[i].y);
    }
    previous = current;
  }
  if (trailing) *out++ = *trailing;
  return out - lines;
}
