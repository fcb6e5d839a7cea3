// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QColor>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <qcustomplot.h>
#include <string>
#include <vector>

#include "ScopeFeed.h"

class QComboBox;
class QDoubleSpinBox;
class QHBoxLayout;
class QLabel;
class QSettings;
class QSpinBox;
class QToolButton;

// The Scope's spectrum: the averaged amplitude spectral density of the selected channels,
// overlaid, with its controls and the peak and mains readouts. The feed works the spectra out
// on its own thread while this view shows; the view only draws them. GUI thread.
//
// Controls that change how the feed averages (N, averaging) go to the feed at once; the rest
// (channels, unit, axis, mains) only change the drawing. A spectrum still made with settings
// the view no longer asks for (the feed takes new settings at its next frame) is not drawn:
// the readout says how many samples it waits for instead.
class ScopeSpectrumView : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeSpectrumView(ScopeFeed& feed, QWidget* parent = nullptr);
  // Draws the newest spectra: the Scope window calls it on its refresh timer while the view shows.
  void Refresh();
  void SaveSettings(QSettings& settings) const;
  // Restores the controls (a value out of range takes its default) and sets the feed's spectrum.
  void LoadSettings(const QSettings& settings);

  // The settings the view last set on the feed (sampleRate aside: the feed uses the run's).
  const Spectrum::Settings& AskedSettings() const { return asked_; }
  // The channels drawn, by name, in the run's order.
  QStringList SelectedChannels() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // One selected channel: its graph and the feed's last answer (buffers kept between refreshes).
  struct Trace {
    int channel = 0;
    QString name;
    QCPGraph* graph = nullptr;
    ScopeFeed::SpectrumView spectrum;
    bool shown = false;  // the spectrum matches what is asked and is drawn
  };

  void BuildControls();
  void SetChannels(const std::vector<std::string>& names);
  void ChannelToggled(const QString& name, bool on);
  void RebuildTraces();
  void AskFeed();
  void DrawTrace(Trace& trace);
  void ScaleAxes(double scanRate);
  void ShowReadout();
  bool Matches(const Spectrum::Settings& settings) const;
  bool DecibelUnit() const;
  bool LogFrequency() const;
  double MainsHz() const;

  ScopeFeed& feed_;
  Spectrum::Settings asked_;
  QStringList wanted_{QStringLiteral("AI0")};  // channels the user chose, by name
  std::vector<std::string> names_;              // the run's channels, as the buttons show them
  std::vector<Trace> traces_;
  QVector<QCPGraphData> points_;  // scratch for a graph whose bins changed

  QHBoxLayout* channelRow_ = nullptr;
  std::vector<QToolButton*> channelButtons_;
  QComboBox* size_ = nullptr;
  QLabel* resolution_ = nullptr;
  QComboBox* unit_ = nullptr;
  QComboBox* axis_ = nullptr;
  QComboBox* averaging_ = nullptr;
  QSpinBox* count_ = nullptr;
  QDoubleSpinBox* alpha_ = nullptr;
  QComboBox* mains_ = nullptr;
  QSpinBox* harmonics_ = nullptr;
  QLabel* refused_ = nullptr;
  QCustomPlot* plot_ = nullptr;
  QLabel* readout_ = nullptr;
  double scanRate_ = 0;  // of the last refresh, for the bin width shown beside N
};
