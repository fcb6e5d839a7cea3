// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <qcustomplot.h>

#include "ScopeFeed.h"
#include "ScopeFilterBar.h"
#include "ScopeSpectrumView.h"
#include "Session.h"
#include "TextRules.h"
#include "TraceRaster.h"

namespace {

// Colours of the channels' traces and of the events by source (limit 1..3, mark).
const QColor kTrace[kScopeMaxChannels] = {QColor(0, 90, 200),  QColor(200, 60, 0),  QColor(0, 140, 60),
                                          QColor(150, 0, 150), QColor(0, 140, 150), QColor(160, 120, 0),
                                          QColor(90, 90, 90),  QColor(200, 0, 90)};
const QColor kEvent[kEventSources] = {QColor(220, 0, 0), QColor(0, 160, 0), QColor(0, 0, 230), QColor(200, 0, 200)};
// Marks cross the lanes as lines with their label, the newest kMaxMarkLines of those in view
// (labels while no more than kMaxMarkLabels); crossings are points in the events' strip,
// however many (a chattering signal costs a point each, no item).
constexpr size_t kMaxMarkLabels = 40;
constexpr size_t kMaxMarkLines = 200;
constexpr int kEventStripHeight = 56;

QString SpanText(double seconds) {
  if (seconds < 1) return QString::number(seconds * 1000, 'g', 4) + " ms";
  return QString::number(seconds, 'g', 4) + " s";
}

QString EventText(const FrameEvent& e) { return QString::fromStdString(e.Label); }

}  // namespace

// The time view's plot: painted straight onto the window, without QCustomPlot's layer buffers
// (a clear and a blend per buffer per redraw), as the main window's charts are.
class ScopePlot : public QCustomPlot {
 public:
  explicit ScopePlot(QWidget* parent) : QCustomPlot(parent) {}
  // Places the axis rects now, so that a redraw reads the lanes' widths before the paint.
  void Lay() { updateLayout(); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QCPPainter painter(this);
    if (!painter.isActive()) return;
    painter.fillRect(event->rect(), Qt::white);
    draw(&painter);
  }
};

// One lane's trace: a vertical stroke per pixel column from its min to its max, joined to the
// column before it, written into the window's pixels (TraceRaster) rather than as a graph of
// two points a column.
class LaneTrace : public QCPLayerable {
 public:
  LaneTrace(QCustomPlot* plot, QCPAxisRect* rect, const QColor& color) : QCPLayerable(plot), rect_(rect), pen_(color, 1) {
    pen_.setCosmetic(true);
    setAntialiased(false);
  }
  std::vector<ColumnRange> columns;
  bool points = false;  // fewer samples than columns: a line from sample to sample

 protected:
  void applyDefaultAntialiasingHint(QCPPainter* painter) const override {
    applyAntialiasingHint(painter, mAntialiased, QCP::aePlottables);
  }
  QRect clipRect() const override { return rect_->rect(); }
  void draw(QCPPainter* painter) override {
    const QRect area = rect_->rect();
    if (columns.empty() || area.width() <= 0 || area.height() <= 0) return;
    painter->setPen(pen_);
    std::optional<TraceRaster> raster = TraceRaster::For(painter);
    const QCPRange range = rect_->axis(QCPAxis::atLeft)->range();
    const double scale = area.height() / range.size();
    // Off-scale values end at the lane's edge, as a clipped line would.
    auto row = [&](float v) {
      const double y = area.bottom() - (static_cast<double>(v) - range.lower) * scale;
      return static_cast<int>(std::lround(std::clamp(y, static_cast<double>(area.top()), static_cast<double>(area.bottom()))));
    };
    auto line = [&](QLine l) {
      if (raster && raster->Fits(l))
        raster->Draw(l);
      else
        painter->drawLine(l);
    };
    const auto n = static_cast<int64_t>(columns.size());
    const ColumnRange* previous = nullptr;
    int previousX = 0;
    for (int64_t c = 0; c < n; ++c) {
      const ColumnRange& r = columns[static_cast<size_t>(c)];
      const int x = area.left() + static_cast<int>(c * area.width() / n);
      if (r.Empty()) {
        previous = nullptr;
        continue;
      }
      if (points) {
        if (previous) line(QLine(previousX, row(previous->min), x, row(r.min)));
        else line(QLine(x, row(r.min), x, row(r.min)));
      } else {
        // Reaching to the column before keeps a steep edge joined.
        const float lo = previous ? std::min(r.min, previous->max) : r.min;
        const float hi = previous ? std::max(r.max, previous->min) : r.max;
        if (!(hi < range.lower || lo > range.upper)) line(QLine(x, row(hi), x, row(lo)));
      }
      previous = &r;
      previousX = x;
    }
  }

