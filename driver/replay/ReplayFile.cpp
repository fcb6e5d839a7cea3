// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReplayFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kxreplay {

namespace {

constexpr uint64_t kRowsPerMark = 1024;

bool EndsWithCsv(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
  return end == ".csv";
}

// The manifest beside a recording: false with why when there is one that cannot be read as
// a JSON object; else true, `manifest` null when there is none. Only a regular file of a
// sensible size: a FIFO or a device by that name neither holds nor floods us.
bool ReadManifest(const std::string& path, nlohmann::json& manifest, std::string& why) {
  constexpr off_t kMaxManifestBytes = 1 << 20;
  manifest = nullptr;
  const std::string name = path + ".manifest.json";
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    why = "its manifest cannot be read (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "its manifest is not a file";
  } else if (st.st_size > kMaxManifestBytes) {
    why = "its manifest is larger than 1 MiB";
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n < 0) why = "its manifest cannot be read (" + std::string(std::strerror(errno)) + ")";
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  if (!why.empty()) return false;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    why = "its manifest does not read as a JSON object";
    return false;
  }
  manifest = std::move(j);
  return true;
}

// A manifest's value as a refusal names it: JSON, escaped to ASCII, cut short when long.
std::string Shown(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// A CSV's rate from its manifest: false with why when the manifest gives none that is a
// positive finite number (a string, null, true, -1 are not rates, and are not replaced by
// the board's).
bool ManifestRate(const nlohmann::json& manifest, double& rate, std::string& why) {
  if (!manifest.contains("scan_rate")) {
    why = "its manifest has no scan_rate";
    return false;
  }
  const nlohmann::json& value = manifest["scan_rate"];
  if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>())) {
    why = "its manifest's scan_rate is " + Shown(value) + ", not a number of scans per second above 0";
    return false;
  }
  rate = value.get<double>();
  return true;
}

// The fewest scans a frame of a file at `rate` may hold: no more frames a second than the
// board's own (34375 scans/s in frames of 1024, 33.6 a second: what the frame loop is built
// for, and 16 times that at the top speed), nor smaller than 1024 scans at a faster rate (as
// any such WAV plays without a manifest).
int32_t FewestScansPerFrame(double rate) {
  const double fewest = std::ceil(rate * kDefaultScansPerFrame / kBoardScanRate);
  return static_cast<int32_t>(std::clamp(fewest, 1.0, static_cast<double>(kDefaultScansPerFrame)));
}

// The frame size a manifest asks for, when it can be honoured at `rate`; none asked: 1024.
bool ManifestScansPerFrame(const nlohmann::json& manifest, double rate, int32_t& scansPerFrame, std::string& why) {
  if (!manifest.is_object() || !manifest.contains("scans_per_frame")) return true;
  const nlohmann::json& value = manifest["scans_per_frame"];
  const int32_t fewest = FewestScansPerFrame(rate);
  if (!value.is_number_integer() || value.get<int64_t>() < fewest || value.get<int64_t>() > kMaxScansPerFrame) {
    char text[160];
    std::snprintf(text, sizeof text, ": at %g scans/s a frame holds %d to %d scans", rate, fewest, kMaxScansPerFrame);
    why = "its manifest's scans_per_frame is " + Shown(value) + text;
    return false;
  }
  scansPerFrame = static_cast<int32_t>(value.get<int64_t>());
  return true;
}

// One CSV data row of `channels` numbers after its scan number; false when it is not that.
bool ParseRow(const std::string& line, int32_t channels, double* volts) {
  const char* p = line.data();
  const char* end = p + line.size();
  // The scan's number: the run's, which a recording that lost frames skips; the rows are
  // played one after the other whatever it says.
  uint64_t number = 0;
  auto r = std::from_chars(p, end, number);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  for (int32_t c = 0; c < channels; ++c) {
    if (p == end || *p != ',') return false;
    ++p;
    double v = 0;
    auto q = std::from_chars(p, end, v);
    if (q.ec != std::errc()) return false;
    volts[c] = v;
    p = q.ptr;
  }
  return p == end;
}

// A CSV row of this program is at most a few hundred bytes: a longer one is not a recording's,
// and is refused rather than read whole.
constexpr size_t kMaxRowBytes = 4096;

