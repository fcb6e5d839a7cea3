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
#include <QStaticText>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <span>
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
const QColor kGrid(225, 225, 225);
const QColor kEvent[kEventSources] = {QColor(220, 0, 0), QColor(0, 160, 0), QColor(0, 0, 230), QColor(200, 0, 200)};
// Marks cross the lanes as lines with their label, the newest kMaxMarkLines of those in view
// (labels while no more than kMaxMarkLabels); crossings are points in the events' strip,
// however many (a chattering signal costs a point each, no item).
constexpr size_t kMaxMarkLabels = 40;
constexpr size_t kMaxMarkLines = 200;
constexpr int kEventStripHeight = 56;
// How far into an axis rect its left axis's ticks reach, in pixels (QCustomPlot's inward tick
// length is 5), with room to spare.
constexpr int kAxisTickRoom = 8;

QString SpanText(double seconds) {
  if (seconds < 1) return QString::number(seconds * 1000, 'g', 4) + " ms";
  return QString::number(seconds, 'g', 4) + " s";
}


// A mark's label across the lanes: its start, so that a label of up to 200 bytes does not run
// across the whole lane over the trace (the log and the events file keep it whole).
constexpr qsizetype kMarkLabelChars = 32;
QString EventText(const FrameEvent& e) {
  const QString label = QString::fromStdString(e.Label);
  if (label.size() <= kMarkLabelChars) return label;
  qsizetype keep = kMarkLabelChars - 1;
  if (label.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
  return label.left(keep) + QChar(0x2026);
}

}  // namespace

// The time view's plot. What changes only with the window's size, the lanes or their volt
// ranges (the lanes' frames, volt axes, labels, the strip's rows) is drawn by QCustomPlot once
// into a backdrop; each redraw copies it and paints what moves over it: the time grid and
// ticks, the traces written straight into the pixels, the events, the marks and the cursor.
class ScopePlot : public QCustomPlot {
 public:
  ScopePlot(ScopeWindow& window, QWidget* parent) : QCustomPlot(parent), window_(window) {
    // Every pixel is painted (the backdrop, or the lanes over it): nothing to erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // Moves what is drawn in `rect` by dx pixels, as QWidget::scroll does (within the backing
  // store, on the X server where it can; the uncovered part is repainted).
  void Shift(int dx, const QRect& rect) { scroll(dx, 0, rect); }
  // Places the axis rects now, so that a redraw reads the lanes' widths before the paint; only
  // after a change of size, lanes or volt ranges (a layout costs as much as the traces).
  void Lay() {
    if (!laidOut_ || laidSize_ != size()) updateLayout();
    laidOut_ = true;
    laidSize_ = size();
  }
  // The layout and the backdrop are made again before the next redraw and paint.
  void Stale() {
    backdrop_ = QImage();
    laidOut_ = false;
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (backdrop_.size() != pixels) {
      backdrop_ = QImage(pixels, QImage::Format_RGB32);
      backdrop_.setDevicePixelRatio(ratio);
      backdrop_.fill(Qt::white);
      QCPPainter painter(&backdrop_);
      painter.setRenderHint(QPainter::Antialiasing, false);
      draw(&painter);
    }
    QPainter painter(this);
    if (!painter.isActive()) return;
    // The backdrop where the lanes do not cover it: the lanes are painted whole below.
    for (const QRect& r : event->region().subtracted(window_.LaneInteriors())) {
      const QRect source(r.topLeft() * ratio, r.size() * ratio);
      painter.drawImage(r, backdrop_, source);
    }
    window_.PaintOverlay(painter, event->region());
  }
  void resizeEvent(QResizeEvent* event) override {
    QCustomPlot::resizeEvent(event);
    Stale();
  }

 private:
  ScopeWindow& window_;
  QImage backdrop_;
  bool laidOut_ = false;
  QSize laidSize_;
};

namespace {

// Thin aliased lines: into the pixels where the raster can, through the painter where not.
struct Lines {
  QPainter& painter;
  std::optional<TraceRaster> raster;
  explicit Lines(QPainter& p, const QPen& pen) : painter(p) {
    painter.setPen(pen);
    raster = TraceRaster::For(&painter);
  }
  void operator()(const QLine& l) {
    if (raster && raster->Fits(l))
      raster->Draw(l);
    else
      painter.drawLine(l);
  }
};

// An axis rect less its left column and bottom row, where QCustomPlot draws the axes' lines:
// what the overlay paints afresh at every redraw.
QRect Interior(const QRect& area) { return area.adjusted(1, 0, 0, -1); }

// One pixel wide whatever the scale: the pen TraceRaster writes.
QPen Thin(const QColor& colour) { return QPen(colour, 0); }

}  // namespace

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

