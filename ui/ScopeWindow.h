// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QHash>
#include <QStaticText>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ScopeFeed.h"
#include "ScopeHistory.h"

class QCheckBox;
class QComboBox;
class QCPAxisRect;
class QCPMarginGroup;
class QPainter;
class QRegion;
class QCustomPlot;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QTabWidget;
class QTimer;
class ScopeFeed;
class ScopeFilterBar;
class ScopeSpectrumView;
class Session;

// The Scope: every channel of the run stacked on one time axis in seconds from the run's start,
// each with its volt axis, drawn as the min and max of each pixel column; the history to pause,
// zoom, pan and read with a cursor; the limit crossings and marks where they fell; the spectrum;
// the display filters. It draws what its feed (ScopeFeed) keeps and never holds up the run.
// Its size and settings are kept between starts. GUI thread.
class ScopeWindow : public QWidget {
  Q_OBJECT
 public:
  // Spans offered, in seconds.
  static constexpr std::array<double, 16> kSpans{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2,
                                                 0.5,   1,     2,     5,    10,   20,   30,   60};
  static constexpr double kDefaultSpan = 1.0;
  static constexpr double kDefaultRange = 10.0;  // volts either side of 0
  // Ten redraws a second at most (a busy GUI thread only redraws less often): at 25 a second,
  // each painting the whole plot, the Scope cost the program several points of a core.
  static constexpr int kRedrawMs = 100;

  // `feed` and `session` must outlive the window. Its size and settings are kept in the user's
  // configuration (kestrix-ain/scope.ini under $XDG_CONFIG_HOME, ~/.config by default).
  ScopeWindow(ScopeFeed& feed, Session& session, QWidget* parent = nullptr);
  ~ScopeWindow() override;

  // The time view as it stands, for tests and the readout: paused or live, the span shown,
  // the scan at its right edge.
  bool Paused() const { return paused_; }
  void SetPaused(bool paused);
  double SpanSeconds() const { return span_; }
  void SetSpan(double seconds);
  int64_t EndScan() const { return endScan_; }
  // Zooms by `factor` (> 1: a longer span) about the time `atSeconds`, and pans by `seconds`,
  // as the wheel and a drag do; both pause the view.
  void ZoomAt(double factor, double atSeconds);
  void PanBy(double seconds);
  // Draws the newest state now (the timer's work).
  void Redraw();
  // The cursor's readout at `seconds` from the run's start: "" when nothing is kept there.
  QString ReadoutAt(double seconds) const;
  QCustomPlot* TimePlot() const { return plot_; }
  // What moves, painted over the plot's backdrop where `region` asks (the plot's paint calls it).
  void PaintOverlay(QPainter& painter, const QRegion& region);
  // The lanes' and the events' strip's insides, which PaintOverlay paints whole.
  QRegion LaneInteriors() const;
  // The min and max of each pixel column last drawn for `channel`; null when it has no lane.
  const std::vector<ColumnRange>* DrawnColumns(int channel) const;
  // The columns the last redraw moved the picture by, painting only the newest ones; -1 when
  // it drew the lanes whole (a new span, size, run, pause, pan, scale, marks or cursor in view).
  int Scrolled() const { return scrolled_; }

 signals:
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Lane {
    int channel = 0;
    QCPAxisRect* rect = nullptr;
    std::vector<ColumnRange> columns;  // last drawn
  };
  void BuildLanes();
  // Sets the lane's axes for its columns; true when its volt axis moved (autoscale).
  bool DrawLane(Lane& lane, const ColumnLayout& layout);
  // Where the time `seconds` falls, in columns of the picture last drawn.
  double TickColumn(double seconds) const;
  // The strip's markers and the marks for `layout`; with `shift` >= 0, those kept moved left by
  // `shift` columns and only the columns from `fresh` on found anew.
  void DrawEvents(const ColumnLayout& layout, int64_t shift = -1, int fresh = 0);
  // The status line and the filter notice, from a look at the feed the caller took (or a new one).
  void ShowStatus();
  void ShowStatus(const ScopeFeed::View& view);
  // What a redraw changes: the insides and the time axis's labels.
  QRegion MovingRegion() const;
  void ShowFilterNotice();
  void ShowFilterNotice(const ScopeFeed::View& view);
  void PressMark();
  void SaveSettings();
  void LoadSettings();
  double SecondsAtPixel(double x) const;

  ScopeFeed& feed_;
  Session& session_;
  std::unique_ptr<QSettings> settings_;
  QTabWidget* tabs_ = nullptr;
  QCustomPlot* plot_ = nullptr;
  std::vector<Lane> lanes_;
  // The events' strip above the lanes: a row per limit (rising and falling apart) and one for
  // marks; marks also cross every lane with their label.
  QCPAxisRect* eventRect_ = nullptr;
  // The strip's markers as pixel columns: limit 1 rising, falling, ... limit 3 falling, marks.
  std::array<std::vector<int>, 7> markers_;
  std::vector<std::pair<int, QString>> marks_;  // column, label
  ColumnLayout layout_;                          // last drawn
  TimeAxis timeAxis_;

 public:
  // The markers the events' strip shows in row `row` (0 .. 6), for tests.
  int EventMarkers(int row) const;
  // The marks' labels shown across the lanes, oldest first (none when too many to read).
  QStringList MarkLabels() const;

 private:
  QCPMarginGroup* margins_ = nullptr;
  std::array<QCheckBox*, kScopeMaxChannels> show_{};
  std::array<QCheckBox*, kScopeMaxChannels> auto_{};
  QPushButton* pause_ = nullptr;
  QComboBox* spanBox_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* readout_ = nullptr;
  QLabel* filterNotice_ = nullptr;
  QLineEdit* markLabel_ = nullptr;
  QPushButton* mark_ = nullptr;
  ScopeFilterBar* filters_ = nullptr;
  ScopeSpectrumView* spectrum_ = nullptr;
  QTimer* redraw_ = nullptr;
  QTimer* spectrumTimer_ = nullptr;

  // What the time view shows.
  std::vector<std::string> names_;
  uint64_t run_ = 0;
  double rate_ = 0;
  bool replay_ = false;  // the time axis counts from the file's start
  bool paused_ = false;
  double span_ = kDefaultSpan;
  int64_t endScan_ = 0;     // the right edge; live: the newest scan kept
  int64_t drawnEnd_ = -1;   // what was last drawn, to skip redraws that change nothing
  double drawnSpan_ = 0;
  int drawnWidth_ = 0;
  uint64_t drawnRestarts_ = 0;      // the feed's history it was drawn from
  std::vector<QRect> drawnAreas_;   // the lanes' rects it was drawn in
  int scrolled_ = -1;
  // What the status line shows: run, problem, paused, simulation, live, channels, rate, span, skips.
  std::optional<std::tuple<uint64_t, std::string, bool, bool, bool, size_t, double, double, uint64_t>> statusShown_;
  QHash<QString, std::pair<QStaticText, int>> labels_;  // the time labels laid out, and their widths
  double cursorSeconds_ = -1;  // the cursor's time; < 0: none
  std::optional<double> dragFrom_;  // a drag's start, in pixels
};
