// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeSpectrumView.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Draws the amplitude spectra of the chosen channels with a text readout below, and holds the
// controls for how they are averaged and drawn. Averaging controls go through AskFeed, which
// offers the settings to the feed and keeps those it takes in asked_; the drawing controls only
// call Refresh. Refresh pulls from the feed: first the channel names, then a spectrum for each
// trace, from which it updates curves, axes and readout in turn. The user's choice of channels
// lives by name in wanted_ and outlasts a change of channel list, while the buttons and traces_
// are rebuilt.
const QString kGroup = QStringLiteral("scope/spectrum/");
constexpr int kDefaultHarmonics = 3;
constexpr int kMaxHarmonics = 10;
// Below this fraction of the highest value the y axis stops: a float spectrum's floor of
// rounding noise is no signal, and a decade scale down to it would squash the rest.
constexpr double kLogRange = 1e-9;
// The same span as kLogRange, in decibels: 20 log10 of 1e-9 is -180. Change both together, or the
// two units cut off at different depths.
constexpr double kDbRange = 180.0;

// Each channel keeps its colour whichever others are shown; eight that stay apart on white.
QColor ChannelColor(int channel) {
  static const QColor colors[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
                                  QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                                  QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf)};
  // Past the last colour the list starts over: channel 8 gets the colour of channel 0.
  return colors[static_cast<size_t>(channel) % std::size(colors)];
}

QIcon Swatch(const QColor& color) {
  QPixmap pixmap(10, 10);
  pixmap.fill(color);
  return QIcon(pixmap);
}

// `digits` significant digits in whichever of V, mV, µV, nV keeps the rounded number at 1 or
// more: "1.000 V" and "12.35 mV" at 4 digits, "480 µV" at 3.
QString Volts(double v, int digits) {
  if (!std::isfinite(v)) return QStringLiteral("-");
  const double a = std::abs(v);
  // Zero has to leave here, since its logarithm is minus infinity and no exponent could be made of
  // it.
  if (a == 0) return QStringLiteral("0 V");
  // The small offset keeps a power of ten in its own decade when rounding errors put its logarithm
  // just below the whole number.
  const auto exponent = [](double x) { return static_cast<int>(std::floor(std::log10(x) + 1e-9)); };
  // The value of the last digit kept. For 0.0123456 at 4 digits the exponent is -2, the step 1e-5
  // and the rounded value 0.01235.
  const double step = std::pow(10.0, exponent(a) - digits + 1);
  const double rounded = std::round(a / step) * step;  // 0.99996 becomes 1.000, not 999.96 m
  // Taken again because rounding can carry into the next decade: 0.99996 has exponent -1, but its
  // rounded 1.000 has 0 and belongs in V, not mV.
  const int e = exponent(rounded);
  static const char* const units[] = {"V", "mV", "\u00b5V", "nV"};
  // Integer division moves on a unit every three decades: -3 gives 5/3 = 1, -4 gives 6/3 = 2. The
  // clamp keeps large values in V and those below a nanovolt in nV.
  const int unit = std::clamp((2 - e) / 3, 0, 3);  // e 0.. -> V, -1..-3 -> mV, ...
  // e + 3 * unit is the exponent within the chosen unit. For 0.01235 that is -2 + 3 = 1, so 4
  // digits leave 2 decimals, "12.35 mV"; 480 µV at 3 digits leaves none.
  const int decimals = std::max(0, digits - 1 - (e + 3 * unit));
  return QString::number(std::copysign(rounded, v) * std::pow(1000.0, unit), 'f', decimals) + QLatin1Char(' ') +
         QString::fromUtf8(units[unit]);
}

// Enough decimals that a tenth of a bin shows, at most three.
int FrequencyDecimals(double binWidth) {
  // Written as a negation so that NaN is caught along with zero and negative widths.
  if (!(binWidth > 0)) return 1;
  // A bin of 8.39 Hz has a tenth of 0.839, whose negated logarithm 0.08 rounds up to 1 decimal; a
  // bin of 0.5 Hz gives 1.3 and so 2 decimals.
  return std::clamp(static_cast<int>(std::ceil(-std::log10(binWidth / 10.0))), 0, 3);
}