  plot_ = new ScopePlot(*this, this);
  plot_->setObjectName("scopeTimePlot");
  plot_->setNotAntialiasedElements(QCP::aeAll);  // min/max bars are vertical lines: no smoothing needed
  plot_->setMinimumHeight(240);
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
  // The time axis moves with every frame: its ticks, labels and grid are painted over the
  // backdrop (PaintOverlay), so QCustomPlot draws none of them.
  auto still = [](QCPAxis* x) {
    x->setTicks(false);
    x->grid()->setVisible(false);
  };
  eventRect_ = nullptr;
  if (channels > 0) {
    eventRect_ = new QCPAxisRect(plot_);
    plot_->plotLayout()->addElement(0, 0, eventRect_);
    eventRect_->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    eventRect_->setMinimumSize(QSize(0, kEventStripHeight));
    eventRect_->setMaximumSize(QSize(QWIDGETSIZE_MAX, kEventStripHeight));
    still(eventRect_->axis(QCPAxis::atBottom));
    QCPAxis* y = eventRect_->axis(QCPAxis::atLeft);
    QSharedPointer<QCPAxisTickerText> rows(new QCPAxisTickerText);
    rows->setTicks(QVector<double>{1, 2, 3, 4}, QVector<QString>{"L1", "L2", "L3", "Mark"});
    y->setTicker(rows);
    y->setRange(0.4, 4.6);
    y->setRangeReversed(true);
    y->grid()->setVisible(false);
    y->setLabel("Events");
  }
  for (int c = 0; c < channels; ++c) {
    if (!show_[c]->isChecked()) continue;
    Lane lane;
    lane.channel = c;
    lane.rect = new QCPAxisRect(plot_);
    plot_->plotLayout()->addElement(static_cast<int>(lanes_.size()) + 1, 0, lane.rect);
    lane.rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    QCPAxis* x = lane.rect->axis(QCPAxis::atBottom);
    QCPAxis* y = lane.rect->axis(QCPAxis::atLeft);
    still(x);
    y->grid()->setPen(Thin(kGrid));
    y->grid()->setZeroLinePen(Thin(kGrid.darker(115)));
    y->setLabel(QString::fromStdString(names_[static_cast<size_t>(c)]) + " (V)");
    y->setRange(-kDefaultRange, kDefaultRange);
    lanes_.push_back(std::move(lane));
  }
  // One time axis: the lowest lane's, its title under room left for the tick labels.
  const int labelRoom = QFontMetrics(plot_->font()).height() + 6;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    QCPAxis* x = lanes_[i].rect->axis(QCPAxis::atBottom);
    const bool last = i + 1 == lanes_.size();
    x->setLabel(last ? (replay_ ? "Time (s from the file's start)" : "Time (s from the run's start)") : QString());
    x->setLabelPadding(last ? labelRoom : 0);
    lanes_[i].rect->setMargins(QMargins(0, 0, 0, 0));
    lanes_[i].rect->setAutoMargins(last ? QCP::msLeft | QCP::msRight | QCP::msBottom | QCP::msTop
                                        : QCP::msLeft | QCP::msRight | QCP::msTop);
  }
  drawnEnd_ = -1;
  labels_.clear();
  static_cast<ScopePlot*>(plot_)->Stale();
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
  ShowStatus(view);
  ShowFilterNotice(view);
  if (lanes_.empty() || rate_ <= 0) return;
  static_cast<ScopePlot*>(plot_)->Lay();
  const int width = std::max(1, lanes_.front().rect->width());
  if (paused_ && endScan_ == drawnEnd_ && span_ == drawnSpan_ && width == drawnWidth_) return;
  if (!paused_ && endScan_ == drawnEnd_ && span_ == drawnSpan_ && width == drawnWidth_) return;
  const std::optional<ColumnLayout> layout = LayOutGridColumns(endScan_, span_, width, rate_);
  if (!layout) return;
  // What the picture stands on: if none of it changed, the picture drawn last moves left by the
  // columns the grid moved, and only the columns new to it (and the newest before, which took
  // scans since) are worked out and painted. Anything else draws the lanes whole.
  std::vector<QRect> areas;
  for (const Lane& lane : lanes_) areas.push_back(lane.rect->rect());
  const int64_t shift = layout->gridColumn - layout_.gridColumn;
  bool scroll = drawnEnd_ >= 0 && !layout->points && !layout_.points && layout->scans == layout_.scans &&
                layout->width == layout_.width && shift >= 0 && shift < width - 1 &&
                view.restarts == drawnRestarts_ && areas == drawnAreas_ && marks_.empty() && cursorSeconds_ < 0 &&
                std::all_of(areas.begin(), areas.end(), [&](const QRect& a) { return a.width() == width; });
  const int fresh = scroll ? width - 1 - static_cast<int>(shift) : 0;  // the first column worked out
  bool rescaled = false;
  {
    // Every lane at the same newest scan: one hold of the history for the whole picture.
    const auto hold = feed_.Hold();
    const ScopeHistory& history = feed_.HeldHistory(hold);
    for (Lane& lane : lanes_) {
      std::vector<ColumnRange>& columns = lane.columns;
      if (scroll) {
        std::copy(columns.begin() + shift, columns.end(), columns.begin());
      } else {
        columns.resize(static_cast<size_t>(layout->width));
      }
      const std::span<ColumnRange> out(columns.data() + fresh, columns.size() - static_cast<size_t>(fresh));
      if (!history.Columns(lane.channel, *layout, fresh, out)) std::fill(out.begin(), out.end(), ColumnRange{NAN, NAN});
      rescaled |= DrawLane(lane, *layout);
    }
  }
  // The time axis: ticks at 1-2-5 steps, labelled in ms or s as the span reads best.
  layout_ = *layout;
  const double step = timeAxis_.stepSeconds;
  timeAxis_ = MakeTimeAxis(*layout, rate_, std::max(2, width / 90));
  // The strip moves with the lanes unless events in view were let go since (the feed keeps the
  // newest kMaxEvents: at long spans a chattering signal's oldest crossings go first).
  const bool stripScrolls = scroll && view.eventsFrom <= layout->ColumnFirstScan(0);
  DrawEvents(*layout, stripScrolls ? shift : -1, fresh);
  // A volt axis that moved (autoscale), a time grid of another step, or marks and the cursor
  // (their lines and labels do not move with the columns): everything anew.
  scroll = scroll && !rescaled && timeAxis_.stepSeconds == step && marks_.empty();
  drawnEnd_ = endScan_;
  drawnSpan_ = span_;
  drawnWidth_ = width;
  drawnRestarts_ = view.restarts;
  drawnAreas_ = std::move(areas);
  scrolled_ = scroll ? static_cast<int>(shift) : -1;
  if (cursorSeconds_ >= 0) readout_->setText(ReadoutAt(cursorSeconds_));
  auto* plot = static_cast<ScopePlot*>(plot_);
  if (rescaled) {
    // The volt axes' labels are part of the backdrop, made again at the next paint.
    plot->Stale();
    plot->update();
  } else if (!scroll) {
    plot->update(MovingRegion());
  } else {
    const auto newest = [&](const QRect& inside) {
      return inside.intersected(QRect(inside.left() - 1 + fresh, inside.top(), width, inside.height()));
    };
    // The lanes (and the strip) in one move, as a move costs Qt and the X server a round of work
    // each; what lies between their insides, their axes' lines, is painted again.
    QRect moved;
    for (const Lane& lane : lanes_) moved |= Interior(lane.rect->rect());
    const QRect strip = eventRect_ ? Interior(eventRect_->rect()) : QRect();
    if (stripScrolls) moved |= strip;
    if (shift > 0) plot->Shift(-static_cast<int>(shift), moved);
    // Along x those lines are the same everywhere but at their left ends, where the volt axes'
    // ticks reach in.
    plot->update(QRegion(QRect(moved.left(), moved.top(), kAxisTickRoom, moved.height())).subtracted(LaneInteriors()));
    for (const Lane& lane : lanes_) plot->update(newest(Interior(lane.rect->rect())));
    plot->update(MovingRegion().subtracted(LaneInteriors()));
    if (eventRect_) plot->update(stripScrolls ? newest(strip) : strip);
  }
}

