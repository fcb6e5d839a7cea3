// SPDX-License-Identifier: GPL-3.0-or-later
#include "DisplayFilters.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

using Complex = std::complex<double>;

std::string Hz(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g Hz", value);
  return text;
}

std::string Nyquist(double scanRate) {
  char text[64];
  std::snprintf(text, sizeof text, "Nyquist (%g Hz at %g scans/s)", scanRate / 2, scanRate);
  return text;
}

// The biquad with zeros at DC and Nyquist (one each) and the digital poles q1, q2 (a
// conjugate pair or two real poles), scaled to unit gain at `centre` radians per sample.
DisplayFilters::Biquad BandSection(Complex q1, Complex q2, double centre) {
  DisplayFilters::Biquad s;
  s.a1 = -(q1 + q2).real();
  s.a2 = (q1 * q2).real();
  const Complex z1 = std::polar(1.0, -centre);
  const Complex z2 = z1 * z1;
  const double gain = std::abs((1.0 - z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
  s.b0 = 1.0 / gain;
  s.b1 = 0.0;
  s.b2 = -1.0 / gain;
  return s;
}

// While it lives, subnormal results and inputs count as zero on this thread. A channel that
// goes quiet (exactly 0, as a replayed file's can) lets every section's state decay through
// the subnormal range, where each operation costs tens of times a normal one: measured, a frame
// went from 0.18 ms to 8 ms for as long as the quiet lasted. Normal numbers are untouched, so
// results do not depend on it otherwise. The caller's mode is put back on leaving.
class FlushSubnormals {
 public:
#if defined(__SSE2__)
  FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushSubnormals() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

}  // namespace

bool DisplayFilters::DesignNotch(double scanRate, const NotchSettings& notch, std::vector<Biquad>& out,
                                 std::string& why) {
  if (!(std::isfinite(scanRate) && scanRate > 0)) {
    why = "scan rate must be above 0 scans/s";
    return false;
  }
  if (notch.MainsHz != 50.0 && notch.MainsHz != 60.0) {
    why = "notch: mains must be 50 Hz or 60 Hz, not " + Hz(notch.MainsHz);
    return false;
  }
  if (notch.Harmonics < 1 || notch.Harmonics > kMaxHarmonics) {
    why = "notch: harmonics must be 1 to " + std::to_string(kMaxHarmonics) + ", not " +
          std::to_string(notch.Harmonics);
    return false;
  }
  const double top = notch.MainsHz * notch.Harmonics;
  if (top >= scanRate / 2) {
    why = "notch: harmonic " + std::to_string(notch.Harmonics) + " (" + Hz(top) + ") is not below " +
          Nyquist(scanRate);
    return false;
  }
  out.clear();
  for (int k = 1; k <= notch.Harmonics; ++k) {
    // Zeros on the unit circle at f0; poles at the radius that makes the -3 dB width f0 / Q
    // at any rate (the width is set in the digital domain, so no warping to undo).
    const double f0 = notch.MainsHz * k;
    const double w0 = 2 * std::numbers::pi * f0 / scanRate;
    const double t = std::tan(std::numbers::pi * (f0 / kNotchQ) / scanRate);
    const double a2 = (1 - t) / (1 + t);
    const double c = std::cos(w0);
    Biquad s;
    s.a1 = -(1 + a2) * c;
    s.a2 = a2;
    s.b0 = (1 + a2) / 2;
    s.b1 = -(1 + a2) * c;
    s.b2 = (1 + a2) / 2;
    out.push_back(s);
  }
  return true;
}

bool DisplayFilters::DesignBandPass(double scanRate, const BandPassSettings& bandPass, std::vector<Biquad>& out,
                                    std::string& why) {
  if (!(std::isfinite(scanRate) && scanRate > 0)) {
    why = "scan rate must be above 0 scans/s";
    return false;
  }
  const int order = bandPass.Order;
  if (order < kMinOrder || order > kMaxOrder || order % 2 != 0) {
    why = "band-pass: order must be 2, 4, 6 or 8, not " + std::to_string(order);
    return false;
  }
  const double low = bandPass.LowHz;
  const double high = bandPass.HighHz;
  if (!(std::isfinite(low) && low > 0)) {
    why = "band-pass: low edge must be above 0 Hz, not " + Hz(low);
    return false;
  }
  if (!(std::isfinite(high) && high < scanRate / 2)) {
    why = "band-pass: high edge " + Hz(high) + " is not below " + Nyquist(scanRate);
    return false;
  }
  if (!(low < high)) {
    why = "band-pass: low edge " + Hz(low) + " must be below high edge " + Hz(high);
    return false;
  }
  // Analog edges prewarped so that the bilinear transform puts -3 dB back at the given edges.
  const double k = 2 * scanRate;
  const double wl = k * std::tan(std::numbers::pi * low / scanRate);
  const double wh = k * std::tan(std::numbers::pi * high / scanRate);
  const double bw = wh - wl;
  const double w0sq = wl * wh;
  const double centre = 2 * std::atan(std::sqrt(w0sq) / k);
  const auto digital = [k](Complex s) { return (k + s) / (k - s); };

  // Prototype of order M = N/2; each of its poles p becomes the two roots of
  // s^2 - p B s + w0^2 = 0. Poles of the upper half and the real one (M odd) give all sections
  // through their conjugates.
  out.clear();
  const int m = order / 2;
  for (int i = 0; i < (m + 1) / 2; ++i) {
    const Complex p = std::polar(1.0, std::numbers::pi / 2 + std::numbers::pi * (2 * i + 1) / (2 * m));
    const Complex root = std::sqrt(p * p * bw * bw - 4 * w0sq);
    const Complex s1 = (p * bw + root) / 2.0;
    const Complex s2 = (p * bw - root) / 2.0;
    if (2 * i + 1 == m) {  // the real prototype pole: its two roots are one section
      out.push_back(BandSection(digital(s1), digital(s2), centre));
    } else {
      out.push_back(BandSection(digital(s1), std::conj(digital(s1)), centre));
      out.push_back(BandSection(digital(s2), std::conj(digital(s2)), centre));
    }
  }
  return true;
}

bool DisplayFilters::Configure(double scanRate, int channels, const Settings& settings, std::string& why) {
  if (!(std::isfinite(scanRate) && scanRate > 0)) {
    why = "scan rate must be above 0 scans/s";
    return false;
  }
  if (channels < 1 || channels > kMaxChannels) {
    why = "channels must be 1 to " + std::to_string(kMaxChannels) + ", not " + std::to_string(channels);
    return false;
  }
  std::vector<Biquad> sections;
  std::vector<Biquad> part;
  if (settings.Notch.On) {
    if (!DesignNotch(scanRate, settings.Notch, part, why)) return false;
    sections.insert(sections.end(), part.begin(), part.end());
  }
  if (settings.BandPass.On) {
    if (!DesignBandPass(scanRate, settings.BandPass, part, why)) return false;
    sections.insert(sections.end(), part.begin(), part.end());
  }
  settings_ = settings;
  channels_ = channels;
  sections_ = std::move(sections);
  state_.assign(sections_.size() * static_cast<size_t>(channels_), {0.0, 0.0});
  return true;
}

void DisplayFilters::Reset() { state_.assign(state_.size(), {0.0, 0.0}); }

template <typename T>
void DisplayFilters::Run(T* volts, int64_t scans) {
  if (sections_.empty() || volts == nullptr || scans <= 0) return;
  const auto n = static_cast<size_t>(scans);
  const auto stride = static_cast<size_t>(channels_);
  if (column_.size() < n) column_.resize(n);
  const FlushSubnormals flush;
  double* x = column_.data();
  for (size_t c = 0; c < stride; ++c) {
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(volts[i * stride + c]);
    // A section at a time over the whole column: its coefficients and state stay in registers.
    std::array<double, 2>* state = &state_[c * sections_.size()];
    bool finite = true;
    for (size_t s = 0; s < sections_.size(); ++s) {
      const Biquad q = sections_[s];
      double z1 = state[s][0];
      double z2 = state[s][1];
      for (size_t i = 0; i < n; ++i) {
        const double in = x[i];
        const double y = q.b0 * in + z1;
        z1 = q.b1 * in - q.a1 * y + z2;
        z2 = q.b2 * in - q.a2 * y;
        x[i] = y;
      }
      state[s] = {z1, z2};
      finite = finite && std::isfinite(z1) && std::isfinite(z2);
    }
    // A NaN or infinity in the input would stay in the state for good: the frame that holds it
    // shows it, the next starts afresh.
    if (!finite) {
      for (size_t s = 0; s < sections_.size(); ++s) state[s] = {0.0, 0.0};
    }
    for (size_t i = 0; i < n; ++i) volts[i * stride + c] = static_cast<T>(x[i]);
  }
}

void DisplayFilters::Process(double* volts, int64_t scans) { Run(volts, scans); }
void DisplayFilters::Process(float* volts, int64_t scans) { Run(volts, scans); }
