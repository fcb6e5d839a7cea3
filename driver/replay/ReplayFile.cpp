#include "ReplayFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kxreplay {

namespace {

constexpr uint64_t kRowsPerMark = 1024;

bool EndsWithCsv(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
  return end == ".csv";
}

// The CSV's rate: the manifest's beside it when there is one that says, else the board's.
double CsvRate(const std::string& path) {
  std::ifstream in(path + ".manifest.json");
  if (!in) return kBoardScanRate;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_object() && j.contains("scan_rate") && j["scan_rate"].is_number()) return j["scan_rate"].get<double>();
  return kBoardScanRate;
}

// One CSV data row of `channels` numbers after its scan number; false when it is not that.
bool ParseRow(const std::string& line, uint64_t scan, int32_t channels, double* volts) {
  const char* p = line.data();
  const char* end = p + line.size();
  if (end > p && end[-1] == '\r') --end;
  uint64_t number = 0;
  auto r = std::from_chars(p, end, number);
  if (r.ec != std::errc() || number != scan) return false;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  size_ = st.st_size;
  modified_ = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  if (EndsWithCsv(path)) return OpenCsv(why);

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
  char* buffer = nullptr;
  size_t size = 0;
  ssize_t n = ::getline(&buffer, &size, csv_);
  std::string header = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
  // "scan,ch0,ch1,...": the columns in order.
  int32_t channels = 0;
  std::string expected = "scan";
  while (expected.size() < header.size() && channels <= kMaxChannels) expected += ",ch" + std::to_string(channels++);
  if (header.rfind("scan,ch0", 0) != 0 || expected != header) {
    std::free(buffer);
    why = "not a recording: its first line is not \"scan,ch0,...\"";
    return false;
  }
  if (channels > kMaxChannels) {
    std::free(buffer);
    why = "more than " + std::to_string(kMaxChannels) + " channels: at most " + std::to_string(kMaxChannels) +
          " can be replayed";
    return false;
  }
  channels_ = channels;
  // Count the rows, marking every 1024th; the first is read in full, so a file of no numbers
  // is refused here (a bad row further on ends its replay when it comes).
  uint64_t rows = 0;
  long offset = std::ftell(csv_);
  std::vector<double> first(static_cast<size_t>(channels_));
  while ((n = ::getline(&buffer, &size, csv_)) > 0) {
    if (rows % kRowsPerMark == 0) rowOffsets_.push_back(static_cast<uint64_t>(offset));
    if (rows == 0) {
      std::string line(buffer, static_cast<size_t>(n));
      if (line.back() == '\n') line.pop_back();
      if (!ParseRow(line, 0, channels_, first.data())) {
        std::free(buffer);
        why = BadRow(1, channels_);
        return false;
      }
    }
    if (buffer[n - 1] != '\n') break;  // a row cut short: the file ends before it
    ++rows;
    offset += n;
  }
  std::free(buffer);
  if (rows == 0) {
    why = "no samples";
    return false;
  }
  scans_ = rows;
  rate_ = CsvRate(path_);
  if (!(rate_ > 0) || !std::isfinite(rate_)) {
    why = "a scan rate of 0";
    return false;
  }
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
  char* buffer = nullptr;
  size_t size = 0;
  int64_t got = 0;
  while (got < scans) {
    const ssize_t n = ::getline(&buffer, &size, csv_);
    line_.assign(buffer ? buffer : "", n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0 || line_.back() != '\n') {
      why = "it ended at scan " + std::to_string(csvNextScan_) + " of the " + std::to_string(scans_) + " it had";
      break;
    }
    line_.pop_back();
    const uint64_t scan = csvNextScan_++;
    if (scan < first) continue;  // on from the mark to the scan sought
    if (!ParseRow(line_, scan, channels_, volts + static_cast<size_t>(got) * static_cast<size_t>(channels_))) {
      why = BadRow(scan + 1, channels_);
      break;
    }
    ++got;
  }
  std::free(buffer);
  if (got < scans) {
    csvNextScan_ = UINT64_MAX;
    return -1;
  }
  return got;
}

}  // namespace kxreplay
