// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QWidget>

#include "DisplayFilters.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSettings;
class QSpinBox;
class ScopeFeed;

// The Scope's display filters: the mains notch and the band-pass, set on the feed (what the
// Scope shows, never what is recorded or streamed). Settings the filters cannot meet are
// refused with why, and the filters stay as they were. GUI thread.
//
// Every change of a control is asked of the feed at once. The controls keep what the user set
// even when refused, with the reason beside them in red until a change is taken.
class ScopeFilterBar : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeFilterBar(ScopeFeed& feed, QWidget* parent = nullptr);
  void SaveSettings(QSettings& settings) const;
  // Restores the controls and sets the feed's filters from them.
  void LoadSettings(const QSettings& settings);

  // What the controls say, taken by the feed or not.
  DisplayFilters::Settings Asked() const;
  // Why the controls' settings were last refused; empty once they are taken.
  QString Refusal() const;

 signals:
  // The feed's filters changed; `on`: at least one filter is on.
  void FiltersChanged(bool on);

 private:
  void Show(const DisplayFilters::Settings& settings);
  void Apply();

  ScopeFeed& feed_;
  QCheckBox* notchOn_ = nullptr;
  QComboBox* notchMains_ = nullptr;
  QSpinBox* notchHarmonics_ = nullptr;
  QCheckBox* bandPassOn_ = nullptr;
  QComboBox* bandPassOrder_ = nullptr;
  QDoubleSpinBox* bandPassLow_ = nullptr;
  QDoubleSpinBox* bandPassHigh_ = nullptr;
  QLabel* refused_ = nullptr;
};