 private:
  QCPAxisRect* rect_;
  QPen pen_;
};

ScopeWindow::ScopeWindow(ScopeFeed& feed, Session& session, QWidget* parent)
    : QWidget(parent, Qt::Window),
      feed_(feed),
      session_(session),
      settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "kestrix-ain", "scope")) {
  setObjectName("ScopeWindow");
  setWindowTitle("Scope - Kestrix Analog Input");
  resize(1000, 760);

  auto* top = new QHBoxLayout;
  pause_ = new QPushButton("Pause", this);
  pause_->setObjectName("scopePause");
  pause_->setToolTip("Pause the view (the run, its recording and stream go on); Live returns to the newest");
  connect(pause_, &QPushButton::clicked, this, [this] { SetPaused(!paused_); });
  top->addWidget(pause_);
  top->addWidget(new QLabel("Span", this));
  spanBox_ = new QComboBox(this);
  spanBox_->setObjectName("scopeSpan");
  for (double s : kSpans) spanBox_->addItem(SpanText(s), s);
  connect(spanBox_, &QComboBox::activated, this, [this](int index) { SetSpan(spanBox_->itemData(index).toDouble()); });
  top->addWidget(spanBox_);
  top->addSpacing(12);
  markLabel_ = new QLineEdit(this);
  markLabel_->setObjectName("scopeMarkLabel");
  markLabel_->setPlaceholderText("mark label");
  markLabel_->setMaxLength(static_cast<int>(kMaxMarkLabelBytes));
  markLabel_->setFixedWidth(140);
  mark_ = new QPushButton("Mark", this);
  mark_->setObjectName("scopeMark");
  mark_->setToolTip("Mark the run's newest scan, as a script's mark does");
  connect(mark_, &QPushButton::clicked, this, &ScopeWindow::PressMark);
  connect(markLabel_, &QLineEdit::returnPressed, this, &ScopeWindow::PressMark);
  top->addWidget(markLabel_);
  top->addWidget(mark_);
  top->addStretch(1);
  status_ = new QLabel(this);
  status_->setObjectName("scopeStatus");
  top->addWidget(status_);

  auto* channels = new QHBoxLayout;
  channels->addWidget(new QLabel("Show", this));
  for (int c = 0; c < kScopeMaxChannels; ++c) {
    show_[c] = new QCheckBox(QString("AI%1").arg(c), this);
    show_[c]->setObjectName(QString("scopeShow%1").arg(c));
    show_[c]->setChecked(true);
    connect(show_[c], &QCheckBox::toggled, this, [this] { BuildLanes(); });
    channels->addWidget(show_[c]);
  }
  channels->addSpacing(16);
  channels->addWidget(new QLabel("Autoscale", this));
  for (int c = 0; c < kScopeMaxChannels; ++c) {
    auto_[c] = new QCheckBox(QString("AI%1").arg(c), this);
    auto_[c]->setObjectName(QString("scopeAuto%1").arg(c));
    auto_[c]->setToolTip("Fit this channel's volt axis to what is in view; off: +-10 V");
    connect(auto_[c], &QCheckBox::toggled, this, [this] { drawnEnd_ = -1; });
    channels->addWidget(auto_[c]);
  }
  channels->addStretch(1);

  filters_ = new ScopeFilterBar(feed_, this);
  filterNotice_ = new QLabel(this);
  filterNotice_->setObjectName("scopeFilterNotice");
  filterNotice_->setStyleSheet("color: #b04000; font-weight: bold");
  filterNotice_->hide();
  connect(filters_, &ScopeFilterBar::FiltersChanged, this, [this] { ShowFilterNotice(); });

  plot_ = new ScopePlot(this);
  plot_->setObjectName("scopeTimePlot");
  plot_->setNotAntialiasedElements(QCP::aeAll);  // min/max bars are vertical lines: no smoothing needed
  plot_->setMinimumHeight(240);
  timeTicker_.reset(new QCPAxisTickerText);
  connect(plot_, &QCustomPlot::mouseWheel, this, [this](QWheelEvent* e) {
    const double steps = e->angleDelta().y() / 120.0;
    if (steps == 0) return;
    ZoomAt(std::pow(1.25, -steps), SecondsAtPixel(e->position().x()));
  });
  connect(plot_, &QCustomPlot::mousePress, this, [this](QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) dragFrom_ = e->position().x();
  });
  connect(plot_, &QCustomPlot::mouseRelease, this, [this](QMouseEvent*) { dragFrom_.reset(); });
  connect(plot_, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) {
    const double x = e->position().x();
    if (dragFrom_ && !lanes_.empty()) {
      const double dx = x - *dragFrom_;
      if (std::abs(dx) >= 1) {
        QCPAxis* axis = lanes_.front().rect->axis(QCPAxis::atBottom);
        PanBy(axis->pixelToCoord(*dragFrom_) - axis->pixelToCoord(x));
        dragFrom_ = x;
      }
    }
    cursorSeconds_ = SecondsAtPixel(x);
    readout_->setText(ReadoutAt(cursorSeconds_));
    for (Lane& lane : lanes_) {
      lane.cursor->point1->setCoords(cursorSeconds_, 0);
      lane.cursor->point2->setCoords(cursorSeconds_, 1);
      lane.cursor->setVisible(true);
    }
    plot_->update();
  });

  readout_ = new QLabel(this);
  readout_->setObjectName("scopeReadout");
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* timeView = new QWidget(this);
  auto* timeLayout = new QVBoxLayout(timeView);
  timeLayout->setContentsMargins(0, 0, 0, 0);
  timeLayout->addWidget(plot_, 1);
  timeLayout->addWidget(readout_);

  spectrum_ = new ScopeSpectrumView(feed_, this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("scopeTabs");
  tabs_->addTab(timeView, "Time");
  tabs_->addTab(spectrum_, "Spectrum");

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(channels);
  layout->addWidget(filters_);
  layout->addWidget(filterNotice_);
  layout->addWidget(tabs_, 1);

  redraw_ = new QTimer(this);
  redraw_->setInterval(kRedrawMs);
  connect(redraw_, &QTimer::timeout, this, &ScopeWindow::Redraw);
  spectrumTimer_ = new QTimer(this);
  spectrumTimer_->setInterval(100);
  connect(spectrumTimer_, &QTimer::timeout, this, [this] {
    if (tabs_->currentWidget() == spectrum_) spectrum_->Refresh();
  });

  LoadSettings();
  BuildLanes();
}

