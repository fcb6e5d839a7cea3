// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QFont>
#include <QRect>
#include <QStaticText>
#include <qcustomplot.h>

// QCPItemText lays its text out again at every repaint, which costs as much as drawing the
// trace; a readout changes far less often than the trace under it, so its layout is kept.
// Placed and drawn as QCPItemText does for the one style the annotations use (no rotation,
// box or selection).
class AnnotationText : public QCPItemText {
 public:
  using QCPItemText::QCPItemText;

 protected:
  void draw(QCPPainter* painter) override;

 private:
  QStaticText laidOut_;
  QFont font_;
  int flags_ = 0;
  qreal dpi_ = 0;
  QRect textRect_;  // as QFontMetrics lays the text out at (0, 0)
};