QRegion ScopeWindow::LaneInteriors() const {
  QRegion region;
  for (const Lane& lane : lanes_) region += Interior(lane.rect->rect());
  if (eventRect_) region += Interior(eventRect_->rect());
  return region;
}

QRegion ScopeWindow::MovingRegion() const {
  QRegion region = LaneInteriors();
  if (!lanes_.empty()) {
    // The time axis's ticks and labels under the lowest lane, a label's half width either side.
    const QRect bottom = lanes_.back().rect->rect();
    const int room = QFontMetrics(plot_->font()).height() + 6;
    region += QRect(bottom.left() - 40, bottom.bottom() + 1, bottom.width() + 80, room);
  }
  return region;
}

bool ScopeWindow::DrawLane(Lane& lane, const ColumnLayout& layout) {
  float lo = INFINITY, hi = -INFINITY;
  for (const ColumnRange& r : lane.columns) {
    if (r.Empty()) continue;
    lo = std::min(lo, r.min);
    hi = std::max(hi, r.max);
  }
  // The time axis reads the span ending at the newest scan, as asked (the grid's columns lie
  // less than one of them off it).
  QCPAxis* x = lane.rect->axis(QCPAxis::atBottom);
  x->setRange(static_cast<double>(endScan_ - layout.scans) / rate_, static_cast<double>(endScan_) / rate_);
  QCPAxis* y = lane.rect->axis(QCPAxis::atLeft);
  const QCPRange before = y->range();
  if (auto_[lane.channel]->isChecked() && lo <= hi) {
    const double pad = std::max(0.05 * (hi - lo), 1e-3);
    y->setRange(lo - pad, hi + pad);
  } else if (!auto_[lane.channel]->isChecked()) {
    y->setRange(-kDefaultRange, kDefaultRange);
  }
  return y->range() != before;
}