QString Hz(double f, int decimals) { return QString::number(f, 'f', decimals) + QStringLiteral(" Hz"); }

QLabel* Caption(const QString& text, QWidget* parent) { return new QLabel(text, parent); }

}  // namespace

ScopeSpectrumView::ScopeSpectrumView(ScopeFeed& feed, QWidget* parent) : QWidget(parent), feed_(feed) {
  // Has to come before AskFeed, which reads the controls and ends by drawing into the plot.
  BuildControls();
  AskFeed();
}

void ScopeSpectrumView::BuildControls() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(3);

  auto* first = new QHBoxLayout;
  first->setSpacing(4);
  first->addWidget(Caption(tr("Channels"), this));
  // Chosen channels stand out more than the style's own checked look does.
  setStyleSheet(QStringLiteral("QToolButton { padding: 1px 4px; border: 1px solid #b4b4b4; border-radius: 3px;"
                               " background: #f6f6f6; color: #707070; }"
                               " QToolButton:checked { background: #dbe8f6; border-color: #3d7ab8; color: black; }"));
  // Stays empty here; SetChannels puts one button in it for each channel the feed names.
  channelRow_ = new QHBoxLayout;
  channelRow_->setSpacing(2);
  first->addLayout(channelRow_);
  first->addStretch(1);
  first->addWidget(Caption(tr("Unit"), this));
  unit_ = new QComboBox(this);
  unit_->setObjectName(QStringLiteral("spectrumUnit"));
  // The order of the items matters, here and in the frequency and averaging boxes: DecibelUnit,
  // LogFrequency and AskFeed test for index 1, and LoadSettings lists its words in the same order.
  unit_->addItem(QStringLiteral("V/\u221aHz"));
  unit_->addItem(QStringLiteral("dBV"));
  unit_->setToolTip(tr("Amplitude spectral density in V/\u221aHz, or 20 log10 of it"));
  first->addWidget(unit_);
  first->addSpacing(8);
  first->addWidget(Caption(tr("Frequency"), this));
  axis_ = new QComboBox(this);
  axis_->setObjectName(QStringLiteral("spectrumAxis"));
  axis_->addItem(tr("linear"));
  axis_->addItem(tr("log"));
  first->addWidget(axis_);
  column->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(4);
  second->addWidget(Caption(tr("N"), this));
  size_ = new QComboBox(this);
  size_->setObjectName(QStringLiteral("spectrumN"));
  size_->setToolTip(tr("Samples per segment: a finer frequency resolution takes longer to fill"));
  for (size_t n = Spectrum::kMinSize; n <= Spectrum::kMaxSize; n *= 2)
    size_->addItem(QString::number(n), QVariant::fromValue<qulonglong>(n));
  // Must be one of the doublings added above, or findData gives -1 and nothing is selected.
  // LoadSettings falls back to the same size.
  size_->setCurrentIndex(size_->findData(QVariant::fromValue<qulonglong>(4096)));
  second->addWidget(size_);
  resolution_ = new QLabel(this);
  resolution_->setObjectName(QStringLiteral("spectrumResolution"));
  resolution_->setToolTip(tr("Bin width at the run's scan rate"));
  second->addWidget(resolution_);
  second->addSpacing(12);
  second->addWidget(Caption(tr("Average"), this));
  averaging_ = new QComboBox(this);
  averaging_->setObjectName(QStringLiteral("spectrumAveraging"));
  averaging_->addItem(tr("Count"));
  averaging_->addItem(tr("Exponential"));
  second->addWidget(averaging_);
  count_ = new QSpinBox(this);
  count_->setObjectName(QStringLiteral("spectrumCount"));
  count_->setRange(1, static_cast<int>(Spectrum::kMaxCount));
  count_->setValue(8);
  count_->setPrefix(QStringLiteral("K "));
  count_->setToolTip(tr("Mean of the last K segments"));
  count_->setKeyboardTracking(false);  // typing "20" asks once, not for 2 and then 20
  second->addWidget(count_);
  alpha_ = new QDoubleSpinBox(this);
  alpha_->setObjectName(QStringLiteral("spectrumAlpha"));
  alpha_->setRange(0.01, 1.0);
  alpha_->setDecimals(2);
  alpha_->setSingleStep(0.05);
  alpha_->setValue(0.25);
  alpha_->setPrefix(QStringLiteral("\u03b1 "));
  alpha_->setToolTip(tr("Weight of the newest segment"));
  alpha_->setKeyboardTracking(false);
  // Averaging starts at Count, so the weight is hidden until Exponential is chosen.
  alpha_->setVisible(false);
  second->addWidget(alpha_);
  second->addSpacing(12);
  second->addWidget(Caption(tr("Mains"), this));
  mains_ = new QComboBox(this);
  mains_->setObjectName(QStringLiteral("spectrumMains"));
  mains_->addItem(QStringLiteral("50 Hz"), 50.0);
  mains_->addItem(QStringLiteral("60 Hz"), 60.0);
  second->addWidget(mains_);
  second->addWidget(Caption(tr("harmonics"), this));
  harmonics_ = new QSpinBox(this);
  harmonics_->setObjectName(QStringLiteral("spectrumHarmonics"));
  harmonics_->setRange(1, kMaxHarmonics);
  harmonics_->setValue(kDefaultHarmonics);
  harmonics_->setToolTip(tr("Mains readouts: the fundamental and its harmonics up to this one"));
  second->addWidget(harmonics_);
  second->addStretch(1);
  column->addLayout(second);

  refused_ = new QLabel(this);
  refused_->setObjectName(QStringLiteral("spectrumRefused"));
  refused_->setStyleSheet(QStringLiteral("color: #c00000;"));
  refused_->setWordWrap(true);
  refused_->setVisible(false);
  column->addWidget(refused_);

  plot_ = new QCustomPlot(this);
  plot_->setObjectName(QStringLiteral("spectrumPlot"));
  plot_->setMinimumHeight(160);
  plot_->xAxis->setLabel(tr("Frequency (Hz)"));
  // Only a starting range; ScaleAxes replaces it once a scan rate is known.
  plot_->xAxis->setRange(0, 34375.0 / 2);
  for (QCPAxis* axis : {plot_->xAxis, plot_->yAxis})
    axis->grid()->setSubGridPen(QPen(QColor(220, 220, 220), 0, Qt::DotLine));
  plot_->legend->setVisible(true);
  QFont legendFont = font();
  // A font sized in pixels reports a point size of -1, which cannot be scaled; it is then used as
  // it is.
  if (legendFont.pointSizeF() > 0) legendFont.setPointSizeF(legendFont.pointSizeF() * 0.9);
  plot_->legend->setFont(legendFont);
  plot_->legend->setBrush(QColor(255, 255, 255, 210));
  plot_->legend->setRowSpacing(0);
  // Element 0 of the inset layout is the legend, which QCustomPlot places there itself.
  plot_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
  column->addWidget(plot_, 1);

  readout_ = new QLabel(this);
  readout_->setObjectName(QStringLiteral("spectrumReadout"));
  // Rich text carries the channel colours, which is why ShowReadout has to escape names and
  // values.
  readout_->setTextFormat(Qt::RichText);
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(readout_);

  // How the feed averages: asked of the feed at once.
  connect(size_, &QComboBox::currentIndexChanged, this, [this] { AskFeed(); });
  connect(averaging_, &QComboBox::currentIndexChanged, this, [this](int index) {
    count_->setVisible(index == 0);
    alpha_->setVisible(index == 1);
    AskFeed();
  });
  connect(count_, &QSpinBox::valueChanged, this, [this] { AskFeed(); });
  connect(alpha_, &QDoubleSpinBox::valueChanged, this, [this] { AskFeed(); });
  // How it is drawn: only the view changes.
  const auto redraw = [this] { Refresh(); };
  connect(unit_, &QComboBox::currentIndexChanged, this, redraw);
  connect(axis_, &QComboBox::currentIndexChanged, this, redraw);
  connect(mains_, &QComboBox::currentIndexChanged, this, redraw);
  connect(harmonics_, &QSpinBox::valueChanged, this, redraw);
}

