// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Amplitude spectral density of one channel by Welch's method, for the Scope's spectrum.
//
// Segments of N samples (N a power of two, 1024..65536) overlap by half; each is multiplied by a
// Hann window, transformed (FFTW, single precision) and turned into a one-sided power spectral
// density
//     PSD_k = c_k |X_k|^2 / (fs S2),   S2 = sum w_n^2,   c_k = 2 except 1 at DC and Nyquist,
// so white noise of variance sigma^2 reads sigma / sqrt(fs/2) V/sqrt(Hz) in every bin. The
// segments' PSDs are averaged (mean of the last K, or exponential with factor alpha) and asd()
// gives sqrt of that average in V/sqrt(Hz).
//
// Sines: the window spreads a sine over several bins, so one bin's ASD is not its amplitude.
// The window's equivalent noise bandwidth ENBW = fs S2 / S1^2 (S1 = sum w_n; 1.5 bins for Hann)
// is what links them: a sine of A V rms centred on bin k reads ASD_k sqrt(ENBW) = A. Between
// bins that single figure falls by up to 1.42 dB (15 %), so the readouts below give
//     A = sqrt( sum over j = k-3..k+3 of ASD_j^2 df ),   df = fs / N,
// the power in the window's main lobe around the peak bin k, which equals ASD_k sqrt(ENBW) at
// a bin centre and stays within 0.1 % of A anywhere between bins. Noise in those seven bins
// adds to it (7 df of noise bandwidth), which matters only for sines near the noise floor.
//
// Feeding: feed() takes samples as they come, in runs of any length; segments cross run
// boundaries, so the result does not depend on how the stream was cut. One object per channel:
// the stride lets it read its channel straight out of an interleaved frame of volts.
//
// Threads: an object is used by one thread at a time (the GUI thread, or a worker that hands
// copies of asd() to the GUI). Objects on different threads are independent; the FFTW plans
// they share are made once per size under a lock and only executed afterwards, which FFTW
// allows from any thread. (Other FFTW planning in the program would have to share that lock.)
class Spectrum {
 public:
  enum class Averaging { Count, Exponential };

  struct Settings {
    double sampleRate = 34375.0;  // scans per second of the channel
    std::size_t size = 4096;      // N, samples per segment: a power of two, 1024..65536
    Averaging averaging = Averaging::Count;
    std::size_t count = 8;        // K for Averaging::Count: 1..kMaxCount
    double alpha = 0.25;          // weight of the newest segment for Exponential: (0, 1]
  };

  static constexpr std::size_t kMinSize = 1024;
  static constexpr std::size_t kMaxSize = 65536;
  // The ring holds K spectra: 100 at 65536 is 13 MB a channel. Longer averages: Exponential.
  static constexpr std::size_t kMaxCount = 100;
  // Bins either side of the peak whose power makes up a sine's amplitude (the Hann main lobe
  // spans 2 bins each side; one more takes in the nearest side lobe for a sine between bins).
  static constexpr std::size_t kLobeBins = 3;

  // Empty when the settings are usable, otherwise why not (one sentence, for the user).
  static std::string check(const Settings& settings);

  // Throws std::invalid_argument with check()'s text for unusable settings.
  explicit Spectrum(const Settings& settings);
  // Movable (a vector of them, one per channel); a moved-from object may only be destroyed or
  // assigned to.
  Spectrum(Spectrum&&) noexcept = default;
  Spectrum& operator=(Spectrum&&) noexcept = default;

  const Settings& settings() const { return settings_; }

  // Appends `count` samples (volts) read at samples[0], samples[stride], ... Non-finite
  // samples make their segments be dropped (counted by droppedSegments()), so one bad value
  // does not poison the average for good.
  void feed(const double* samples, std::size_t count, std::size_t stride = 1);

  // Forgets the samples and the average (after a change of channel, range or rate).
  void reset();

  // Segments averaged since the last reset (for Count, the average holds the last min(K, n)).
  std::size_t segments() const { return segments_; }
  std::size_t droppedSegments() const { return dropped_; }
  bool ready() const { return segments_ > 0; }

  std::size_t bins() const { return settings_.size / 2 + 1; }
  double binWidth() const { return settings_.sampleRate / static_cast<double>(settings_.size); }
  double frequency(std::size_t bin) const { return binWidth() * static_cast<double>(bin); }
  // Equivalent noise bandwidth of the window, in Hz (1.5 binWidth() for Hann).
  double enbw() const { return enbw_; }

  // The averaged ASD, V/sqrt(Hz), bins() values from DC to Nyquist; all zero before ready().
  // Fills `out` so that a caller refreshing 10 times a second reuses its buffer.
  void asd(std::vector<float>& out) const;
  std::vector<float> asd() const;

  // 20 log10(v / 1 V); v <= 0 gives kDbFloor.
  static constexpr float kDbFloor = -400.0F;
  static float toDbV(float volts);

  struct Tone {
    double frequency = 0.0;  // Hz
    double amplitude = 0.0;  // V rms of a sine, from the main lobe's power (see above)
    // False when the bin found lies on the flank of a stronger line just outside the place
    // searched (mains at 150 Hz beside a tone at 168 Hz with 8 Hz bins): the amplitude is then
    // that line's lobe, not a tone of its own, and only a larger N can tell them apart.
    bool resolved = true;
  };

  // The highest bin above DC and its lobe (bins 1..N/2, from 2 when bin 1 is on the lobe of an
  // offset), its frequency refined by a parabola through the log ASD of it and its
  // neighbours. Empty before ready().
  std::optional<Tone> peak() const;

  // Mains (fundamental 50 or 60 Hz) and its harmonics 1..harmonics: each one's amplitude,
  // taken at the highest bin within 2 % of h x fundamental (the bin nearest it when bins are
  // wider), so a mains frequency a little off its nominal value is still found. Harmonics whose lobe
  // would reach past Nyquist are left out; empty before ready().
  std::vector<Tone> mains(double fundamental, std::size_t harmonics) const;

 private:
  void transformSegment();
  double averageScale() const;           // from average_ to the averaged PSD
  double power(std::size_t bin) const;  // averaged PSD
  std::size_t highestBin(std::size_t from, std::size_t to) const;
  Tone toneAt(std::size_t bin) const;
  double medianPower() const;  // of all bins: the spectrum's floor

  Settings settings_;
  struct FftwFree {
    void operator()(float* p) const;
  };

  void* plan_ = nullptr;  // fftwf_plan, owned by the shared cache
  // fftwf_malloc'd, so aligned as the shared plan expects: N samples, and N/2+1 complex bins.
  std::unique_ptr<float[], FftwFree> input_;
  std::unique_ptr<float[], FftwFree> output_;
  std::vector<float> window_;
  std::vector<float> pending_;   // samples of the segment being filled
  std::size_t filled_ = 0;
  std::vector<float> scale_;     // c_k / (fs S2) per bin
  std::vector<double> average_;  // averaged PSD (Exponential) or sum of the ring (Count)
  std::vector<float> ring_;      // Count: the last K segments' PSDs, K x bins()
  std::size_t ringNext_ = 0;
  std::size_t segments_ = 0;
  std::size_t dropped_ = 0;
  double enbw_ = 0.0;
};
