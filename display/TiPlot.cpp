// SPDX-License-Identifier: GPL-3.0-or-later
#include "TiPlot.h"

#include <QFont>
#include <QMouseEvent>
#include <QPaintEvent>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "AnnotationText.h"
#include "TraceRaster.h"

namespace {

// Gap between an annotation's X and the near end of its text.
constexpr int kTextMarginPx = 4;
// How far from a limit line, in pixels, a press still grabs it.
constexpr double kGrabDistancePx = 4;
// The whole chart, plot area included.
const QColor kBackground = Qt::black;
// Room around the plot area; neighbouring charts overlap by this much.
constexpr int kOuterMarginPx = 5;

QFont AnnotationFont() {
  QFont font("Tahoma");
  font.setPixelSize(11);
  return font;
}

// Puts a channel's trace on the chart's layer, drawn from the ring itself.
class TraceLayerable : public QCPLayerable {
 public:
  TraceLayerable(TiPlot* plot, TiPlotChannel* channel)
      : QCPLayerable(plot), plot_(plot), channel_(channel) {
    setAntialiased(false);  // thin aliased lines keep a repaint of a few thousand points cheap
  }

 protected:
  void applyDefaultAntialiasingHint(QCPPainter* painter) const override {
    applyAntialiasingHint(painter, mAntialiased, QCP::aePlottables);
  }
  QRect clipRect() const override { return plot_->axisRect()->rect(); }
  void draw(QCPPainter* painter) override { channel_->Draw(painter, *plot_->xAxis, *plot_->yAxis); }

 private:
  TiPlot* plot_;
  TiPlotChannel* channel_;
};

// Beyond this many pixels off the chart a point is drawn where it would be at this distance:
// the line's visible part moves by far less than a pixel, and no coordinate overflows.
constexpr double kFarPx = 1e6;

}  // namespace

// ---- TiPlotChannel ----

TiPlotChannel::TiPlotChannel(TiPlot* plot) : plot_(plot) {
  new TraceLayerable(plot, this);  // owned by the chart
  SetColor(Qt::red);
}

int TiPlotChannel::AddXY(double x, double y) {
  const Point point{x, y};
  if (ringBufferSize_ > 0 && count_ == static_cast<size_t>(ringBufferSize_)) {
    Point& slot = points_[oldest_];
    changed_ = changed_ || std::memcmp(&slot, &point, sizeof point) != 0;
    slot = point;
    oldest_ = oldest_ + 1 == count_ ? 0 : oldest_ + 1;
  } else {
    points_.push_back(point);  // within the reserved ring, or an unbounded trace
    ++count_;
    changed_ = true;
  }
  return Count() - 1;
}

bool TiPlotChannel::SeamIsBreak() const {
  // Until the ring is full its points run from the start of the storage: no seam.
  if (ringBufferSize_ == 0 || count_ < static_cast<size_t>(ringBufferSize_)) return true;
  const Point& newest = points_[oldest_ == 0 ? count_ - 1 : oldest_ - 1];
  const Point& oldest = points_[oldest_];
  return !(oldest.x >= newest.x) || std::isnan(newest.y) || std::isnan(oldest.y);
}

bool TiPlotChannel::TakeChange() {
  // The same points in the same places of the ring draw the same picture, unless the ring
  // now starts elsewhere and a line joins the points across either start.
  const bool seamIsBreak = SeamIsBreak();
  const bool changed =
      changed_ || (oldest_ != shownOldest_ && !(seamIsBreak && shownSeamIsBreak_));
  changed_ = false;
  shownOldest_ = oldest_;
  shownSeamIsBreak_ = seamIsBreak;
  return changed;
}