bool ScopeSpectrumView::DecibelUnit() const { return unit_->currentIndex() == 1; }
bool ScopeSpectrumView::LogFrequency() const { return axis_->currentIndex() == 1; }
double ScopeSpectrumView::MainsHz() const { return mains_->currentData().toDouble(); }

// Lists the channels that have a curve now, in button order. wanted_ can also name channels that
// the present run lacks.
QStringList ScopeSpectrumView::SelectedChannels() const {
  QStringList selected;
  for (const Trace& trace : traces_) selected << trace.name;
  return selected;
}

// asked_ changes only when the feed accepts. After a refusal the controls show the refused values,
// while the bin width, the axes and Matches go on using the last accepted ones.
void ScopeSpectrumView::AskFeed() {
  Spectrum::Settings settings;
  settings.size = static_cast<size_t>(size_->currentData().toULongLong());
  settings.averaging = averaging_->currentIndex() == 1 ? Spectrum::Averaging::Exponential : Spectrum::Averaging::Count;
  settings.count = static_cast<size_t>(count_->value());
  settings.alpha = alpha_->value();
  std::string why;
  if (feed_.SetSpectrum(settings, why)) {
    asked_ = settings;
    refused_->clear();
    refused_->setVisible(false);
  } else {
    refused_->setText(tr("Spectrum settings refused: %1").arg(QString::fromStdString(why)));
    refused_->setVisible(true);
  }
  // Needed after either answer: when settings were taken, spectra made with the former ones no
  // longer match and their curves must be emptied.
  Refresh();
}