QStringList ScopeWindow::MarkLabels() const {
  QStringList labels;
  if (marks_.size() <= kMaxMarkLabels)
    for (const auto& mark : marks_) labels << mark.second;
  return labels;
}

int ScopeWindow::EventMarkers(int row) const { return static_cast<int>(markers_.at(static_cast<size_t>(row)).size()); }

const std::vector<ColumnRange>* ScopeWindow::DrawnColumns(int channel) const {
  for (const Lane& lane : lanes_)
    if (lane.channel == channel) return &lane.columns;
  return nullptr;
}

void ScopeWindow::DrawEvents(const ColumnLayout& layout, int64_t shift, int fresh) {
  if (shift < 0) {
    for (auto& row : markers_) row.clear();
    fresh = 0;
  } else {
    // The markers of the columns kept, moved with them; those from `fresh` on are found anew.
    for (auto& row : markers_) {
      std::erase_if(row, [&](int column) { return column < shift || column - shift >= fresh; });
      for (int& column : row) column -= static_cast<int>(shift);
    }
  }
  marks_.clear();
  if (!eventRect_) return;
  eventRect_->axis(QCPAxis::atBottom)->setRange(static_cast<double>(endScan_ - layout.scans) / rate_,
                                                static_cast<double>(endScan_) / rate_);
  // A row shows one marker per pixel column at most: a chattering signal's thousands of
  // crossings over a long span would otherwise cost a marker each, all on the same pixels.
  feed_.VisitEvents(layout.ColumnFirstScan(fresh), layout.firstScan + layout.scans, [&](const FrameEvent& e) {
    const auto column = static_cast<int>(layout.points ? (e.Scan - layout.firstScan) * layout.width / layout.scans
                                                       : layout.ColumnOf(e.Scan));
    size_t row;
    if (e.Kind == EventKind::Mark) {
      row = 6;
      marks_.push_back({column, EventText(e)});
    } else if (e.Kind == EventKind::Level) {
      return;
    } else {
      row = static_cast<size_t>(2 * static_cast<int>(e.Source) + (e.Kind == EventKind::Falling ? 1 : 0));
    }
    std::vector<int>& markers = markers_[row];
    if (markers.empty() || markers.back() != column) markers.push_back(column);
  });
  if (marks_.size() > kMaxMarkLines) marks_.erase(marks_.begin(), marks_.end() - static_cast<std::ptrdiff_t>(kMaxMarkLines));
}