ScopeWindow::~ScopeWindow() { feed_.Watch(false); }

void ScopeWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  feed_.Watch(true);
  redraw_->start();
  spectrumTimer_->start();
}

void ScopeWindow::closeEvent(QCloseEvent* event) {
  SaveSettings();
  redraw_->stop();
  spectrumTimer_->stop();
  feed_.Watch(false);
  event->accept();
  emit Closed();
}

void ScopeWindow::SetPaused(bool paused) {
  paused_ = paused;
  pause_->setText(paused ? "Live" : "Pause");
  drawnEnd_ = -1;
  ShowStatus();
}

void ScopeWindow::SetSpan(double seconds) {
  span_ = std::clamp(seconds, kScopeMinSpanSeconds, kScopeMaxSpanSeconds);
  const auto preset = std::find_if(kSpans.begin(), kSpans.end(), [&](double s) { return std::abs(s - span_) < 1e-12; });
  // A span the wheel made shows in the box without being offered in its list.
  spanBox_->setPlaceholderText(SpanText(span_));
  spanBox_->setCurrentIndex(preset == kSpans.end() ? -1 : static_cast<int>(preset - kSpans.begin()));
  drawnEnd_ = -1;
  ShowStatus();
}

void ScopeWindow::ZoomAt(double factor, double atSeconds) {
  if (rate_ <= 0 || !(factor > 0)) return;
  if (!paused_) SetPaused(true);
  const double oldSpan = span_;
  const double end = static_cast<double>(endScan_) / rate_;
  SetSpan(span_ * factor);
  // The time under the mouse stays where it was on the axis.
  const double at = std::clamp(atSeconds, end - oldSpan, end);
  const double newEnd = at + (end - at) * (span_ / oldSpan);
  endScan_ = static_cast<int64_t>(std::llround(newEnd * rate_));
  PanBy(0);
}

