// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QAbstractButton>

// A switch with an LED and a caption. Placed on the window for the user to operate; the
// program reads nothing from it.
class TiSwitchLed : public QAbstractButton {
  Q_OBJECT
 public:
  explicit TiSwitchLed(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {56, 33}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};