void TiPlotChannel::Draw(QCPPainter* painter, const QCPAxis& key, const QCPAxis& value) {
  painter->setPen(pen_);
  painter->setBrush(Qt::NoBrush);
  // Aliased lines land on whole pixels, as QCustomPlot's other lines on the chart do; then
  // TraceRaster writes those it can into the pixels and the painter draws the rest.
  const bool whole =
      !painter->antialiasing() && !painter->modes().testFlag(QCPPainter::pmVectorized);
  std::optional<TraceRaster> raster;
  if (whole) raster = TraceRaster::For(painter);
  const bool direct = key.scaleType() == QCPAxis::stLinear && !key.rangeReversed() &&
                      value.scaleType() == QCPAxis::stLinear && !value.rangeReversed() &&
                      key.orientation() == Qt::Horizontal && value.orientation() == Qt::Vertical;
  // The axes' own mapping (QCPAxis::coordToPixel) term for term, without a call per point.
  const QCPRange keyRange = key.range();
  const QCPRange valueRange = value.range();
  const QRect area = plot_->axisRect()->rect();
  auto toPixels = [&](const Point& p) {
    double px;
    double py;
    if (direct) {
      px = (p.x - keyRange.lower) / keyRange.size() * area.width() + area.left();
      py = area.bottom() - (p.y - valueRange.lower) / valueRange.size() * area.height();
    } else {
      px = key.coordToPixel(p.x);
      py = value.coordToPixel(p.y);
    }
    return QPointF(std::clamp(px, -kFarPx, kFarPx), std::clamp(py, -kFarPx, kFarPx));
  };
  segments_.clear();  // keeps its capacity, as line_ does
  line_.clear();
  auto endBlock = [&] {
    if (line_.size() >= 2) painter->drawPolyline(line_.data(), static_cast<int>(line_.size()));
    line_.clear();
  };
  QPoint previous;
  bool joined = false;  // whether a line goes from the previous point to the next
  double lastX = std::numeric_limits<double>::quiet_NaN();
  bool pastRight = false;
  for (size_t n = 0, i = oldest_; n < count_; ++n, i = i + 1 == count_ ? 0 : i + 1) {
    const Point& p = points_[i];
    const bool gap = std::isnan(p.x) || std::isnan(p.y);
    if (gap || p.x < lastX) {  // a new block starts again further left
      endBlock();
      joined = false;
      pastRight = false;
    }
    lastX = p.x;
    if (pastRight || gap) continue;
    if (whole) {
      const QPoint point = toPixels(p).toPoint();
      if (joined) {
        const QLine segment(previous, point);
        if (raster && raster->Fits(segment)) {
          raster->Draw(segment);
        } else {
          segments_.append(segment);
        }
      }
      previous = point;
    } else {
      line_.push_back(toPixels(p));
    }
    joined = true;
    pastRight = p.x > keyRange.upper;
  }
  endBlock();
  if (!segments_.isEmpty()) painter->drawLines(segments_.constData(), int(segments_.size()));
}

const TiPlotChannel::Point& TiPlotChannel::At(int index) const {
  const size_t i = oldest_ + static_cast<size_t>(index);
  return points_[i < count_ ? i : i - count_];
}

void TiPlotChannel::SetRingBufferSize(int size) {
  ringBufferSize_ = std::max(size, 0);
  // The latest points that fit, oldest first, in storage of the new size.
  const size_t keep = ringBufferSize_ > 0 ? std::min(count_, static_cast<size_t>(ringBufferSize_))
                                          : count_;
  std::vector<Point> points;
  points.reserve(std::max(keep, static_cast<size_t>(ringBufferSize_)));
  for (size_t i = count_ - keep; i < count_; ++i) points.push_back(At(static_cast<int>(i)));
  points_ = std::move(points);
  oldest_ = 0;
  count_ = keep;
  changed_ = true;
  plot_->RequestReplot();
}

void TiPlotChannel::SetColor(const QColor& color) {
  // Cosmetic: one device pixel at any scale; a wider line costs the painter several times more.
  pen_ = QPen(color, 0);  // cosmetic: one pixel wide whatever the scale
  plot_->RequestReplot();
}

// ---- TiPlotAxis ----

TiPlotAxis::TiPlotAxis(TiPlot* plot, QCPAxis* axis) : plot_(plot), axis_(axis) {
  axis_->setBasePen(QPen(Qt::white));
  axis_->setTickPen(QPen(Qt::white));
  axis_->setSubTickPen(QPen(Qt::white));
  axis_->setTickLabelColor(Qt::white);
  axis_->grid()->setVisible(false);
  axis_->grid()->setSubGridVisible(false);
  axis_->setRange(0, 100);
  SetVisible(false);
}

void TiPlotAxis::SetMin(double min) {
  axis_->setRange(min, min + Span());
  plot_->RequestReplot();
}