void ScopeWindow::PanBy(double seconds) {
  if (rate_ <= 0) return;
  if (!paused_) SetPaused(true);
  const ScopeFeed::View view = feed_.Look();
  const auto spanScans = static_cast<int64_t>(std::llround(span_ * rate_));
  // Within what is kept: the right edge no later than the newest scan, the left no earlier
  // than the oldest (unless the span is longer than all that is kept).
  int64_t end = endScan_ + static_cast<int64_t>(std::llround(seconds * rate_));
  end = std::min(end, view.endScan);
  end = std::max(end, std::min(view.oldestScan + spanScans, view.endScan));
  endScan_ = end;
  drawnEnd_ = -1;
}

double ScopeWindow::SecondsAtPixel(double x) const {
  if (lanes_.empty()) return 0;
  return lanes_.front().rect->axis(QCPAxis::atBottom)->pixelToCoord(x);
}

QString ScopeWindow::ReadoutAt(double seconds) const {
  if (rate_ <= 0 || seconds < 0) return {};
  const auto scan = static_cast<int64_t>(std::floor(seconds * rate_));
  const std::vector<float> values = feed_.ValuesAt(scan);
  if (values.empty()) return {};
  QString text = QString("t %1 s").arg(static_cast<double>(scan) / rate_, 0, 'f', 6);
  for (size_t c = 0; c < values.size() && c < names_.size(); ++c)
    text += QString("   %1 %2 V").arg(QString::fromStdString(names_[c])).arg(static_cast<double>(values[c]), 0, 'f', 4);
  return text;
}

