// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QWidget>

class QSettings;
class ScopeFeed;

// The Scope's display filters: the mains notch and the band-pass, set on the feed (what the
// Scope shows, never what is recorded or streamed). Settings the filters cannot meet are
// refused with why, and the filters stay as they were. GUI thread.
class ScopeFilterBar : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeFilterBar(ScopeFeed& feed, QWidget* parent = nullptr);
  void SaveSettings(QSettings& settings) const;
  // Restores the controls and sets the feed's filters from them.
  void LoadSettings(const QSettings& settings);

 signals:
  // The feed's filters changed; `on`: at least one filter is on.
  void FiltersChanged(bool on);

 private:
  ScopeFeed& feed_;
};
