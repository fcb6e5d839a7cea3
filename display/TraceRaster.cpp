// SPDX-License-Identifier: GPL-3.0-or-later
#include "TraceRaster.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QRgba64>
#include <cstdlib>
#include <utility>

std::optional<TraceRaster> TraceRaster::For(QPainter* painter) {
  QPaintEngine* engine = painter->paintEngine();
  if (engine == nullptr || engine->type() != QPaintEngine::Raster) return std::nullopt;
  QPaintDevice* device = engine->paintDevice();
  if (device == nullptr || device->devType() != QInternal::Image) return std::nullopt;
  auto* image = static_cast<QImage*>(device);
  if (image->format() != QImage::Format_RGB32 &&
      image->format() != QImage::Format_ARGB32_Premultiplied) {
    return std::nullopt;
  }
  if (image->devicePixelRatio() != 1.0) return std::nullopt;
  if (painter->renderHints().testFlag(QPainter::Antialiasing) ||
      painter->compositionMode() != QPainter::CompositionMode_SourceOver ||
      painter->opacity() != 1.0) {
    return std::nullopt;
  }
  const QPen pen = painter->pen();
  if (pen.style() != Qt::SolidLine || pen.brush().style() != Qt::SolidPattern ||
      pen.widthF() != 0 || pen.color().alpha() != 255) {
    return std::nullopt;
  }
  // Whole-pixel moves only: a scale or a fraction would move the pixels the painter picks.
  const QTransform transform = painter->deviceTransform();
  if (transform.type() > QTransform::TxTranslate) return std::nullopt;
  const QPoint offset(static_cast<int>(transform.dx()), static_cast<int>(transform.dy()));
  if (offset.x() != transform.dx() || offset.y() != transform.dy()) return std::nullopt;

  QRect clip = image->rect();
  if (painter->hasClipping()) {
    const QRegion region = painter->clipRegion();
    if (region.rectCount() != 1) return std::nullopt;
    clip &= region.boundingRect().translated(offset);
  }
  // What the window system asked to be repainted, already in the image's coordinates: several
  // rectangles when several parts of a window changed, of which the painter's clip may still
  // meet only one.
  const QRegion system = engine->systemClip();
  if (!system.isEmpty()) {
    const QRegion within = system.intersected(clip);
    if (within.rectCount() > 1) return std::nullopt;
    clip = within.boundingRect();
  }
  return TraceRaster(image, offset, clip, pen.color().rgba64().premultiplied().toArgb32());
}

TraceRaster::TraceRaster(QImage* image, QPoint offset, QRect clip, QRgb color)
    : bits_(reinterpret_cast<uint32_t*>(image->bits())),
      stride_(image->bytesPerLine() / 4),
      offset_(offset),
      clip_(clip & image->rect()),
      color_(color) {
  const QRect fit = image->rect().translated(-offset);
  fitLeft_ = fit.left();
  fitTop_ = fit.top();
  fitRight_ = fit.right();
  fitBottom_ = fit.bottom();
  const QRect inside = clip_.translated(-offset);
  clipLeft_ = inside.left();
  clipTop_ = inside.top();
  clipRight_ = inside.right();
  clipBottom_ = inside.bottom();
}

void TraceRaster::Draw(const QLine& line) {
  // Most lines lie wholly inside the clip and need no test per pixel.
  if (Within(line, clipLeft_, clipTop_, clipRight_, clipBottom_)) {
    Rasterize<false>(line.x1() + offset_.x(), line.y1() + offset_.y(), line.x2() + offset_.x(),
                     line.y2() + offset_.y());
  } else {
    Rasterize<true>(line.x1() + offset_.x(), line.y1() + offset_.y(), line.x2() + offset_.x(),
                    line.y2() + offset_.y());
  }
}

template <bool kClipped>
void TraceRaster::Rasterize(int x1, int y1, int x2, int y2) {
  if (x1 == x2 && y1 == y2) {
    Plot<kClipped>(x1, y1);
    return;
  }
  // Along the longer side one pixel per step, from the end nearer the origin; the other
  // coordinate advances in 16.16 fixed point by a step cut toward zero, and starts half a
  // step on when it grows, so both ends land on their own pixels.
  constexpr int kOne = 1 << 16;
  if (std::abs(x2 - x1) < std::abs(y2 - y1)) {
    if (y1 > y2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    const int64_t step = (static_cast<int64_t>(x2 - x1) * kOne) / (y2 - y1);
    int64_t x = static_cast<int64_t>(x1) * kOne + (step > 0 ? step - (step >> 1) : 0);
    for (int y = y1; y <= y2; ++y, x += step) Plot<kClipped>(static_cast<int>(x >> 16), y);
  } else {
    if (x1 > x2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    const int64_t step = (static_cast<int64_t>(y2 - y1) * kOne) / (x2 - x1);
    int64_t y = static_cast<int64_t>(y1) * kOne + (step > 0 ? step - (step >> 1) : 0);
    for (int x = x1; x <= x2; ++x, y += step) Plot<kClipped>(x, static_cast<int>(y >> 16));
  }
}
