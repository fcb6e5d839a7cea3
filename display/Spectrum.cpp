// SPDX-License-Identifier: GPL-3.0-or-later
#include "Spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace {

// One plan per size for the whole process, made on first use and kept: at most 7 sizes exist.
// They live in a plain array, which static destruction leaves alone, so a spectrum still in use
// on another thread while the program exits never meets a destroyed plan.
// FFTW's planner is not thread-safe, so making a plan is serialised; executing one with the
// new-array interface is safe from any thread. FFTW_ESTIMATE because the plan is made when the
// user picks a size, on the GUI thread: FFTW_MEASURE times candidate transforms first (0.2 s of
// CPU at 4096, 0.8 s at 65536 here) and may pick a different plan each run, for transforms about
// 20 % faster, a saving of a hundredth of a percent of a core (docs/scope-spectrum.md).
fftwf_plan planFor(std::size_t n) {
  static std::mutex mutex;
  static std::array<fftwf_plan, 7> plans{};  // N = 1024 << index
  const auto index = static_cast<std::size_t>(std::countr_zero(n / Spectrum::kMinSize));
  std::lock_guard lock(mutex);
  if (plans.at(index) != nullptr) {
    return plans[index];
  }
  // The plan is made on scratch arrays with fftwf_malloc's alignment, which every object's own
  // arrays share, as the new-array interface requires.
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  if (plan == nullptr) {
    throw std::runtime_error("FFTW could not plan a transform of " + std::to_string(n) +
                             " samples");
  }
  plans[index] = plan;
  return plan;
}

}  // namespace

std::string Spectrum::check(const Settings& s) {
  if (!(std::isfinite(s.sampleRate) && s.sampleRate > 0.0)) {
    return "The sample rate must be a positive number of scans per second.";
  }
  if (s.size < kMinSize || s.size > kMaxSize || (s.size & (s.size - 1)) != 0) {
    return "The spectrum size must be a power of two from " + std::to_string(kMinSize) + " to " +
           std::to_string(kMaxSize) + " samples, not " + std::to_string(s.size) + ".";
  }
  if (s.averaging == Averaging::Count && (s.count < 1 || s.count > kMaxCount)) {
    return "The number of spectra to average must be from 1 to " + std::to_string(kMaxCount) +
           ", not " + std::to_string(s.count) + ".";
  }
  if (s.averaging == Averaging::Exponential && !(s.alpha > 0.0 && s.alpha <= 1.0)) {
    return "The averaging factor must be above 0 and at most 1.";
  }
  return {};
}

Spectrum::Spectrum(const Settings& settings) : settings_(settings) {
  if (std::string why = check(settings); !why.empty()) {
    throw std::invalid_argument(why);
  }
  const std::size_t n = settings_.size;
  plan_ = planFor(n);
  input_.reset(fftwf_alloc_real(n));
  output_.reset(fftwf_alloc_real(2 * (n / 2 + 1)));
  if (!input_ || !output_) {
    throw std::bad_alloc();
  }

  // Periodic Hann (the DFT-even form), whose overlap at half a segment sums to a constant.
  window_.resize(n);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(n));
    window_[i] = static_cast<float>(w);
    s1 += w;
    s2 += w * w;
  }
  enbw_ = settings_.sampleRate * s2 / (s1 * s1);

  scale_.assign(bins(), static_cast<float>(2.0 / (settings_.sampleRate * s2)));
  scale_.front() = static_cast<float>(1.0 / (settings_.sampleRate * s2));
  scale_.back() = scale_.front();

  pending_.resize(n);
  average_.assign(bins(), 0.0);
  if (settings_.averaging == Averaging::Count) {
    ring_.assign(settings_.count * bins(), 0.0F);
  }
}

void Spectrum::FftwFree::operator()(float* p) const {
  fftwf_free(p);
}

void Spectrum::reset() {
  filled_ = 0;
  std::fill(average_.begin(), average_.end(), 0.0);
  std::fill(ring_.begin(), ring_.end(), 0.0F);
  ringNext_ = 0;
  segments_ = 0;
  dropped_ = 0;
}

void Spectrum::feed(const double* samples, std::size_t count, std::size_t stride) {
  const std::size_t n = settings_.size;
  while (count > 0) {
    const std::size_t take = std::min(count, n - filled_);
    float* to = pending_.data() + filled_;
    for (std::size_t i = 0; i < take; ++i) {
      to[i] = static_cast<float>(samples[i * stride]);
    }
    samples += take * stride;
    count -= take;
    filled_ += take;
    if (filled_ == n) {
      transformSegment();
      // Half overlap: the second half starts the next segment.
      std::memcpy(pending_.data(), pending_.data() + n / 2, n / 2 * sizeof(float));
      filled_ = n / 2;
    }
  }
}

void Spectrum::transformSegment() {
  const std::size_t n = settings_.size;
  float* in = input_.get();
  for (std::size_t i = 0; i < n; ++i) {
    in[i] = pending_[i] * window_[i];
  }
  auto* out = reinterpret_cast<fftwf_complex*>(output_.get());
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in, out);

  // The segment's PSD, into the input buffer, which is free again now (bins() <= N).
  const std::size_t b = bins();
  float* psd = in;
  float total = 0.0F;
  for (std::size_t k = 0; k < b; ++k) {
    psd[k] = (out[k][0] * out[k][0] + out[k][1] * out[k][1]) * scale_[k];
    total += psd[k];
  }
  if (!std::isfinite(total)) {
    ++dropped_;
    return;
  }

  if (settings_.averaging == Averaging::Exponential) {
    const double alpha = segments_ == 0 ? 1.0 : settings_.alpha;
    for (std::size_t k = 0; k < b; ++k) {
      average_[k] += alpha * (static_cast<double>(psd[k]) - average_[k]);
    }
  } else {
    // Running sum of the ring: the slot's old spectrum leaves, the new one enters. Once the
    // ring has come round, the sum is rebuilt from it, so rounding never accumulates.
    float* slot = ring_.data() + ringNext_ * b;
    for (std::size_t k = 0; k < b; ++k) {
      average_[k] += static_cast<double>(psd[k]) - static_cast<double>(slot[k]);
      slot[k] = psd[k];
    }
    ringNext_ = (ringNext_ + 1) % settings_.count;
    if (ringNext_ == 0) {
      std::fill(average_.begin(), average_.end(), 0.0);
      for (std::size_t i = 0; i < settings_.count; ++i) {
        const float* r = ring_.data() + i * b;
        for (std::size_t k = 0; k < b; ++k) {
          average_[k] += r[k];
        }
      }
    }
  }
  ++segments_;
}

