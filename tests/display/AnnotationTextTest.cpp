// SPDX-License-Identifier: GPL-3.0-or-later
// A readout drawn from its kept layout sets the same pixels as QCustomPlot's own text item,
// whatever the alignment, text or scale, and follows a change of its text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <tuple>

#include "AnnotationText.h"

namespace {

// One chart with both items set up as the readouts are; only one is shown at a time.
class Readouts : public ::testing::TestWithParam<std::tuple<Qt::Alignment, const char*, double>> {
 protected:
  void SetUp() override {
    plot.resize(513, 125);
    plot.setBackground(Qt::black);
    const auto [alignment, text, scale] = GetParam();
    for (QCPItemText* item : {ours, theirs}) {
      QFont font("Tahoma");
      font.setPixelSize(11);
      item->setFont(font);
      item->setColor(Qt::white);
      item->setPen(Qt::NoPen);
      item->setSelectable(false);
      item->position->setType(QCPItemPosition::ptAxisRectRatio);
      item->position->setCoords(alignment == Qt::AlignLeft ? 0.0 : alignment == Qt::AlignRight ? 1.0 : 0.47,
                                0.1333);
      item->setPositionAlignment(alignment | Qt::AlignVCenter);
      item->setTextAlignment(alignment);
      item->setPadding(QMargins(4, 0, 4, 0));
      item->setText(text);
    }
  }

  QImage Drawn(QCPItemText* shown, double scale) {
    ours->setVisible(shown == ours);
    theirs->setVisible(shown == theirs);
    return plot.toPixmap(plot.width(), plot.height(), scale).toImage();
  }

  QCustomPlot plot;
  QCPItemText* ours = new AnnotationText(&plot);
  QCPItemText* theirs = new QCPItemText(&plot);
};

TEST_P(Readouts, SetTheSamePixelsAsTheLibrarysTextItem) {
  const double scale = std::get<2>(GetParam());
  const QImage expected = Drawn(theirs, scale);
  EXPECT_EQ(Drawn(ours, scale), expected);
  // Drawn again from the kept layout, and again after the text changed.
  EXPECT_EQ(Drawn(ours, scale), expected);
  for (QCPItemText* item : {ours, theirs}) item->setText("-10.75");
  EXPECT_EQ(Drawn(ours, scale), Drawn(theirs, scale));
}

INSTANTIATE_TEST_SUITE_P(
    AlignmentsTextsAndScales, Readouts,
    ::testing::Combine(::testing::Values(Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight),
                       ::testing::Values("2.50", "1"), ::testing::Values(1.0, 2.0)));

}  // namespace
