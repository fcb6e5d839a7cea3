// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QWidget>

class QSettings;
class ScopeFeed;

// The Scope's spectrum: the averaged amplitude spectral density of the selected channels,
// overlaid, with its controls and the peak and mains readouts. The feed works the spectra out
// on its own thread while this view shows; the view only draws them. GUI thread.
class ScopeSpectrumView : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeSpectrumView(ScopeFeed& feed, QWidget* parent = nullptr);
  // Draws the newest spectra: the Scope window calls it on its refresh timer while the view shows.
  void Refresh();
  void SaveSettings(QSettings& settings) const;
  void LoadSettings(const QSettings& settings);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  ScopeFeed& feed_;
};