double Spectrum::averageScale() const {
  if (settings_.averaging == Averaging::Exponential) {
    return 1.0;
  }
  const std::size_t held = std::min(segments_, settings_.count);
  return held == 0 ? 0.0 : 1.0 / static_cast<double>(held);
}

double Spectrum::power(std::size_t bin) const {
  return std::max(0.0, average_[bin] * averageScale());
}

std::size_t Spectrum::highestBin(std::size_t from, std::size_t to) const {
  // The average's scale is the same for every bin, so the raw sums order the bins alike.
  std::size_t best = from;
  for (std::size_t k = from + 1; k <= to; ++k) {
    if (average_[k] > average_[best]) {
      best = k;
    }
  }
  return best;
}

void Spectrum::asd(std::vector<float>& out) const {
  const double scale = averageScale();
  out.resize(bins());
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<float>(std::sqrt(std::max(0.0, average_[k] * scale)));
  }
}

std::vector<float> Spectrum::asd() const {
  std::vector<float> out;
  asd(out);
  return out;
}

float Spectrum::toDbV(float volts) {
  return volts > 0.0F ? 20.0F * std::log10(volts) : kDbFloor;
}

Spectrum::Tone Spectrum::toneAt(std::size_t bin) const {
  Tone tone;
  const std::size_t last = bins() - 1;
  const std::size_t from = bin > kLobeBins ? bin - kLobeBins : 0;
  const std::size_t to = std::min(last, bin + kLobeBins);
  double sum = 0.0;
  for (std::size_t k = from; k <= to; ++k) {
    sum += power(k);
  }
  tone.amplitude = std::sqrt(sum * binWidth());

  double offset = 0.0;
  if (bin > 0 && bin < last) {
    // Parabola through the log ASD (log power / 2) of the bin and its neighbours.
    const double floor = 1e-300;
    const double a = std::log(std::max(power(bin - 1), floor));
    const double b = std::log(std::max(power(bin), floor));
    const double c = std::log(std::max(power(bin + 1), floor));
    const double denominator = a - 2.0 * b + c;
    if (denominator < 0.0) {
      offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
  }
  tone.frequency = (static_cast<double>(bin) + offset) * binWidth();
  return tone;
}

double Spectrum::medianPower() const {
  std::vector<double> all(bins());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = power(k);
  auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), middle, all.end());
  return *middle;
}

std::optional<Spectrum::Tone> Spectrum::peak() const {
  if (!ready()) {
    return std::nullopt;
  }
  // Bin 1 on the lobe of DC (it falls from bin 0) is an offset's, not a tone: a steady 2.5 V
  // read as a 2.5 V tone at the first bin. The Hann lobe of DC ends there.
  const std::size_t from = power(0) > power(1) ? 2 : 1;
  return toneAt(highestBin(from, bins() - 1));
}

std::vector<Spectrum::Tone> Spectrum::mains(double fundamental, std::size_t harmonics) const {
  std::vector<Tone> tones;
  if (!ready() || !(fundamental > 0.0)) {
    return tones;
  }
  const double df = binWidth();
  const std::size_t last = bins() - 1;
  double floor = -1.0;  // the median bin's power, once needed
  for (std::size_t h = 1; h <= harmonics; ++h) {
    const double f = fundamental * static_cast<double>(h);
    // The bins whose centres lie within 2 % of f, and always the one nearest f. No more: with
    // bins wider than that, a neighbour is another frequency altogether (with 33.6 Hz bins, the
    // one beside 150 Hz holds the demo board's 168 Hz line).
    const auto centre = static_cast<std::size_t>(std::llround(f / df));
    const std::size_t from =
        std::max<std::size_t>(1, std::min(centre, static_cast<std::size_t>(std::ceil(0.98 * f / df))));
    const std::size_t to = std::max(centre, static_cast<std::size_t>(std::floor(1.02 * f / df)));
    if (to + kLobeBins > last) {
      break;
    }
    const std::size_t bin = highestBin(from, to);
    Tone tone = toneAt(bin);
    // The amplitude sums the bins about `bin`: the highest of them outside the place searched,
    // a line well above the spectrum's floor, is another line whose lobe it would read (noise
    // and leakage bumps are not). DC is such a line too: an offset's lobe covers 50 Hz when
    // bins are 25 Hz or wider.
    std::size_t top = bin;
    for (std::size_t k = bin > kLobeBins ? bin - kLobeBins : 0; k <= std::min(last, bin + kLobeBins); ++k)
      if (power(k) > power(top)) top = k;
    if ((top < from || top > to) && power(top) >= 2.0 * power(bin)) {
      if (floor < 0.0) floor = medianPower();
      tone.resolved = !(power(top) >= 100.0 * floor);
    }
    tones.push_back(tone);
  }
  return tones;
}