void ScopeWindow::BuildLanes() {
  plot_->clearItems();
  plot_->clearGraphs();
  plot_->plotLayout()->clear();
  lanes_.clear();
  eventLabels_.clear();
  plot_->plotLayout()->setRowSpacing(0);
  const int channels = std::min<int>(static_cast<int>(names_.size()), kScopeMaxChannels);
  for (int c = 0; c < kScopeMaxChannels; ++c) {
    show_[c]->setVisible(c < channels);
    auto_[c]->setVisible(c < channels);
    if (c < channels) {
      show_[c]->setText(QString::fromStdString(names_[static_cast<size_t>(c)]));
      auto_[c]->setText(QString::fromStdString(names_[static_cast<size_t>(c)]));
    }
  }
  delete margins_;
  margins_ = new QCPMarginGroup(plot_);
  QCPMarginGroup* margins = margins_;
  eventRect_ = nullptr;
  eventGraphs_.fill(nullptr);
  if (channels > 0) {
    eventRect_ = new QCPAxisRect(plot_);
    plot_->plotLayout()->addElement(0, 0, eventRect_);
    eventRect_->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    eventRect_->setMinimumSize(QSize(0, kEventStripHeight));
    eventRect_->setMaximumSize(QSize(QWIDGETSIZE_MAX, kEventStripHeight));
    QCPAxis* x = eventRect_->axis(QCPAxis::atBottom);
    QCPAxis* y = eventRect_->axis(QCPAxis::atLeft);
    x->setTicker(timeTicker_);
    x->setTickLabels(false);
    QSharedPointer<QCPAxisTickerText> rows(new QCPAxisTickerText);
    rows->setTicks(QVector<double>{1, 2, 3, 4}, QVector<QString>{"L1", "L2", "L3", "Mark"});
    y->setTicker(rows);
    y->setRange(0.4, 4.6);
    y->setRangeReversed(true);
    y->grid()->setVisible(false);
    y->setLabel("Events");
    for (size_t g = 0; g < eventGraphs_.size(); ++g) {
      QCPGraph* graph = plot_->addGraph(x, y);
      graph->setLineStyle(QCPGraph::lsNone);
      const bool mark = g == 6;
      const QColor colour = kEvent[mark ? 3 : g / 2];
      const auto shape = mark ? QCPScatterStyle::ssDiamond
                              : g % 2 == 0 ? QCPScatterStyle::ssTriangle : QCPScatterStyle::ssTriangleInverted;
      graph->setScatterStyle(QCPScatterStyle(shape, colour, colour, 7));
      eventGraphs_[g] = graph;
    }
  }
  for (int c = 0; c < channels; ++c) {
    if (!show_[c]->isChecked()) continue;
    Lane lane;
    lane.channel = c;
    lane.rect = new QCPAxisRect(plot_);
    plot_->plotLayout()->addElement(static_cast<int>(lanes_.size()) + 1, 0, lane.rect);
    lane.rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    lane.rect->setAutoMargins(QCP::msLeft | QCP::msRight | QCP::msBottom | QCP::msTop);
    QCPAxis* x = lane.rect->axis(QCPAxis::atBottom);
    QCPAxis* y = lane.rect->axis(QCPAxis::atLeft);
    x->setTicker(timeTicker_);
    y->setLabel(QString::fromStdString(names_[static_cast<size_t>(c)]) + " (V)");
    y->setRange(-kDefaultRange, kDefaultRange);
    lane.trace = new LaneTrace(plot_, lane.rect, kTrace[c]);
    if (eventRect_) eventRect_->axis(QCPAxis::atBottom)->setRange(x->range());
    lane.cursor = new QCPItemStraightLine(plot_);
    lane.cursor->setClipAxisRect(lane.rect);
    for (QCPItemPosition* p : {lane.cursor->point1, lane.cursor->point2}) {
      p->setAxes(x, y);
      p->setAxisRect(lane.rect);
      p->setTypeY(QCPItemPosition::ptAxisRectRatio);
    }
    lane.cursor->setPen(QPen(Qt::darkGray, 1, Qt::DotLine));
    lane.cursor->setVisible(false);
    lanes_.push_back(std::move(lane));
  }
  // One time axis: only the lowest lane shows its labels and title.
  for (size_t i = 0; i < lanes_.size(); ++i) {
    QCPAxis* x = lanes_[i].rect->axis(QCPAxis::atBottom);
    const bool last = i + 1 == lanes_.size();
    x->setTickLabels(last);
    x->setLabel(last ? (replay_ ? "Time (s from the file's start)" : "Time (s from the run's start)") : QString());
    lanes_[i].rect->setMargins(QMargins(0, 0, 0, 0));
    lanes_[i].rect->setAutoMargins(last ? QCP::msLeft | QCP::msRight | QCP::msBottom | QCP::msTop
                                        : QCP::msLeft | QCP::msRight | QCP::msTop);
  }
  drawnEnd_ = -1;
  plot_->update();
}