double ScopeWindow::TickColumn(double seconds) const {
  const double scans = seconds * rate_;
  if (layout_.points) return (scans - static_cast<double>(layout_.firstScan)) * layout_.width / static_cast<double>(layout_.scans);
  // On the grid: the same pixel for the same tick however far the picture has moved.
  return static_cast<double>(std::llround(scans * layout_.width / static_cast<double>(layout_.scans)) - layout_.gridColumn);
}

void ScopeWindow::PaintOverlay(QPainter& painter, const QRegion& region) {
  if (lanes_.empty() || rate_ <= 0 || layout_.width <= 0) return;
  const int width = layout_.width;
  auto columnX = [&](const QRect& area, double column) {
    return area.left() + static_cast<int>(std::lround(column * area.width() / width));
  };
  // The time grid's lines: every multiple of the step within a column of the picture (the
  // same lines whether the picture is drawn whole or only its newest columns).
  std::vector<double> gridSeconds;
  if (timeAxis_.stepSeconds > 0) {
    const double perColumn = static_cast<double>(layout_.scans) / width / rate_;
    const double from = static_cast<double>(layout_.firstScan) / rate_ - 2 * perColumn;
    const double to = from + (width + 4) * perColumn;
    for (auto i = static_cast<int64_t>(std::floor(from / timeAxis_.stepSeconds));
         static_cast<double>(i) * timeAxis_.stepSeconds <= to; ++i)
      gridSeconds.push_back(static_cast<double>(i) * timeAxis_.stepSeconds);
  }
  for (const Lane& lane : lanes_) {
    const QRect area = lane.rect->rect();
    if (area.width() <= 0 || area.height() <= 0) continue;
    const QRect inside = Interior(area);
    // Only the part asked for: after a scroll, the newest columns.
    const QRect dirty = (region & inside).boundingRect();
    if (dirty.isEmpty()) continue;
    painter.setClipRect(dirty);
    painter.fillRect(dirty, Qt::white);
    {
      Lines grid(painter, Thin(kGrid));
      const QCPAxis* volts = lane.rect->axis(QCPAxis::atLeft);
      for (const double v : volts->tickVector()) {
        const int y = static_cast<int>(std::lround(volts->coordToPixel(v)));
        grid(QLine(dirty.left(), y, dirty.right(), y));
      }
      for (const double t : gridSeconds) {
        const int x = columnX(area, TickColumn(t));
        if (x >= dirty.left() && x <= dirty.right()) grid(QLine(x, area.top(), x, area.bottom()));
      }
    }
    // The trace: a stroke per column from its min to its max, reaching to the column before
    // so that a steep edge stays joined; with fewer samples than columns, sample to sample.
    {
      Lines trace(painter, Thin(kTrace[lane.channel]));
      const QCPRange range = lane.rect->axis(QCPAxis::atLeft)->range();
      const double scale = area.height() / range.size();
      auto row = [&](float v) {
        const double y = area.bottom() - (static_cast<double>(v) - range.lower) * scale;
        return static_cast<int>(
            std::lround(std::clamp(y, static_cast<double>(area.top()), static_cast<double>(area.bottom()))));
      };
      // The columns under the part asked for, and the one before the first (its stroke joins).
      const int columns = static_cast<int>(lane.columns.size());
      int first = 0, last = columns - 1;
      if (area.width() == width) {
        first = std::clamp(dirty.left() - area.left() - 1, 0, columns);
        last = std::min(last, dirty.right() - area.left() + 1);
      }
      const ColumnRange* previous = first > 0 && !lane.columns[static_cast<size_t>(first - 1)].Empty()
                                        ? &lane.columns[static_cast<size_t>(first - 1)]
                                        : nullptr;
      int previousX = columnX(area, first - 1);
      for (int c = first; c <= last; ++c) {
        const ColumnRange& r = lane.columns[static_cast<size_t>(c)];
        const int x = columnX(area, c);
        if (r.Empty()) {
          previous = nullptr;
          continue;
        }
        if (layout_.points) {
          trace(previous ? QLine(previousX, row(previous->min), x, row(r.min)) : QLine(x, row(r.min), x, row(r.min)));
        } else {
          const float lo = previous ? std::min(r.min, previous->max) : r.min;
          const float hi = previous ? std::max(r.max, previous->min) : r.max;
          if (!(hi < range.lower || lo > range.upper)) trace(QLine(x, row(hi), x, row(lo)));
        }
        previous = &r;
        previousX = x;
      }
    }
    {
      Lines marks(painter, Thin(kEvent[3]));
      for (const auto& mark : marks_) {
        const int x = columnX(area, mark.first);
        marks(QLine(x, area.top(), x, area.bottom()));
      }
    }
    if (cursorSeconds_ >= 0) {
      const QCPAxis* x = lane.rect->axis(QCPAxis::atBottom);
      if (x->range().contains(cursorSeconds_)) {
        const int cx = static_cast<int>(std::lround(x->coordToPixel(cursorSeconds_)));
        painter.setPen(QPen(Qt::darkGray, 1, Qt::DotLine));
        painter.drawLine(cx, area.top(), cx, area.bottom());
      }
    }
  }
  painter.setClipping(false);
  // The time axis under the lowest lane: ticks and their labels.
  const QRect bottom = lanes_.back().rect->rect();
  painter.setPen(Qt::black);
  painter.setFont(plot_->font());
  const QFontMetrics metrics(plot_->font());
  for (const TimeTick& t : timeAxis_.ticks) {
    const int x = columnX(bottom, TickColumn(t.seconds));
    painter.drawLine(x, bottom.bottom() + 1, x, bottom.bottom() + 5);
    const QString label = QString::fromStdString(t.label);
    // Laid out once: shaping a label's text cost more than the rest of the time axis, and the
    // same few labels come back redraw after redraw.
    auto known = labels_.find(label);
    if (known == labels_.end()) {
      if (labels_.size() > 256) labels_.clear();
      QStaticText text(label);
      text.setTextFormat(Qt::PlainText);
      // With the painter's own font: another one (even the same font unresolved) lays it out
      // again at every draw.
      text.prepare(QTransform(), painter.font());
      known = labels_.insert(label, {text, metrics.horizontalAdvance(label)});
    }
    painter.drawStaticText(x - known->second / 2, bottom.bottom() + 6, known->first);
  }
  // The events' strip: a short stroke per marker, up from its row for rising, down for falling.
  if (eventRect_) {
    const QRect area = eventRect_->rect();
    const QCPAxis* y = eventRect_->axis(QCPAxis::atLeft);
    const QRect dirty = (region & Interior(area)).boundingRect();
    painter.setClipRect(dirty);
    painter.fillRect(dirty, Qt::white);
    for (size_t row = 0; row < markers_.size(); ++row) {
      const int centre =
          static_cast<int>(std::lround(y->coordToPixel(row == 6 ? 4.0 : static_cast<double>(row / 2 + 1))));
      const bool mark = row == 6;
      const bool falling = !mark && row % 2 == 1;
      Lines marker(painter, Thin(kEvent[mark ? 3 : row / 2]));
      for (const int column : markers_[row]) {
        const int x = columnX(area, column);
        if (x < dirty.left() || x > dirty.right()) continue;
        marker(falling ? QLine(x, centre, x, centre + 4) : QLine(x, centre - 4, x, mark ? centre + 4 : centre));
      }
    }
    painter.setClipping(false);
  }
  // The marks' labels in the top lane, while few enough to read.
  if (!marks_.empty() && marks_.size() <= kMaxMarkLabels) {
    const QRect area = lanes_.front().rect->rect();
    // Within the lane's inside, which every redraw paints anew: a label over the axes' lines
    // would stay there after its mark had moved on.
    painter.setClipRect(Interior(area));
    for (size_t i = 0; i < marks_.size(); ++i) {
      const QString& label = marks_[i].second;
      const int x = columnX(area, marks_[i].first) + 2;
      const int y = area.top() + 2 + static_cast<int>(i % 3) * (metrics.height() + 2);
      const QRect box(x, y, metrics.horizontalAdvance(label) + 4, metrics.height());
      painter.fillRect(box, QColor(255, 255, 255, 210));
      painter.setPen(kEvent[3]);
      painter.drawText(box.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, label);
    }
    painter.setClipping(false);
  }
}