// Tells whether a spectrum was made with the settings last accepted; Refresh hides it otherwise.
// Only the parameter of the mode in use is compared, so a new alpha does not blank the curves
// while averaging by count.
bool ScopeSpectrumView::Matches(const Spectrum::Settings& settings) const {
  if (settings.size != asked_.size || settings.averaging != asked_.averaging) return false;
  return asked_.averaging == Spectrum::Averaging::Count ? settings.count == asked_.count
                                                        : settings.alpha == asked_.alpha;
}

void ScopeSpectrumView::SetChannels(const std::vector<std::string>& names) {
  // Refresh calls this each time, so an unchanged list must return here; otherwise every refresh
  // would rebuild buttons and graphs.
  if (names == names_) return;
  names_ = names;
  // Deleting a widget also takes it out of its layout and its parent, so only the vector is left
  // to clear.
  for (QToolButton* button : channelButtons_) delete button;
  channelButtons_.clear();
  bool any = false;
  for (size_t i = 0; i < names_.size(); ++i) {
    const QString name = QString::fromStdString(names_[i]);
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("spectrumChannel%1").arg(i));
    button->setText(name);
    button->setIcon(Swatch(ChannelColor(static_cast<int>(i))));
    button->setIconSize(QSize(10, 10));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCheckable(true);
    button->setChecked(wanted_.contains(name));
    any = any || button->isChecked();
    // Connected after setChecked, so that restoring a choice is not taken for a click:
    // ChannelToggled would call Refresh from inside this loop. It captures the name because
    // wanted_ goes by name, not by position.
    connect(button, &QToolButton::toggled, this, [this, name](bool on) { ChannelToggled(name, on); });
    channelRow_->addWidget(button);
    channelButtons_.push_back(button);
  }
  // A run none of whose channels was chosen (the simulation after a board run) shows its first.
  if (!any && !channelButtons_.empty()) {
    // With the signal blocked, wanted_ is extended by hand below. The earlier names stay in it, so
    // those channels are checked again when a run has them.
    const QSignalBlocker block(channelButtons_.front());
    channelButtons_.front()->setChecked(true);
    wanted_ << channelButtons_.front()->text();
  }
  // The old traces hold positions in the former list, so they cannot outlive it.
  RebuildTraces();
}

void ScopeSpectrumView::ChannelToggled(const QString& name, bool on) {
  // Removing first keeps a name from standing in the list twice.
  wanted_.removeAll(name);
  if (on) wanted_ << name;
  RebuildTraces();
  Refresh();
}

