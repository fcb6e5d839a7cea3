// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeFilterBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>

#include "ScopeFeed.h"

namespace {

// Builds the row of controls for the notch and the band-pass and turns a change of any of them
// into a request to the feed. The changed control runs Apply, which gathers the whole row through
// Asked and hands it over; the answer either fills the red label or clears it and emits
// FiltersChanged. Show goes the other way, from settings to controls, with signals blocked so that
// filling the row asks nothing. The constructor fills it from the feed's own filters, LoadSettings
// from stored values it has checked, followed by one Apply.
const QString kGroup = QStringLiteral("scope/filters/");
// Edges from a slow drift up to a fast replay's Nyquist; the feed refuses what the run cannot
// take, with why, rather than the spin box quietly clamping it.
constexpr double kMinEdgeHz = 0.01;
constexpr double kMaxEdgeHz = 100000.0;

QDoubleSpinBox* EdgeSpin(const QString& name, const QString& tip, QWidget* parent) {
  auto* spin = new QDoubleSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(kMinEdgeHz, kMaxEdgeHz);
  // Two decimals are the fewest that can hold kMinEdgeHz, 0.01; a finer lowest edge would need
  // more of them here.
  spin->setDecimals(2);
  spin->setSuffix(QStringLiteral(" Hz"));
  // The step follows the value, one power of ten below it: at 1500 Hz an arrow moves 100, at 15 Hz
  // it moves 1. No single fixed step would suit the whole range.
  spin->setStepType(QAbstractSpinBox::AdaptiveDecimalStepType);
  spin->setKeyboardTracking(false);  // typing "1000" asks once, not for 1, 10, 100 and 1000
  spin->setToolTip(tip);
  return spin;
}

}  // namespace

ScopeFilterBar::ScopeFilterBar(ScopeFeed& feed, QWidget* parent) : QWidget(parent), feed_(feed) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(4);

  notchOn_ = new QCheckBox(tr("Notch"), this);
  notchOn_->setObjectName(QStringLiteral("notchOn"));
  notchOn_->setToolTip(tr("Takes mains and its harmonics out of what the Scope shows"));
  row->addWidget(notchOn_);
  notchMains_ = new QComboBox(this);
  notchMains_->setObjectName(QStringLiteral("notchMains"));
  // Asked reads the number kept as item data, not the text. Show relies on the order: index 0 is
  // 50 Hz, index 1 is 60 Hz.
  notchMains_->addItem(QStringLiteral("50 Hz"), 50.0);
  notchMains_->addItem(QStringLiteral("60 Hz"), 60.0);
  row->addWidget(notchMains_);
  row->addWidget(new QLabel(tr("harmonics"), this));
  notchHarmonics_ = new QSpinBox(this);
  notchHarmonics_->setObjectName(QStringLiteral("notchHarmonics"));
  notchHarmonics_->setRange(1, DisplayFilters::kMaxHarmonics);
  notchHarmonics_->setToolTip(tr("Notches at mains and its harmonics up to this one"));
  notchHarmonics_->setKeyboardTracking(false);
  row->addWidget(notchHarmonics_);
  row->addSpacing(14);

  bandPassOn_ = new QCheckBox(tr("Band-pass"), this);
  bandPassOn_->setObjectName(QStringLiteral("bandPassOn"));
  bandPassOn_->setToolTip(tr("Butterworth band-pass on what the Scope shows; edges at -3 dB"));
  row->addWidget(bandPassOn_);
  bandPassOrder_ = new QComboBox(this);
  bandPassOrder_->setObjectName(QStringLiteral("bandPassOrder"));
  // Goes up in twos from kMinOrder, so the orders in between are not offered. The order is the
  // item's data, which leaves the text free to be translated.
  for (int order = DisplayFilters::kMinOrder; order <= DisplayFilters::kMaxOrder; order += 2)
    bandPassOrder_->addItem(tr("order %1").arg(order), order);
  row->addWidget(bandPassOrder_);
  bandPassLow_ = EdgeSpin(QStringLiteral("bandPassLow"), tr("Low edge"), this);
  row->addWidget(bandPassLow_);
  row->addWidget(new QLabel(tr("to"), this));
  bandPassHigh_ = EdgeSpin(QStringLiteral("bandPassHigh"), tr("High edge, below half the scan rate"), this);
  row->addWidget(bandPassHigh_);
  row->addSpacing(10);

  refused_ = new QLabel(this);
  refused_->setObjectName(QStringLiteral("filtersRefused"));
  refused_->setStyleSheet(QStringLiteral("color: #c00000;"));
  refused_->setWordWrap(true);  // a long reason takes a second line rather than being cut
  row->addWidget(refused_, 1);

  Show(feed_.Filters());  // a new bar shows what the feed does

  // Connected last: the first addItem of a combo box already emits currentIndexChanged, and Apply
  // reads all seven controls, some of which would not exist yet.
  connect(notchOn_, &QCheckBox::toggled, this, &ScopeFilterBar::Apply);
  connect(notchMains_, &QComboBox::currentIndexChanged, this, &ScopeFilterBar::Apply);
  connect(notchHarmonics_, &QSpinBox::valueChanged, this, &ScopeFilterBar::Apply);
  connect(bandPassOn_, &QCheckBox::toggled, this, &ScopeFilterBar::Apply);
  connect(bandPassOrder_, &QComboBox::currentIndexChanged, this, &ScopeFilterBar::Apply);
  connect(bandPassLow_, &QDoubleSpinBox::valueChanged, this, &ScopeFilterBar::Apply);
  connect(bandPassHigh_, &QDoubleSpinBox::valueChanged, this, &ScopeFilterBar::Apply);
}