void ScopeWindow::ShowStatus() { ShowStatus(feed_.Look()); }

void ScopeWindow::ShowStatus(const ScopeFeed::View& view) {
  // The line changes seldom; formatting it ten times a second cost more than the rest of it.
  const bool live = view.simulation ? session_.RunInProgress() : view.running;
  const std::tuple<uint64_t, std::string, bool, bool, bool, size_t, double, double, uint64_t> shown{
      view.run, view.problem, paused_, view.simulation, live, view.names.size(), view.scanRate, span_, view.skipped};
  if (shown == statusShown_) return;
  statusShown_ = shown;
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
  parts << (paused_ ? "Paused" : live ? "Live" : "Stopped");
  if (view.simulation) parts << "simulation";
  parts << (view.names.size() == 1 ? QString("1 channel") : QString("%1 channels").arg(view.names.size()));
  parts << QString("%1 scans/s").arg(locale.toString(view.scanRate, 'f', view.scanRate == std::floor(view.scanRate) ? 0 : 2));
  parts << "span " + SpanText(span_);
  if (view.skipped > 0) parts << QString("skipped %1 frames (the Scope was busy)").arg(locale.toString(static_cast<qulonglong>(view.skipped)));
  status_->setText(parts.join("  \u00b7  "));
}

void ScopeWindow::ShowFilterNotice() { ShowFilterNotice(feed_.Look()); }