enum class Row { Whole, End, Cut, Bad };

// The next row, without its line end: Whole; End at the file's end; Cut when the file ends
// inside it (`line` holds what there is); Bad when it is too long or holds a NUL.
Row ReadRow(std::FILE* f, std::string& line) {
  char buffer[kMaxRowBytes + 2];
  if (!std::fgets(buffer, sizeof buffer, f)) return Row::End;
  const size_t n = std::strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') {
    const size_t end = n > 1 && buffer[n - 2] == '\r' ? n - 2 : n - 1;  // CRLF too
    line.assign(buffer, end);
    return Row::Whole;
  }
  if (std::feof(f) && n + 1 < sizeof buffer) {
    line.assign(buffer, n);  // a header alone may lack its line end too
    return Row::Cut;
  }
  return Row::Bad;
}

std::string BadRow(uint64_t row, int32_t channels) {
  return "row " + std::to_string(row) + " does not read as its scan number and " +
         (channels == 1 ? std::string("a number") : std::to_string(channels) + " numbers");
}

}  // namespace

struct ReplayFile::SndFile {
  SNDFILE* file = nullptr;
  uint64_t position = 0;
  ~SndFile() {
    if (file) sf_close(file);
  }
};

ReplayFile::ReplayFile() = default;
ReplayFile::~ReplayFile() {
  if (csv_) std::fclose(csv_);
}

bool ReplayFile::Open(const std::string& path, std::string& why) {
  path_ = path;
  // What the system says of the file first: missing, unreadable, a folder, empty.
  // Not blocking: a FIFO named like a recording must not hold the program before its window.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!statted || !S_ISREG(st.st_mode)) {
    why = "not a file";
    return false;
  }
  if (st.st_size == 0) {
    why = "the file is empty";
    return false;
  }
  // What the recording's manifest says of its frames and (for a CSV) its rate: a manifest that
  // is there is believed or refused, never quietly replaced by the board's numbers.
  nlohmann::json manifest;
  if (!ReadManifest(path, manifest, why)) return false;
  size_ = st.st_size;
  modified_ = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  if (EndsWithCsv(path)) {
    csvRate_ = kBoardScanRate;
    if (manifest.is_object() && !ManifestRate(manifest, csvRate_, why)) return false;
    return ManifestScansPerFrame(manifest, csvRate_, scansPerFrame_, why) && OpenCsv(why);
  }

  SF_INFO info{};
  auto snd = std::make_unique<SndFile>();
  snd->file = sf_open(path.c_str(), SFM_READ, &info);
  if (!snd->file) {
    why = std::string("not a recording that can be read (") + sf_strerror(nullptr) + ")";
    return false;
  }
  if (info.channels < 1 || info.channels > kMaxChannels) {
    why = std::to_string(info.channels) + " channels: at most " + std::to_string(kMaxChannels) + " can be replayed";
    return false;
  }
  if (info.samplerate <= 0) {
    why = "a scan rate of " + std::to_string(info.samplerate);
    return false;
  }
  if (info.frames <= 0) {
    why = "no samples";
    return false;
  }
  if (!ManifestScansPerFrame(manifest, info.samplerate, scansPerFrame_, why)) return false;
  channels_ = info.channels;
  rate_ = info.samplerate;
  scans_ = static_cast<uint64_t>(info.frames);
  snd_ = std::move(snd);
  return true;
}