void ScopeSpectrumView::RebuildTraces() {
  // This deletes the graphs that the traces point to, so traces_ must be emptied before anything
  // draws. The new graphs have no data yet; each caller's path leads on to Refresh, which fills
  // them.
  plot_->clearGraphs();
  traces_.clear();
  for (size_t i = 0; i < channelButtons_.size(); ++i) {
    if (!channelButtons_[i]->isChecked()) continue;
    Trace trace;
    // The button's position is the channel's index at the feed and also picks its colour, so both
    // stay the same whichever other channels are checked.
    trace.channel = static_cast<int>(i);
    trace.name = channelButtons_[i]->text();
    trace.graph = plot_->addGraph();
    trace.graph->setName(trace.name);
    trace.graph->setPen(QPen(ChannelColor(trace.channel), 1.2));
    trace.graph->setAdaptiveSampling(true);  // 32769 bins on a few hundred pixels
    traces_.push_back(std::move(trace));
  }
}

void ScopeSpectrumView::Refresh() {
  const ScopeFeed::View look = feed_.Look();
  // Comes before the loop because it may replace traces_ altogether.
  SetChannels(look.names);
  scanRate_ = look.scanRate;
  const size_t harmonics = static_cast<size_t>(harmonics_->value());
  for (Trace& trace : traces_) {
    // The order of the test matters: the settings in trace.spectrum are compared only after
    // SpectrumOf has reported success.
    trace.shown = feed_.SpectrumOf(trace.channel, MainsHz(), harmonics, trace.spectrum) &&
                  Matches(trace.spectrum.settings);
    DrawTrace(trace);
  }
  if (scanRate_ > 0) {
    const double df = scanRate_ / static_cast<double>(asked_.size);
    // At 34375 Hz and N 4096 the bin is 8.392 Hz, its logarithm rounds down to 0 and 2 decimals
    // give "8.39 Hz". At N 1024 it is 33.57 Hz, with 1 decimal: "33.6 Hz".
    const int decimals = std::max(0, 2 - static_cast<int>(std::floor(std::log10(df))));  // 3 digits
    resolution_->setText(QStringLiteral("\u0394f ") + Hz(df, decimals));
  } else {
    resolution_->clear();
  }
  ScaleAxes(scanRate_);
  ShowReadout();
  // Queued, so several refreshes before control returns to the event loop cost one repaint.
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

void ScopeSpectrumView::DrawTrace(Trace& trace) {
  const QSharedPointer<QCPGraphDataContainer> bins = trace.graph->data();
  if (!trace.shown) {
    // Only the data goes; the graph stays and keeps its entry in the legend.
    bins->clear();
    return;
  }
  const std::vector<float>& asd = trace.spectrum.asd;
  const double df = trace.spectrum.binWidth;
  const size_t first = LogFrequency() ? 1 : 0;  // DC has no place on a log axis
  // The sizes are unsigned, so the subtraction is guarded against wrapping round on a spectrum
  // with no bin to draw. lastKey below has a meaning only when count is above 0, which is tested
  // first.
  const size_t count = asd.size() > first ? asd.size() - first : 0;
  const bool db = DecibelUnit();
  const auto value = [db](float v) -> double {
    if (db) return Spectrum::toDbV(v);
    return v > 0 ? static_cast<double>(v) : std::numeric_limits<double>::quiet_NaN();  // a gap on the log axis
  };
  const double firstKey = df * static_cast<double>(first);
  const double lastKey = df * static_cast<double>(asd.size() - 1);
  // The bins are evenly spaced, so equal count, first key and last key mean equal keys throughout.
  // Exact comparison works because the keys were computed by the same product. Switching between
  // linear and log drops or adds bin 0, which changes the count and leads to the full rebuild.
  if (count > 0 && static_cast<size_t>(bins->size()) == count && bins->constBegin()->key == firstKey &&
      (bins->constEnd() - 1)->key == lastKey) {
    // Same bins as last time: only the values change, in place.
    size_t bin = first;
    for (auto it = bins->begin(); it != bins->end(); ++it) it->value = value(asd[bin++]);
    return;
  }
  points_.resize(static_cast<qsizetype>(count));
  for (size_t i = 0; i < count; ++i)
    points_[static_cast<qsizetype>(i)] = QCPGraphData(df * static_cast<double>(first + i), value(asd[first + i]));
  // The true says the points are already sorted by key, which sparing the sort relies on: the keys
  // must rise with the bin number.
  bins->set(points_, true);
}

void ScopeSpectrumView::ScaleAxes(double scanRate) {
  const bool db = DecibelUnit();
  const bool logX = LogFrequency();
  // The axes' kind follows the controls (cheap when unchanged).
  if (logX != (plot_->xAxis->scaleType() == QCPAxis::stLogarithmic)) {
    plot_->xAxis->setScaleType(logX ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    if (logX) {
      auto ticker = QSharedPointer<QCPAxisTickerLog>::create();
      ticker->setSubTickCount(8);
      plot_->xAxis->setTicker(ticker);
      plot_->xAxis->setNumberFormat(QStringLiteral("g"));
    } else {
      plot_->xAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
    }
    plot_->xAxis->grid()->setSubGridVisible(logX);
  }
  // Decibels want a linear axis and V/√Hz a logarithmic one, so db equal to "is logarithmic" means
  // the wrong kind. The empty label catches an axis not set up yet, which could otherwise pass for
  // right without its ticker and label.
  if (db == (plot_->yAxis->scaleType() == QCPAxis::stLogarithmic) || plot_->yAxis->label().isEmpty()) {
    plot_->yAxis->setScaleType(db ? QCPAxis::stLinear : QCPAxis::stLogarithmic);
    if (db) {
      plot_->yAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
      plot_->yAxis->setNumberFormat(QStringLiteral("g"));
      plot_->yAxis->setNumberPrecision(6);
      // A starting range until values are shown. It spans the same as the 1e-8 to 1 below, since
      // 20 log10 of 1e-8 is -160.
      plot_->yAxis->setRange(-160, 0);
    } else {
      auto ticker = QSharedPointer<QCPAxisTickerLog>::create();
      ticker->setSubTickCount(8);
      plot_->yAxis->setTicker(ticker);
      plot_->yAxis->setNumberFormat(QStringLiteral("eb"));  // 10^-6 rather than 1e-06
      plot_->yAxis->setNumberPrecision(0);
      plot_->yAxis->setRange(1e-8, 1);
    }
    plot_->yAxis->grid()->setSubGridVisible(!db);
    plot_->yAxis->setLabel(db ? tr("ASD (dBV/\u221aHz)") : tr("ASD (V/\u221aHz)"));
  }

  // The rate a shown spectrum was made at goes before the feed's present one, so that the axis
  // fits the curves drawn.
  double rate = scanRate;
  for (const Trace& trace : traces_)
    if (trace.shown) rate = trace.spectrum.settings.sampleRate;
  if (rate > 0) {
    const double nyquist = rate / 2;
    const double df = rate / static_cast<double>(asked_.size);
    // Zero has no place on a log axis, so it starts at the first bin, where DrawTrace starts too:
    // 8.39 Hz to 17187.5 Hz for 34375 Hz and N 4096.
    plot_->xAxis->setRange(logX ? df : 0.0, nyquist);
  }

  // Y: the shown values, to whole decades (V/√Hz) or tens of dB, so that the scale holds still
  // while the spectra move within it.
  double low = std::numeric_limits<double>::infinity();
  // Starts below low, so that if no value qualifies the check after the loop sees high < low and
  // leaves the range alone.
  double high = -low;
  for (const Trace& trace : traces_) {
    if (!trace.shown) continue;
    for (auto it = trace.graph->data()->constBegin(); it != trace.graph->data()->constEnd(); ++it) {
      const double v = it->value;
      // Skips the gaps DrawTrace marks with NaN, and decibel values at the floor, which would
      // otherwise stretch the axis down to it.
      if (!std::isfinite(v) || (db && v <= Spectrum::kDbFloor)) continue;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  if (!(high >= low)) return;  // nothing shown: the axis stays where it was
  if (db) {
    low = std::max(low, high - kDbRange);
    // The added 1 keeps at least 1 dB free above the peak. Values from -142 to -57.3 give -150 to
    // -50, while a peak of -50.5 already moves the top to -40.
    double top = 10 * std::ceil((high + 1) / 10);
    double bottom = 10 * std::floor(low / 10);
    if (bottom >= top) bottom = top - 10;
    plot_->yAxis->setRange(bottom, top);
  } else {
    low = std::max(low, high * kLogRange);
    // The 0.02 leaves about 5 % above the peak: 3e-5 gives a top of 1e-4, but 9.7e-5 gives 1e-3.
    // The logarithms are defined because DrawTrace has turned values that are not positive into
    // NaN.
    const double top = std::pow(10.0, std::ceil(std::log10(high) + 0.02));
    double bottom = std::pow(10.0, std::floor(std::log10(low)));
    if (bottom >= top) bottom = top / 10;
    plot_->yAxis->setRange(bottom, top);
  }
}

void ScopeSpectrumView::ShowReadout() {
  QStringList lines;
  const QString waiting = tr("waiting for %1 samples").arg(asked_.size);
  // Without traces there are two cases: no channel names have come yet, or there are channels and
  // none is checked.
  if (traces_.empty()) lines << (names_.empty() ? waiting.toHtmlEscaped() : tr("no channel chosen").toHtmlEscaped());
  const double mains = MainsHz();
  for (const Trace& trace : traces_) {
    QString text;
    const ScopeFeed::SpectrumView& s = trace.spectrum;
    // A shown spectrum may still have no peak, and the branch below dereferences it.
    if (!trace.shown || !s.peak) {
      text = waiting;
    } else {
      text = tr("peak %1  %2 rms").arg(Hz(s.peak->frequency, FrequencyDecimals(s.binWidth)), Volts(s.peak->amplitude, 4));
      if (!s.mains.empty()) {
        QStringList tones;
        // Entry h is harmonic h + 1, so at 50 Hz the labels run 50, 100, 150. They fit because
        // Refresh passed the same mains value to SpectrumOf just before.
        for (size_t h = 0; h < s.mains.size(); ++h)
          tones << Hz(mains * static_cast<double>(h + 1), 0) + QStringLiteral(": ") +
                       (s.mains[h].resolved ? Volts(s.mains[h].amplitude, 3) : tr("under a stronger line (raise N)"));
        text += QStringLiteral("   ") + tr("mains %1").arg(tones.join(QStringLiteral(", ")));
      }
      // The progress note disappears once the segments reach K; exponential averaging has no such
      // target.
      if (s.settings.averaging == Spectrum::Averaging::Count && s.segments < s.settings.count)
        text += QStringLiteral("   ") + tr("(%1 of %2 averaged)").arg(s.segments).arg(s.settings.count);
    }
    // One arg call with all three strings fills the places in a single pass, so a "%1" inside a
    // channel name is not replaced in turn.
    lines << QStringLiteral("<span style=\"color:%1; font-weight:600;\">%2</span>  %3")
                 .arg(ChannelColor(trace.channel).name(), trace.name.toHtmlEscaped(), text.toHtmlEscaped());
  }
  // HTML would merge the runs of spaces that set the parts of a line apart; white-space:pre keeps
  // them.
  readout_->setText(QStringLiteral("<div style=\"white-space:pre;\">") + lines.join(QStringLiteral("<br>")) +
                    QStringLiteral("</div>"));
}

void ScopeSpectrumView::SaveSettings(QSettings& settings) const {
  // Saves the wanted names rather than the drawn ones, so a choice survives a run without that
  // channel. The size is the last one the feed took; the other values are read from the controls.
  settings.setValue(kGroup + QStringLiteral("channels"), wanted_);
  settings.setValue(kGroup + QStringLiteral("size"), QVariant::fromValue<qulonglong>(asked_.size));
  // Choices are stored as words, which LoadSettings looks up in its own lists, so the spelling
  // must agree in both places.
  settings.setValue(kGroup + QStringLiteral("unit"), DecibelUnit() ? QStringLiteral("dBV") : QStringLiteral("V"));
  settings.setValue(kGroup + QStringLiteral("frequencyAxis"), LogFrequency() ? QStringLiteral("log") : QStringLiteral("linear"));
  settings.setValue(kGroup + QStringLiteral("averaging"),
                    averaging_->currentIndex() == 1 ? QStringLiteral("exponential") : QStringLiteral("count"));
  settings.setValue(kGroup + QStringLiteral("count"), count_->value());
  settings.setValue(kGroup + QStringLiteral("alpha"), alpha_->value());
  settings.setValue(kGroup + QStringLiteral("mainsHz"), static_cast<int>(MainsHz()));
  settings.setValue(kGroup + QStringLiteral("harmonics"), harmonics_->value());
}

void ScopeSpectrumView::LoadSettings(const QSettings& settings) {
  const auto value = [&](const char* key) { return settings.value(kGroup + QLatin1String(key)); };
  // An integer key: its value when it is one within [low, high], otherwise `fallback`.
  const auto integer = [&](const char* key, int low, int high, int fallback) {
    bool ok = false;
    const int v = value(key).toInt(&ok);
    return ok && v >= low && v <= high ? v : fallback;
  };
  const auto choice = [&](QComboBox* box, const char* key, const QStringList& words) {
    // A missing or unknown word is not found and selects the first item.
    const qsizetype i = words.indexOf(value(key).toString());
    box->setCurrentIndex(i < 0 ? 0 : static_cast<int>(i));
  };
  // Blocked to the end of the method, so that the settings reach the feed as one request, from the
  // AskFeed at the end, instead of one for every control.
  const QSignalBlocker b1(size_), b2(unit_), b3(axis_), b4(averaging_), b5(count_), b6(alpha_), b7(mains_),
      b8(harmonics_);
  // A stored list is taken as it is, even an empty one; only a missing key brings the default.
  if (settings.contains(kGroup + QStringLiteral("channels")))
    wanted_ = value("channels").toStringList();
  else
    wanted_ = QStringList{QStringLiteral("AI0")};
  // A missing or unreadable size reads as 0, which the box does not hold, and so ends at 4096 as
  // well.
  const int size = size_->findData(QVariant::fromValue<qulonglong>(value("size").toULongLong()));
  size_->setCurrentIndex(size >= 0 ? size : size_->findData(QVariant::fromValue<qulonglong>(4096)));
  choice(unit_, "unit", {QStringLiteral("V"), QStringLiteral("dBV")});
  choice(axis_, "frequencyAxis", {QStringLiteral("linear"), QStringLiteral("log")});
  choice(averaging_, "averaging", {QStringLiteral("count"), QStringLiteral("exponential")});
  count_->setValue(integer("count", 1, static_cast<int>(Spectrum::kMaxCount), 8));
  bool ok = false;
  const double alpha = value("alpha").toDouble(&ok);
  alpha_->setValue(ok && alpha >= 0.01 && alpha <= 1.0 ? alpha : 0.25);
  mains_->setCurrentIndex(integer("mainsHz", 50, 60, 50) == 60 ? 1 : 0);
  harmonics_->setValue(integer("harmonics", 1, kMaxHarmonics, kDefaultHarmonics));
  // The handler that normally swaps these two is blocked along with averaging_, so it is done by
  // hand.
  count_->setVisible(averaging_->currentIndex() == 0);
  alpha_->setVisible(averaging_->currentIndex() == 1);
  for (QToolButton* button : channelButtons_) {
    // The blockers above do not cover the channel buttons; unblocked, each change would edit
    // wanted_ and refresh the view.
    const QSignalBlocker block(button);
    button->setChecked(wanted_.contains(button->text()));
  }
  // Must follow the buttons, whose checked state it reads, and come before AskFeed, whose Refresh
  // fills the new graphs.
  RebuildTraces();
  AskFeed();
}

void ScopeSpectrumView::showEvent(QShowEvent* event) {
  // Tied to visibility, with hideEvent as the counterpart, so the feed is told that spectra are
  // wanted only while the view can be seen. The two can alternate many times in the life of the
  // view.
  feed_.SpectrumOn(true);
  QWidget::showEvent(event);
}

void ScopeSpectrumView::hideEvent(QHideEvent* event) {
  feed_.SpectrumOn(false);
  QWidget::hideEvent(event);
}