void ScopeWindow::ShowFilterNotice(const ScopeFeed::View& view) {
  // The filters set, or why they cannot filter the run shown (its rate does not allow them).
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
  // A hand-edited file: a value that is not one the window can take loads its default (a span
  // that is no number would draw nothing, a mask that is none would hide every channel).
  bool ok = false;
  const double span = s.value("scope/span", kDefaultSpan).toDouble(&ok);
  SetSpan(ok && span >= kScopeMinSpanSeconds && span <= kScopeMaxSpanSeconds ? span : kDefaultSpan);
  tabs_->setCurrentIndex(std::clamp(s.value("scope/tab", 0).toInt(), 0, tabs_->count() - 1));
  const auto mask = [&](const char* key, int fallback) {
    const int v = s.value(key, fallback).toInt(&ok);
    return ok ? v : fallback;
  };
  const int shown = mask("scope/shown", 0xff);
  const int autoscale = mask("scope/autoscale", 0);
  for (int c = 0; c < kScopeMaxChannels; ++c) {
    QSignalBlocker a(show_[c]), b(auto_[c]);
    show_[c]->setChecked((shown & (1 << c)) != 0);
    auto_[c]->setChecked((autoscale & (1 << c)) != 0);
  }
  filters_->LoadSettings(s);
  spectrum_->LoadSettings(s);
  ShowFilterNotice();
}
