// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeFilterBar.h"

#include <QSettings>

#include "ScopeFeed.h"

ScopeFilterBar::ScopeFilterBar(ScopeFeed& feed, QWidget* parent) : QWidget(parent), feed_(feed) {}

void ScopeFilterBar::SaveSettings(QSettings&) const {}

void ScopeFilterBar::LoadSettings(const QSettings&) {}