void ScopeWindow::Redraw() {
  const ScopeFeed::View view = feed_.Look();
  if (view.run != run_ || view.names != names_ || view.scanRate != rate_) {
    run_ = view.run;
    rate_ = view.scanRate;
    if (view.names != names_ || view.replay != replay_) {
      replay_ = view.replay;
      names_ = view.names;
      BuildLanes();
    }
    SetPaused(false);
  }
  if (!paused_) endScan_ = view.endScan;
  ShowStatus();
  ShowFilterNotice();
  if (lanes_.empty() || rate_ <= 0) return;
  static_cast<ScopePlot*>(plot_)->Lay();
  const int width = std::max(1, lanes_.front().rect->width());
  if (paused_ && endScan_ == drawnEnd_ && span_ == drawnSpan_ && width == drawnWidth_) return;
  if (!paused_ && endScan_ == drawnEnd_ && span_ == drawnSpan_ && width == drawnWidth_) return;
  const std::optional<ColumnLayout> layout = LayOutColumns(endScan_, span_, width, rate_);
  if (!layout) return;
  columns_.resize(static_cast<size_t>(layout->width));
  {
    // Every lane at the same newest scan: one hold of the history for the whole picture.
    const auto hold = feed_.Hold();
    const ScopeHistory& history = feed_.HeldHistory(hold);
    for (Lane& lane : lanes_) {
      if (!history.Columns(lane.channel, *layout, columns_)) std::fill(columns_.begin(), columns_.end(), ColumnRange{NAN, NAN});
      DrawLane(lane, *layout, columns_);
    }
  }
  // The time axis: ticks at 1-2-5 steps, labelled in ms or s as the span reads best.
  const TimeAxis axis = MakeTimeAxis(*layout, rate_, std::max(2, width / 90));
  QVector<double> ticks;
  QVector<QString> labels;
  for (const TimeTick& t : axis.ticks) {
    ticks << t.seconds;
    labels << QString::fromStdString(t.label);
  }
  timeTicker_->setTicks(ticks, labels);
  DrawEvents(*layout);
  drawnEnd_ = endScan_;
  drawnSpan_ = span_;
  drawnWidth_ = width;
  if (cursorSeconds_ >= 0) readout_->setText(ReadoutAt(cursorSeconds_));
  plot_->update();
}

void ScopeWindow::DrawLane(Lane& lane, const ColumnLayout& layout, const std::vector<ColumnRange>& columns) {
  lane.trace->columns.assign(columns.begin(), columns.end());
  lane.trace->points = layout.points;
  float lo = INFINITY, hi = -INFINITY;
  for (const ColumnRange& r : columns) {
    if (r.Empty()) continue;
    lo = std::min(lo, r.min);
    hi = std::max(hi, r.max);
  }
  QCPAxis* x = lane.rect->axis(QCPAxis::atBottom);
  x->setRange(static_cast<double>(layout.firstScan) / rate_,
              static_cast<double>(layout.firstScan + layout.scans) / rate_);
  QCPAxis* y = lane.rect->axis(QCPAxis::atLeft);
  if (auto_[lane.channel]->isChecked() && lo <= hi) {
    const double pad = std::max(0.05 * (hi - lo), 1e-3);
    y->setRange(lo - pad, hi + pad);
  } else if (!auto_[lane.channel]->isChecked()) {
    y->setRange(-kDefaultRange, kDefaultRange);
  }
}

int ScopeWindow::EventMarkers(int row) const {
  const QCPGraph* graph = eventGraphs_.at(static_cast<size_t>(row));
  return graph ? graph->dataCount() : 0;
}

const std::vector<ColumnRange>* ScopeWindow::DrawnColumns(int channel) const {
  for (const Lane& lane : lanes_)
    if (lane.channel == channel) return &lane.trace->columns;
  return nullptr;
}

