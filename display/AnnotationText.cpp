// SPDX-License-Identifier: GPL-3.0-or-later
#include "AnnotationText.h"

void AnnotationText::draw(QCPPainter* painter) {
  const int flags = Qt::TextDontClip | static_cast<int>(textAlignment());
  const qreal dpi = painter->device()->logicalDpiY();
  if (text() != laidOut_.text() || font() != font_ || flags != flags_ || dpi != dpi_) {
    font_ = font();
    flags_ = flags;
    dpi_ = dpi;
    textRect_ = QFontMetrics(font_, painter->device()).boundingRect(0, 0, 0, 0, flags_, text());
    laidOut_ = QStaticText(text());
    laidOut_.setTextFormat(Qt::PlainText);
    laidOut_.prepare(QTransform(), font_);
  }
  // Relative to the anchor, which QCPItemText reaches by translating the painter.
  const QMargins pad = padding();
  QRect box = textRect_.adjusted(-pad.left(), -pad.top(), pad.right(), pad.bottom());
  box.moveTopLeft(getTextDrawPoint(QPointF(0, 0), box, positionAlignment()).toPoint());
  const QPointF anchor = position->pixelPosition();
  if (!box.adjusted(-1, -1, 1, 1).translated(anchor.toPoint()).intersects(clipRect())) return;
  const QTransform untranslated = painter->transform();
  painter->translate(anchor);
  painter->setFont(font_);
  painter->setPen(QPen(color()));
  painter->setBrush(Qt::NoBrush);
  // Aligned within the measured whole pixels as QPainter::drawText aligns a line: the
  // glyphs may then start between pixels.
  qreal slack = textRect_.width() - laidOut_.size().width();
  if (flags_ & Qt::AlignHCenter) slack /= 2;
  if (!(flags_ & (Qt::AlignRight | Qt::AlignHCenter))) slack = 0;
  painter->drawStaticText(QPointF(box.topLeft() + QPoint(pad.left(), pad.top())) + QPointF(slack, 0), laidOut_);
  painter->setTransform(untranslated);
}