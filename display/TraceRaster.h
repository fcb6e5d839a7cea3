// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Thin aliased lines written straight into the pixels of the image a painter draws on: a
// trace's few thousand short lines cost the painter several hundred instructions each, here a
// few dozen. The pixels are those the raster engine sets with a cosmetic pen (tests compare).
#include <QLine>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <cstdint>
#include <optional>

class QImage;
class QPainter;

class TraceRaster {
 public:
  // A raster for what `painter` draws next, or nothing when its lines would not come out as
  // written here: another engine or device, a pen that is not opaque, solid and cosmetic,
  // antialiasing, a blend, a scale, or a clip that is not one rectangle.
  static std::optional<TraceRaster> For(QPainter* painter);

  TraceRaster(QImage* image, QPoint offset, QRect clip, QRgb color);

  // Whether `line` (in the painter's coordinates) is drawn the same here as by the painter:
  // one whose ends lie off the image is clipped by the painter in a way of its own.
  bool Fits(const QLine& line) const {
    return Within(line, fitLeft_, fitTop_, fitRight_, fitBottom_);
  }
  // Draws `line`, which must fit.
  void Draw(const QLine& line);

 private:
  // Whether both ends of `line` lie within the bounds given in the painter's coordinates.
  static bool Within(const QLine& line, int left, int top, int right, int bottom) {
    return line.x1() >= left && line.x1() <= right && line.x2() >= left && line.x2() <= right &&
           line.y1() >= top && line.y1() <= bottom && line.y2() >= top && line.y2() <= bottom;
  }
  template <bool kClipped>
  void Plot(int x, int y) {
    if (kClipped && (x < clip_.left() || x > clip_.right() || y < clip_.top() || y > clip_.bottom())) {
      return;
    }
    bits_[static_cast<std::ptrdiff_t>(y) * stride_ + x] = color_;
  }
  template <bool kClipped>
  void Rasterize(int x1, int y1, int x2, int y2);

  uint32_t* bits_;
  std::ptrdiff_t stride_;  // in pixels
  QPoint offset_;          // from the painter's coordinates to the image's
  QRect clip_;             // in the image's coordinates, within the image
  uint32_t color_;
  // The image and the clip in the painter's coordinates.
  int fitLeft_, fitTop_, fitRight_, fitBottom_;
  int clipLeft_, clipTop_, clipRight_, clipBottom_;
};