void ScopeWindow::DrawEvents(const ColumnLayout& layout) {
  if (!eventRect_) return;
  const double from = static_cast<double>(layout.firstScan) / rate_;
  const double to = static_cast<double>(layout.firstScan + layout.scans) / rate_;
  eventRect_->axis(QCPAxis::atBottom)->setRange(from, to);
  const std::vector<FrameEvent> events = feed_.Events(layout.firstScan, layout.firstScan + layout.scans);
  std::array<QVector<QCPGraphData>, 7> rows;
  // A row shows one marker per pixel column at most: a chattering signal's thousands of
  // crossings over a long span would otherwise cost a marker each, all on the same pixels.
  std::array<int64_t, 7> lastColumn;
  lastColumn.fill(-1);
  auto add = [&](size_t row, const FrameEvent& e, double y) {
    const int64_t column = (e.Scan - layout.firstScan) * layout.width / layout.scans;
    if (column == lastColumn[row]) return;
    lastColumn[row] = column;
    rows[row].push_back(QCPGraphData(static_cast<double>(e.Scan) / rate_, y));
  };
  std::vector<const FrameEvent*> marks;
  for (const FrameEvent& e : events) {
    if (e.Kind == EventKind::Mark) {
      add(6, e, 4);
      marks.push_back(&e);
    } else if (e.Kind != EventKind::Level) {
      const int limit = static_cast<int>(e.Source);
      add(static_cast<size_t>(2 * limit + (e.Kind == EventKind::Falling ? 1 : 0)), e, limit + 1);
    }
  }
  for (size_t g = 0; g < rows.size(); ++g) eventGraphs_[g]->data()->set(rows[g], true);
  // Marks: a line through every lane and, while few enough to read, the label in the top lane.
  if (marks.size() > kMaxMarkLines) marks.erase(marks.begin(), marks.end() - kMaxMarkLines);
  for (Lane& lane : lanes_) {
    while (lane.eventLines.size() < marks.size()) {
      auto* line = new QCPItemStraightLine(plot_);
      line->setClipAxisRect(lane.rect);
      for (QCPItemPosition* p : {line->point1, line->point2}) {
        p->setAxes(lane.rect->axis(QCPAxis::atBottom), lane.rect->axis(QCPAxis::atLeft));
        p->setAxisRect(lane.rect);
        p->setTypeY(QCPItemPosition::ptAxisRectRatio);
      }
      line->setPen(QPen(kEvent[3], 1));
      lane.eventLines.push_back(line);
    }
    for (size_t i = 0; i < lane.eventLines.size(); ++i) {
      QCPItemStraightLine* line = lane.eventLines[i];
      line->setVisible(i < marks.size());
      if (i >= marks.size()) continue;
      const double t = static_cast<double>(marks[i]->Scan) / rate_;
      line->point1->setCoords(t, 0);
      line->point2->setCoords(t, 1);
    }
  }
  const size_t labelled = lanes_.empty() || marks.size() > kMaxMarkLabels ? 0 : marks.size();
  while (eventLabels_.size() < labelled) {
    QCPAxisRect* topRect = lanes_.front().rect;
    auto* text = new QCPItemText(plot_);
    text->setClipAxisRect(topRect);
    text->position->setAxes(topRect->axis(QCPAxis::atBottom), topRect->axis(QCPAxis::atLeft));
    text->position->setAxisRect(topRect);
    text->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    text->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setPadding(QMargins(2, 1, 2, 1));
    text->setBrush(QBrush(QColor(255, 255, 255, 210)));
    text->setColor(kEvent[3]);
    eventLabels_.push_back(text);
  }
  for (size_t i = 0; i < eventLabels_.size(); ++i) {
    QCPItemText* text = eventLabels_[i];
    text->setVisible(i < labelled);
    if (i >= labelled) continue;
    text->position->setCoords(static_cast<double>(marks[i]->Scan) / rate_, 0.03 + 0.15 * static_cast<double>(i % 3));
    text->setText(EventText(*marks[i]));
  }
}

