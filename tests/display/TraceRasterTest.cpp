// SPDX-License-Identifier: GPL-3.0-or-later
// Lines written straight into an image against the same lines drawn by QPainter: every pixel
// must agree, for every slope and length a chart's trace can hold.
#include <gtest/gtest.h>

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TraceRaster.h"

namespace {

constexpr QRgb kBlack = 0xff000000;

struct Canvas {
  QImage ours;
  QImage theirs;
  Canvas(QSize size, QImage::Format format) : ours(size, format), theirs(size, format) {
    ours.fill(kBlack);
    theirs.fill(kBlack);
  }
};

// Draws `lines` both ways under the same painter state and returns how many pixels differ
// (and where the first one is).
int Differences(Canvas& canvas, const std::vector<QLine>& lines, const QColor& color,
                QPoint translate = {}, QRect clip = {}, QPoint* first = nullptr) {
  auto prepare = [&](QPainter& painter) {
    painter.setPen(QPen(color, 0));
    painter.translate(translate);
    if (!clip.isNull()) painter.setClipRect(clip);
  };
  {
    QPainter painter(&canvas.theirs);
    prepare(painter);
    painter.drawLines(lines.data(), static_cast<int>(lines.size()));
  }
  {
    QPainter painter(&canvas.ours);
    prepare(painter);
    std::optional<TraceRaster> raster = TraceRaster::For(&painter);
    if (!raster) return -1;
    for (const QLine& line : lines) {
      if (!raster->Fits(line)) return -2;
      raster->Draw(line);
    }
  }
  int differ = 0;
  for (int y = 0; y < canvas.ours.height(); ++y) {
    for (int x = 0; x < canvas.ours.width(); ++x) {
      if (canvas.ours.pixel(x, y) != canvas.theirs.pixel(x, y)) {
        if (differ++ == 0 && first != nullptr) *first = {x, y};
      }
    }
  }
  return differ;
}

// Every line from the centre of a small canvas to each point around it, one at a time.
TEST(TraceRaster, EveryShortLineMatchesThePainter) {
  constexpr int kReach = 24;
  Canvas canvas({2 * kReach + 1, 2 * kReach + 1}, QImage::Format_RGB32);
  for (int dy = -kReach; dy <= kReach; ++dy) {
    for (int dx = -kReach; dx <= kReach; ++dx) {
      QPoint first;
      const std::vector<QLine> line{QLine(kReach, kReach, kReach + dx, kReach + dy)};
      ASSERT_EQ(Differences(canvas, line, Qt::red, {}, {}, &first), 0)
          << "line to " << dx << "," << dy << ", first differing pixel " << first.x() << ","
          << first.y();
    }
  }
}

struct RandomCase {
  const char* name;
  QImage::Format format;
  QColor color;
  QPoint translate;
  QRect clip;  // in the painter's coordinates after the translation; null for none
};

class RandomLines : public ::testing::TestWithParam<RandomCase> {};

// Long and short lines anywhere on a chart-sized canvas, in batches, under translations and
// clips as a chart's painter has them.
TEST_P(RandomLines, MatchThePainter) {
  const RandomCase& c = GetParam();
  std::mt19937 random(7);
  Canvas canvas({600, 160}, c.format);
  for (int batch = 0; batch < 200; ++batch) {
    std::vector<QLine> lines;
    for (int i = 0; i < 20; ++i) {
      // The ends stay on the canvas once translated.
      std::uniform_int_distribution<int> x(-c.translate.x(), 599 - c.translate.x());
      std::uniform_int_distribution<int> y(-c.translate.y(), 159 - c.translate.y());
      const QPoint a(x(random), y(random));
      if (i % 2 == 0) {
        lines.emplace_back(a, QPoint(x(random), y(random)));
      } else {
        std::uniform_int_distribution<int> near(-4, 4);
        const QPoint b = a + QPoint(near(random), near(random));
        lines.emplace_back(a, QPoint(std::clamp(b.x(), x.min(), x.max()),
                                     std::clamp(b.y(), y.min(), y.max())));
      }
    }
    QPoint first;
    ASSERT_EQ(Differences(canvas, lines, c.color, c.translate, c.clip, &first), 0)
        << "batch " << batch << ", first differing pixel " << first.x() << "," << first.y();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RandomLines,
    ::testing::Values(RandomCase{"rgb32", QImage::Format_RGB32, Qt::red, {}, {}},
                      RandomCase{"premultiplied", QImage::Format_ARGB32_Premultiplied,
                                 QColor(160, 160, 164), {}, {}},
                      RandomCase{"translated", QImage::Format_RGB32, QColor(0, 255, 0), {62, 24},
                                 {}},
                      RandomCase{"clipped", QImage::Format_RGB32, Qt::yellow, {5, 3},
                                 QRect(5, 5, 503, 115)}),
    [](const auto& info) { return std::string(info.param.name); });

// The painter states whose lines come out otherwise are left to the painter.
TEST(TraceRaster, RefusesWhatItCannotDrawTheSame) {
  QImage image(64, 64, QImage::Format_RGB32);
  QImage argb(64, 64, QImage::Format_ARGB32);
  QImage rgb16(64, 64, QImage::Format_RGB16);
  QImage argb4444(64, 64, QImage::Format_ARGB4444_Premultiplied);
  QImage hidpi(128, 128, QImage::Format_RGB32);  // a window at twice the pixel density
  hidpi.setDevicePixelRatio(2);
  struct Refused {
    const char* what;
    QImage* image;
    std::function<void(QPainter&)> set;
  };
  const std::vector<Refused> refused{
      {"a non-premultiplied image", &argb, [](QPainter&) {}},
      {"a 16-bit image", &rgb16, [](QPainter&) {}},
      {"a 16-bit image with alpha", &argb4444, [](QPainter&) {}},
      {"a device pixel ratio of 2", &hidpi, [](QPainter&) {}},
      {"antialiasing", &image, [](QPainter& p) { p.setRenderHint(QPainter::Antialiasing); }},
      {"a translucent pen", &image, [](QPainter& p) { p.setPen(QPen(QColor(255, 0, 0, 128), 0)); }},
      {"a wide pen", &image, [](QPainter& p) { p.setPen(QPen(Qt::red, 2)); }},
      {"a dashed pen", &image, [](QPainter& p) { p.setPen(QPen(Qt::red, 0, Qt::DashLine)); }},
      {"a scale", &image, [](QPainter& p) { p.scale(2, 2); }},
      {"half a pixel's move", &image, [](QPainter& p) { p.translate(0.5, 0); }},
      {"a blend", &image, [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Plus); }},
      {"opacity", &image, [](QPainter& p) { p.setOpacity(0.5); }},
      {"a clip of two rectangles", &image,
       [](QPainter& p) { p.setClipRegion(QRegion(0, 0, 10, 10) + QRegion(20, 20, 10, 10)); }},
  };
  for (const Refused& r : refused) {
    QPainter painter(r.image);
    painter.setPen(QPen(Qt::red, 0));
    r.set(painter);
    EXPECT_FALSE(TraceRaster::For(&painter).has_value()) << r.what;
  }
  QPainter painter(&image);
  painter.setPen(QPen(Qt::red, 0));
  EXPECT_TRUE(TraceRaster::For(&painter).has_value());
  std::optional<TraceRaster> raster = TraceRaster::For(&painter);
  EXPECT_FALSE(raster->Fits(QLine(0, 0, 64, 10))) << "an end off the image";
  EXPECT_FALSE(raster->Fits(QLine(-1, 0, 10, 10)));
  EXPECT_TRUE(raster->Fits(QLine(0, 0, 63, 63)));
}

// A repaint of several parts of a window (a system clip of several rectangles): the painter's
// clip within one of them is one rectangle still, and the lines come out as the painter's;
// one that meets two is left to the painter.
TEST(TraceRaster, AClipWithinOnePartOfASeveralPartRepaintMatchesThePainter) {
  const QRegion parts = QRegion(0, 0, 40, 30) + QRegion(0, 40, 40, 20);
  Canvas canvas(QSize(40, 60), QImage::Format_RGB32);
  canvas.ours.paintEngine()->setSystemClip(parts);
  canvas.theirs.paintEngine()->setSystemClip(parts);
  std::vector<QLine> lines;
  for (int x = 0; x < 40; x += 3) lines.emplace_back(x, 0, 39 - x, 59);
  EXPECT_EQ(Differences(canvas, lines, Qt::green, {}, QRect(2, 42, 30, 15)), 0);
  QImage image(40, 60, QImage::Format_RGB32);
  image.paintEngine()->setSystemClip(parts);
  QPainter painter(&image);
  painter.setPen(QPen(Qt::red, 0));
  painter.setClipRect(QRect(0, 20, 40, 30));  // meets both parts
  EXPECT_FALSE(TraceRaster::For(&painter).has_value());
}

}  // namespace
