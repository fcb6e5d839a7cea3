// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeSpectrumView.h"

#include <QSettings>

#include "ScopeFeed.h"

ScopeSpectrumView::ScopeSpectrumView(ScopeFeed& feed, QWidget* parent) : QWidget(parent), feed_(feed) {}

void ScopeSpectrumView::Refresh() {}

void ScopeSpectrumView::SaveSettings(QSettings&) const {}

void ScopeSpectrumView::LoadSettings(const QSettings&) {}

void ScopeSpectrumView::showEvent(QShowEvent* event) {
  feed_.SpectrumOn(true);
  QWidget::showEvent(event);
}

void ScopeSpectrumView::hideEvent(QHideEvent* event) {
  feed_.SpectrumOn(false);
  QWidget::hideEvent(event);
}