void ScopeWindow::ShowStatus() {
  const ScopeFeed::View view = feed_.Look();
  if (view.run == 0) {
    status_->setText("Waiting for a run");
    return;
  }
  if (!view.problem.empty()) {
    status_->setText("Not shown: " + QString::fromStdString(view.problem));
    return;
  }
  const QLocale locale;
  QStringList parts;
  const bool live = view.simulation ? session_.RunInProgress() : view.running;
  parts << (paused_ ? "Paused" : live ? "Live" : "Stopped");
  if (view.simulation) parts << "simulation";
  parts << QString("%1 channels").arg(view.names.size());
  parts << QString("%1 scans/s").arg(locale.toString(view.scanRate, 'f', view.scanRate == std::floor(view.scanRate) ? 0 : 2));
  parts << "span " + SpanText(span_);
  if (view.skipped > 0) parts << QString("skipped %1 frames (the Scope was busy)").arg(locale.toString(static_cast<qulonglong>(view.skipped)));
  status_->setText(parts.join("  \u00b7  "));
}

void ScopeWindow::ShowFilterNotice() {
  // The filters set, or why they cannot filter the run shown (its rate does not allow them).
  const ScopeFeed::View view = feed_.Look();
  const DisplayFilters::Settings s = feed_.Filters();
  QString text;
  if (!view.filterProblem.empty()) {
    text = "Display filter not applied to this run: " + QString::fromStdString(view.filterProblem);
  } else if (s.Notch.On || s.BandPass.On) {
    QStringList what;
    if (s.Notch.On)
      what << QString("notch %1 Hz%2")
                  .arg(s.Notch.MainsHz)
                  .arg(s.Notch.Harmonics > 1 ? QString(" and %1 harmonics").arg(s.Notch.Harmonics - 1) : QString());
    if (s.BandPass.On)
      what << QString("band-pass %1-%2 Hz, order %3").arg(s.BandPass.LowHz).arg(s.BandPass.HighHz).arg(s.BandPass.Order);
    text = "Display filter on: " + what.join("; ") + ". Recording and stream stay raw.";
  }
  if (text != filterNotice_->text()) {
    filterNotice_->setText(text);
    drawnEnd_ = -1;
  }
  filterNotice_->setVisible(!text.isEmpty());
}

void ScopeWindow::PressMark() {
  std::string label = markLabel_->text().trimmed().toStdString();
  if (label.empty()) label = "mark";
  std::string why = MarkLabelProblem(label);
  if (why.empty() && session_.Mark(label, why)) {
    session_.Log("Scope: mark " + label);
    readout_->setText(QString::fromStdString("Marked: " + label));
    return;
  }
  readout_->setText(QString::fromStdString("Mark refused: " + why));
}

void ScopeWindow::SaveSettings() {
  QSettings& s = *settings_;
  s.setValue("scope/geometry", saveGeometry());
  s.setValue("scope/span", span_);
  s.setValue("scope/tab", tabs_->currentIndex());
  int shown = 0, autoscale = 0;
  for (int c = 0; c < kScopeMaxChannels; ++c) {
    if (show_[c]->isChecked()) shown |= 1 << c;
    if (auto_[c]->isChecked()) autoscale |= 1 << c;
  }
  s.setValue("scope/shown", shown);
  s.setValue("scope/autoscale", autoscale);
  filters_->SaveSettings(s);
  spectrum_->SaveSettings(s);
  s.sync();
}

void ScopeWindow::LoadSettings() {
  const QSettings& s = *settings_;
  if (s.contains("scope/geometry")) restoreGeometry(s.value("scope/geometry").toByteArray());
  SetSpan(s.value("scope/span", kDefaultSpan).toDouble());
  tabs_->setCurrentIndex(std::clamp(s.value("scope/tab", 0).toInt(), 0, tabs_->count() - 1));
  const int shown = s.value("scope/shown", 0xff).toInt();
  const int autoscale = s.value("scope/autoscale", 0).toInt();
  for (int c = 0; c < kScopeMaxChannels; ++c) {
    QSignalBlocker a(show_[c]), b(auto_[c]);
    show_[c]->setChecked((shown & (1 << c)) != 0);
    auto_[c]->setChecked((autoscale & (1 << c)) != 0);
  }
  filters_->LoadSettings(s);
  spectrum_->LoadSettings(s);
  ShowFilterNotice();
}
