// SPDX-License-Identifier: GPL-3.0-or-later
#include "TiSwitchLed.h"

#include <QPainter>
#include <QStyleOptionFrame>

// Paints a checkable button as a raised panel with a round lamp and a caption beside it. The base
// class keeps the checked state, which the constructor switches on and paintEvent reads to choose
// bright or dark green.
TiSwitchLed::TiSwitchLed(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
}

void TiSwitchLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  const QRect r = rect();
  // Raised border of two pixels: highlight on the top left, shadow on the bottom right.
  p.setPen(pal.color(QPalette::Light));
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.drawLine(r.topLeft() + QPoint(1, 1), r.topRight() + QPoint(-1, 1));
  p.drawLine(r.topLeft() + QPoint(1, 1), r.bottomLeft() + QPoint(1, -1));
  p.setPen(pal.color(QPalette::Dark));
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
  p.drawLine(r.bottomLeft() + QPoint(1, -1), r.bottomRight() + QPoint(-1, -1));
  p.drawLine(r.topRight() + QPoint(-1, 1), r.bottomRight() + QPoint(-1, -1));

  const QRect led(6, (r.height() - 10) / 2, 10, 10);
  // Set only after the border, whose one-pixel lines stay sharp without antialiasing.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::black);
  p.setBrush(isChecked() ? QColor(0, 255, 0) : QColor(0, 96, 0));
  p.drawEllipse(led);
  p.setPen(pal.color(QPalette::WindowText));
  // QRect::right() is the last pixel inside, here 15, so the caption starts at 19. At a width of
  // 56 it is 35 wide and ends at 53, just short of the two border pixels.
  p.drawText(QRect(led.right() + 2 + 2, 0, r.width() - led.right() - 6, r.height()),
             Qt::AlignVCenter | Qt::AlignLeft, text());
  if (hasFocus()) {
    QStyleOptionFocusRect opt;
    opt.initFrom(this);
    opt.rect = r.adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
  }
}