// Reads a filter's values even while its box is unchecked, so they are kept and saved for when it
// is switched on again.
DisplayFilters::Settings ScopeFilterBar::Asked() const {
  DisplayFilters::Settings s;
  s.Notch.On = notchOn_->isChecked();
  s.Notch.MainsHz = notchMains_->currentData().toDouble();
  s.Notch.Harmonics = notchHarmonics_->value();
  s.BandPass.On = bandPassOn_->isChecked();
  s.BandPass.Order = bandPassOrder_->currentData().toInt();
  s.BandPass.LowHz = bandPassLow_->value();
  s.BandPass.HighHz = bandPassHigh_->value();
  return s;
}

QString ScopeFilterBar::Refusal() const { return refused_->text(); }

// Puts settings in the controls without asking the feed for each one.
void ScopeFilterBar::Show(const DisplayFilters::Settings& s) {
  // Without the blockers each line below would run Apply on a half-filled row: going from 1-40 Hz
  // to 50-200 Hz would ask for 50-40 on the way.
  const QSignalBlocker b1(notchOn_), b2(notchMains_), b3(notchHarmonics_), b4(bandPassOn_), b5(bandPassOrder_),
      b6(bandPassLow_), b7(bandPassHigh_);
  notchOn_->setChecked(s.Notch.On);
  notchMains_->setCurrentIndex(s.Notch.MainsHz == 60.0 ? 1 : 0);
  notchHarmonics_->setValue(s.Notch.Harmonics);
  bandPassOn_->setChecked(s.BandPass.On);
  const int order = bandPassOrder_->findData(s.BandPass.Order);
  // An order that is not offered falls back to 4. Index -1 would leave the box empty, and Asked
  // would then read an order of 0.
  bandPassOrder_->setCurrentIndex(order >= 0 ? order : bandPassOrder_->findData(4));
  bandPassLow_->setValue(s.BandPass.LowHz);
  bandPassHigh_->setValue(s.BandPass.HighHz);
}

void ScopeFilterBar::Apply() {
  std::string why;
  if (!feed_.SetFilters(Asked(), why)) {
    refused_->setText(QString::fromStdString(why));
    refused_->setToolTip(refused_->text());
    return;
  }
  refused_->clear();
  refused_->setToolTip(QString());
  // Sends the feed's own state rather than the check boxes', after each request it takes, even
  // when on or off has not changed.
  emit FiltersChanged(feed_.FiltersOn());
}

// Saves what the controls say, so settings the feed refused are stored as well and asked for again
// by LoadSettings.
void ScopeFilterBar::SaveSettings(QSettings& settings) const {
  const DisplayFilters::Settings s = Asked();
  settings.setValue(kGroup + QStringLiteral("notch"), s.Notch.On);
  settings.setValue(kGroup + QStringLiteral("mainsHz"), static_cast<int>(s.Notch.MainsHz));
  settings.setValue(kGroup + QStringLiteral("harmonics"), s.Notch.Harmonics);
  settings.setValue(kGroup + QStringLiteral("bandPass"), s.BandPass.On);
  settings.setValue(kGroup + QStringLiteral("order"), s.BandPass.Order);
  settings.setValue(kGroup + QStringLiteral("lowHz"), s.BandPass.LowHz);
  settings.setValue(kGroup + QStringLiteral("highHz"), s.BandPass.HighHz);
}

void ScopeFilterBar::LoadSettings(const QSettings& settings) {
  const DisplayFilters::Settings defaults;
  const auto value = [&](const char* key) { return settings.value(kGroup + QLatin1String(key)); };
  // A key's number when it is one within [low, high], otherwise `fallback`.
  const auto number = [&](const char* key, double low, double high, double fallback) {
    // A missing key or text that is no number leaves ok false, and a stored NaN fails the
    // comparison, so each of them gives the fallback.
    bool ok = false;
    const double v = value(key).toDouble(&ok);
    return ok && v >= low && v <= high ? v : fallback;
  };
  DisplayFilters::Settings s;
  s.Notch.On = value("notch").toBool();
  // A stored 55 passes the range check but still becomes 50; only 60 selects 60.
  s.Notch.MainsHz = number("mainsHz", 50, 60, 50) == 60 ? 60.0 : 50.0;
  s.Notch.Harmonics = static_cast<int>(number("harmonics", 1, DisplayFilters::kMaxHarmonics, defaults.Notch.Harmonics));
  s.BandPass.On = value("bandPass").toBool();
  const int order = static_cast<int>(number("order", 0, DisplayFilters::kMaxOrder, defaults.BandPass.Order));
  // The range check alone would let through an order between the offered ones; the lookup replaces
  // it with the default.
  s.BandPass.Order = bandPassOrder_->findData(order) >= 0 ? order : defaults.BandPass.Order;
  s.BandPass.LowHz = number("lowHz", kMinEdgeHz, kMaxEdgeHz, defaults.BandPass.LowHz);
  s.BandPass.HighHz = number("highHz", kMinEdgeHz, kMaxEdgeHz, defaults.BandPass.HighHz);
  // Show is silent, so Apply has to follow: it makes one request with the complete set, and the
  // feed then answers for what the controls display.
  Show(s);
  Apply();
}