double TiPlotAxis::Min() const { return axis_->range().lower; }

void TiPlotAxis::SetSpan(double span) {
  axis_->setRange(Min(), Min() + span);
  plot_->RequestReplot();
}

double TiPlotAxis::Span() const { return axis_->range().size(); }

void TiPlotAxis::SetVisible(bool visible) {
  axis_->setVisible(visible);
  // A hidden axis needs no ticks; skipping them saves work at every repaint.
  axis_->setTicks(visible);
  axis_->setTickLabels(visible);
  plot_->RequestReplot();
}

void TiPlotAxis::Follow(double value) {
  if (!tracking_) return;
  const QCPRange range = axis_->range();
  if (value > range.upper) {
    axis_->setRange(value - range.size(), value);
  } else if (value < range.lower) {
    axis_->setRange(value, value + range.size());
  }
}

// ---- TiPlotAnnotation ----

TiPlotAnnotation::TiPlotAnnotation(TiPlot* plot, QCPItemText* item) : plot_(plot), item_(item) {
  item_->setFont(AnnotationFont());
  item_->setColor(Qt::white);
  item_->setPen(Qt::NoPen);
  item_->setBrush(Qt::NoBrush);
  item_->setSelectable(false);
  item_->position->setType(QCPItemPosition::ptAxisRectRatio);
  Place();
}

void TiPlotAnnotation::SetTextHorzAlignment(TiAlignmentHorizontal alignment) {
  alignment_ = alignment;
  Place();
}

void TiPlotAnnotation::SetX(double percent) {
  x_ = percent;
  Place();
}

void TiPlotAnnotation::SetY(double percent) {
  y_ = percent;
  Place();
}

void TiPlotAnnotation::SetText(const QString& text) {
  item_->setText(text);
  plot_->RequestReplot();
}

QString TiPlotAnnotation::Text() const { return item_->text(); }

void TiPlotAnnotation::Place() {
  // Percentages run from the bottom edge; the item's ratios run from the top.
  item_->position->setCoords(x_ / 100, 1 - y_ / 100);
  Qt::Alignment horizontal = Qt::AlignLeft;
  if (alignment_ == iahCenter) horizontal = Qt::AlignHCenter;
  if (alignment_ == iahRight) horizontal = Qt::AlignRight;
  item_->setPositionAlignment(horizontal | Qt::AlignVCenter);
  item_->setTextAlignment(horizontal);
  item_->setPadding(QMargins(kTextMarginPx, 0, kTextMarginPx, 0));
  plot_->RequestReplot();
}

// ---- TiPlotLimit ----

TiPlotLimit::TiPlotLimit(TiPlot* plot, int index, QCPItemStraightLine* line)
    : plot_(plot), index_(index), line_(line) {
  line_->setAntialiased(false);
  line_->setSelectable(false);
  // Across the whole plot area at the line's Y.
  line_->point1->setTypeX(QCPItemPosition::ptAxisRectRatio);
  line_->point2->setTypeX(QCPItemPosition::ptAxisRectRatio);
  line_->point1->setCoords(0, position_);
  line_->point2->setCoords(1, position_);
  SetColor(Qt::red);
}

void TiPlotLimit::SetLine1Position(double position) {
  if (position == position_) return;
  const double old = position_;
  position_ = position;
  line_->point1->setCoords(0, position_);
  line_->point2->setCoords(1, position_);
  plot_->RequestReplot();
  emit plot_->OnLimitLine1PositionChange(index_, old, position_);
}

void TiPlotLimit::SetColor(const QColor& color) {
  line_->setPen(QPen(color, 1));
  plot_->RequestReplot();
}

// ---- TiPlotToolBar ----

void TiPlotToolBar::DoButtonClickSelect() { plot_->SetSelectMode(!plot_->SelectMode()); }

// ---- TiPlot ----