bool ReplayFile::OpenCsv(std::string& why) {
  csv_ = std::fopen(path_.c_str(), "rbe");
  if (!csv_) {
    why = std::strerror(errno);
    return false;
  }
  // "scan,ch0,ch1,...": the columns in order.
  std::string header;
  ReadRow(csv_, header);
  // A spreadsheet saves UTF-8 with a byte-order mark first.
  if (header.rfind("\xEF\xBB\xBF", 0) == 0) header.erase(0, 3);
  int32_t channels = 0;
  std::string expected = "scan";
  while (expected.size() < header.size() && channels <= kMaxChannels) expected += ",ch" + std::to_string(channels++);
  if (header.rfind("scan,ch0", 0) != 0 || expected != header) {
    why = "not a recording: its first line is not \"scan,ch0,...\"";
    return false;
  }
  if (channels > kMaxChannels) {
    why = "more than " + std::to_string(kMaxChannels) + " channels: at most " + std::to_string(kMaxChannels) +
          " can be replayed";
    return false;
  }
  channels_ = channels;
  // The first row is read in full, so a file of no numbers is refused here (a bad row further
  // on ends its replay when it comes).
  const long start = std::ftell(csv_);
  std::string row;
  const Row first = ReadRow(csv_, row);
  std::vector<double> values(static_cast<size_t>(channels_));
  if (first == Row::End) {
    why = "no rows";
    return false;
  }
  if (first == Row::Cut) {
    why = "no rows: row 1 ends without its line end";
    return false;
  }
  if (first != Row::Whole || !ParseRow(row, channels_, values.data())) {
    why = BadRow(1, channels_);
    return false;
  }
  // Then the rows counted by their line ends, a block at a time, marking where every 1024th
  // begins; a last row without its line end is not a whole scan.
  if (start < 0 || std::fseek(csv_, start, SEEK_SET) != 0) {
    why = std::strerror(errno);
    return false;
  }
  uint64_t rows = 0;
  auto offset = static_cast<uint64_t>(start);
  rowOffsets_.push_back(offset);
  std::vector<char> block(1 << 16);
  size_t n = 0;
  while ((n = std::fread(block.data(), 1, block.size(), csv_)) > 0) {
    const char* end = block.data() + n;
    for (const char* p = block.data(); (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
      if (++rows % kRowsPerMark == 0) rowOffsets_.push_back(offset + static_cast<uint64_t>(p - block.data()) + 1);
    }
    offset += n;
  }
  scans_ = rows;
  rate_ = csvRate_;
  return true;
}

int64_t ReplayFile::Read(uint64_t first, int32_t scans, double* volts, std::string& why) {
  if (first >= scans_ || scans <= 0) return 0;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    why = std::string("it went (") + std::strerror(errno) + ")";
    return -1;
  }
  if (st.st_size != size_ || st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec != modified_) {
    why = st.st_size < size_ ? "it shrank while it was replayed" : "it changed while it was replayed";
    return -1;
  }
  const int32_t want = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(scans), scans_ - first));
  if (csv_) return ReadCsv(first, want, volts, why);
  if (snd_->position != first) {
    if (sf_seek(snd_->file, static_cast<sf_count_t>(first), SEEK_SET) < 0) {
      why = std::string("it cannot be read any more (") + sf_strerror(snd_->file) + ")";
      return -1;
    }
    snd_->position = first;
  }
  const sf_count_t got = sf_readf_double(snd_->file, volts, want);
  if (got != want) {
    why = "it ended at scan " + std::to_string(first + static_cast<uint64_t>(std::max<sf_count_t>(got, 0))) +
          " of the " + std::to_string(scans_) + " it had";
    snd_->position = UINT64_MAX;
    return -1;
  }
  snd_->position += static_cast<uint64_t>(got);
  return got;
}

int64_t ReplayFile::ReadCsv(uint64_t first, int32_t scans, double* volts, std::string& why) {
  if (first != csvNextScan_) {
    const uint64_t mark = first / kRowsPerMark;
    if (std::fseek(csv_, static_cast<long>(rowOffsets_[mark]), SEEK_SET) != 0) {
      why = std::string("it cannot be read any more (") + std::strerror(errno) + ")";
      return -1;
    }
    csvNextScan_ = mark * kRowsPerMark;
  }
  int64_t got = 0;
  while (got < scans) {
    const Row row = ReadRow(csv_, line_);
    if (row == Row::End || row == Row::Cut) {
      why = "it ended at scan " + std::to_string(csvNextScan_) + " of the " + std::to_string(scans_) + " it had";
      break;
    }
    const uint64_t scan = csvNextScan_++;
    if (row == Row::Whole && scan < first) continue;  // on from the mark to the scan sought
    if (row != Row::Whole ||
        !ParseRow(line_, channels_, volts + static_cast<size_t>(got) * static_cast<size_t>(channels_))) {
      why = BadRow(scan + 1, channels_);
      break;
    }
    ++got;
  }
  if (got < scans) {
    csvNextScan_ = UINT64_MAX;
    return -1;
  }
  return got;
}

}  // namespace kxreplay