TiPlot::TiPlot(QWidget* parent) : QCustomPlot(parent) {
  // Each paint fills the whole chart with the background first: nothing beneath shows.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setBackground(kBackground);
  // The plot area is as black as the chart: one fill paints both.
  axisRect()->setBackground(Qt::NoBrush);
  axisRect()->setMinimumMargins(
      QMargins(kOuterMarginPx, kOuterMarginPx, kOuterMarginPx, kOuterMarginPx));
  legend->setVisible(false);
  setMouseTracking(true);  // to show the drag cursor over a movable line
  // The opposite axes are never shown.
  for (QCPAxis* axis : {xAxis2, yAxis2}) {
    axis->setVisible(false);
    axis->setTicks(false);
    axis->setTickLabels(false);
    axis->grid()->setVisible(false);
  }
  xAxes_.push_back(std::make_unique<TiPlotAxis>(this, xAxis));
  yAxes_.push_back(std::make_unique<TiPlotAxis>(this, yAxis));
  channels_.push_back(std::make_unique<TiPlotChannel>(this));
  toolBars_.push_back(std::make_unique<TiPlotToolBar>(this));
}

// The chart's own objects (curve, items) are freed by QCustomPlot; the wrappers only refer to them.
TiPlot::~TiPlot() = default;

int TiPlot::AddAnnotation() {
  annotations_.push_back(std::make_unique<TiPlotAnnotation>(this, new AnnotationText(this)));
  return static_cast<int>(annotations_.size()) - 1;
}

int TiPlot::AddLimit() {
  const int index = static_cast<int>(limits_.size());
  limits_.push_back(std::make_unique<TiPlotLimit>(this, index, new QCPItemStraightLine(this)));
  return index;
}

void TiPlot::ReplotIfChanged() {
  const bool moved = FollowData();
  const bool changed = channels_[0]->TakeChange();
  if (!moved && !changed) return;
  update();
  emit afterReplot();
}

void TiPlot::paintEvent(QPaintEvent* event) {
  QCPPainter painter(this);
  if (!painter.isActive()) return;
  painter.fillRect(event->rect(), kBackground);
  draw(&painter);
}

bool TiPlot::FollowData() {
  const TiPlotChannel& channel = *channels_[0];
  if (channel.Count() == 0) return false;
  const int last = channel.Count() - 1;
  const QCPRange x = xAxis->range();
  const QCPRange y = yAxis->range();
  xAxes_[0]->Follow(channel.X(last));
  yAxes_[0]->Follow(channel.Y(last));
  return xAxis->range() != x || yAxis->range() != y;
}

int TiPlot::LimitAt(const QPointF& pos) const {
  if (!selectMode_) return -1;
  const QRect area = axisRect()->rect();
  if (pos.x() < area.left() || pos.x() > area.right()) return -1;
  const QCPRange yRange = yAxis->range();
  for (int i = static_cast<int>(limits_.size()) - 1; i >= 0; --i) {
    const TiPlotLimit& limit = *limits_[i];
    if (!limit.UserCanMove() || !yRange.contains(limit.Line1Position())) continue;
    if (std::abs(yAxis->coordToPixel(limit.Line1Position()) - pos.y()) <= kGrabDistancePx) {
      return i;
    }
  }
  return -1;
}

void TiPlot::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int hit = LimitAt(event->position());
    if (hit >= 0) {
      dragLimit_ = hit;
      dragOffsetPx_ = event->position().y() - yAxis->coordToPixel(limits_[hit]->Line1Position());
      event->accept();
      return;
    }
  }
  QCustomPlot::mousePressEvent(event);
}

void TiPlot::mouseMoveEvent(QMouseEvent* event) {
  if (dragLimit_ >= 0) {
    // The line stays on the rows of the plot area, where it is drawn and can be grabbed again.
    const QRect area = axisRect()->rect();
    const double y = std::clamp(event->position().y() - dragOffsetPx_,
                                static_cast<double>(area.top()), static_cast<double>(area.bottom()));
    const QCPRange yRange = yAxis->range();
    limits_[dragLimit_]->SetLine1Position(
        std::clamp(yAxis->pixelToCoord(y), yRange.lower, yRange.upper));
    event->accept();
    return;
  }
  setCursor(LimitAt(event->position()) >= 0 ? Qt::SizeVerCursor : Qt::ArrowCursor);
  QCustomPlot::mouseMoveEvent(event);
}

void TiPlot::mouseReleaseEvent(QMouseEvent* event) {
  if (dragLimit_ >= 0 && event->button() == Qt::LeftButton) {
    dragLimit_ = -1;
    event->accept();
    return;
  }
  QCustomPlot::mouseReleaseEvent(event);
}
