// SPDX-License-Identifier: GPL-3.0-or-later
#include "EventsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "FileIo.h"
#include "TextRules.h"

namespace {

void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) return;  // no value: an empty field
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;  // locale-free, exact
  out.append(text, end);
}

void AppendQuoted(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

void AppendEventsCsvRow(std::string& row, const FrameEvent& e) {
  char text[48];
  row.append(text, std::to_chars(text, text + sizeof text, e.Scan).ptr);
  row += ',';
  // Seconds and nine decimals, exactly from the nanoseconds.
  const int64_t ns = e.TimeNs;
  const int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  const int64_t fraction = ns - seconds * 1000000000;
  row.append(text, std::to_chars(text, text + sizeof text, seconds).ptr);
  row += '.';
  char* end = std::to_chars(text, text + sizeof text, fraction + 1000000000).ptr;  // "1" + nine digits
  row.append(text + 1, end);
  row += ',';
  row += EventSourceName(e.Source);
  row += ',';
  row += EventKindName(e.Kind);
  row += ',';
  AppendNumber(row, e.Level);
  row += ',';
  AppendNumber(row, e.Value);
  row += ',';
  AppendQuoted(row, e.Label);
  row += '\n';
}

std::string EventsCsvRow(const FrameEvent& e) {
  std::string row;
  AppendEventsCsvRow(row, e);
  return row;
}

namespace {

std::string SizeText(uint64_t bytes) {
  return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::vector<RecordedMark> ReadMarks(const std::string& path, std::string& note, const MarkReadLimits& limits) {
  std::vector<RecordedMark> marks;
  note.clear();
  // Only a regular file (a FIFO by that name must not hold the window), a block at a time
  // (an events file of a long run holds millions of crossings; only its marks are kept).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return marks;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return marks;
  }
  // Field by field: a quoted field may hold commas, doubled quotes and line ends. Only a
  // row's first seven fields are kept, and past its source only a mark's.
  constexpr size_t kFields = 7;
  std::array<std::string, kFields> fields;
  size_t fieldCount = 0;       // fields begun in this row
  std::string* kept = nullptr;  // where the field's bytes go; null: nowhere
  bool quoted = false;
  bool quoteEnded = false;  // a quote inside a quoted field: the end, or the first of two
  bool header = true;
  bool rowBegun = false;
  size_t rowBytes = 0;
  uint64_t line = 1;     // of the byte being read
  uint64_t rowLine = 1;  // where the row began
  uint64_t refused = 0;
  std::string firstRefusal;  // "line N: why"
  std::string stopped;       // "line N: why" when the rest was not read
  auto beginField = [&] {
    ++fieldCount;
    const bool mark = fieldCount <= 3 || fields[2] == "mark";
    kept = fieldCount <= kFields && mark ? &fields[fieldCount - 1] : nullptr;
    if (kept) kept->clear();
  };
  // A whole row: a mark of seven fields is kept, or refused with why. False when reading stops.
  auto endRow = [&] {
    const bool wasHeader = header;
    header = false;
    rowBegun = false;
    if (wasHeader || fieldCount != kFields || fields[2] != "mark") return true;
    std::string& label = fields[6];
    if (!label.empty() && label.back() == '\r') label.pop_back();  // a CRLF line end
    int64_t scan = 0;
    const auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), scan);
    std::string why;
    if (ec != std::errc() || end != fields[0].data() + fields[0].size() || scan < 0)
      why = "its scan is not a number";
    else
      why = MarkLabelProblem(label);
    if (!why.empty()) {
      if (refused++ == 0) firstRefusal = "line " + std::to_string(rowLine) + ": " + why;
      return true;
    }
    if (marks.size() == limits.MaxMarks) {
      stopped = "line " + std::to_string(rowLine) + ": more than " + std::to_string(limits.MaxMarks) + " marks";
      return false;
    }
    marks.push_back({scan, std::move(label)});
    return true;
  };
  auto tooLong = [&] {
    stopped = "line " + std::to_string(rowLine) + ": a row longer than " + std::to_string(limits.MaxRowBytes) + " bytes";
  };
  std::vector<char> block(1 << 16);
  uint64_t total = 0;
  bool reading = true;
  while (reading && total < limits.MaxBytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), limits.MaxBytes - total));
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      stopped = "line " + std::to_string(line) + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Spans at a time (memchr and short scans), so that even a file of quoted fields reads at
    // hundreds of MB/s.
    const char* p = block.data();
    const char* const blockEnd = p + n;
    while (reading && p < blockEnd) {
      if (!rowBegun) {
        // Most rows are crossings without a quote: such a row, whole in the block, is split at
        // its commas up to its source, and only a mark's further.
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(blockEnd - p)));
        if (nl != nullptr && static_cast<size_t>(nl - p) < limits.MaxRowBytes &&
            std::memchr(p, '"', static_cast<size_t>(nl - p)) == nullptr) {
          rowLine = line++;
          auto commaIn = [nl](const char* from) {
            return from == nullptr ? nullptr : static_cast<const char*>(std::memchr(from, ',', static_cast<size_t>(nl - from)));
          };
          const char* second = commaIn(p);
          const char* third = commaIn(second ? second + 1 : nullptr);
          const char* fourth = commaIn(third ? third + 1 : nullptr);
          if (header || (fourth != nullptr && fourth - third == 5 && std::memcmp(third + 1, "mark", 4) == 0)) {
            fieldCount = 0;
            for (const char* from = p;;) {
              const auto* comma = commaIn(from);
              beginField();
              if (kept) kept->assign(from, comma != nullptr ? comma : nl);
              if (comma == nullptr) break;
              from = comma + 1;
            }
            if (!endRow()) reading = false;
          }
          p = nl + 1;
          continue;
        }
        rowBegun = true;
        rowBytes = 0;
        rowLine = line;
        fieldCount = 0;
        beginField();
      }
      // Byte by byte at the specials, spans between them; a row may take no more than its limit.
      const size_t room = limits.MaxRowBytes - rowBytes;
      const char* const limit = blockEnd - p > static_cast<std::ptrdiff_t>(room) ? p + room : blockEnd;
      if (quoteEnded) {
        quoteEnded = false;
        if (*p == '"') {  // a doubled quote
          if (p == limit) {
            tooLong();
            break;
          }
          if (kept) *kept += '"';
          ++rowBytes;
          ++p;
          continue;
        }
        quoted = false;  // the quote ended the field's quoted part; this byte is read below
      }
      const char* q = p;
      if (quoted) {
        q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(limit - p)));
        if (q == nullptr) q = limit;
        line += static_cast<uint64_t>(std::count(p, q, '\n'));
      } else {
        while (q < limit && *q != ',' && *q != '"' && *q != '\n') ++q;
      }
      if (kept) kept->append(p, q);
      rowBytes += static_cast<size_t>(q - p);
      p = q;
      if (p == blockEnd) break;
      if (p == limit) {  // a special byte or not, the row has had its room
        tooLong();
        break;
      }
      ++rowBytes;
      const char c = *p++;
      if (quoted) {
        quoteEnded = true;  // c is the quote
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        beginField();
      } else {  // the line end
        ++line;
        if (!endRow()) break;
      }
    }
    if (!stopped.empty()) break;
  }
  ::close(fd);
  if (stopped.empty() && total >= limits.MaxBytes && static_cast<uint64_t>(st.st_size) > limits.MaxBytes) {
    stopped = "past its first " + SizeText(limits.MaxBytes);
  } else if (stopped.empty() && rowBegun) {
    // The last row without its line end.
    if (quoted && !quoteEnded) stopped = "line " + std::to_string(rowLine) + ": a quoted field that does not end";
    else endRow();
  }
  if (refused > 0 || !stopped.empty()) {
    note = "Marks of " + std::filesystem::path(path).filename().string() + ": " +
           std::to_string(marks.size()) + " kept";
    if (refused > 0) note += ", " + std::to_string(refused) + " refused (" + firstRefusal + ")";
    if (!stopped.empty()) note += ", the rest not read (" + stopped + ")";
  }
  // In scan order, whatever the file's: a replay looks each frame's marks up by scan.
  std::stable_sort(marks.begin(), marks.end(), [](const RecordedMark& a, const RecordedMark& b) { return a.Scan < b.Scan; });
  return marks;
}

EventsFile::~EventsFile() { Close(); }

bool EventsFile::Create(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (!WriteAll(fd_, kEventsHeader, std::strlen(kEventsHeader), why)) {
    error_ = "writing " + path_ + " failed: " + why;
    return false;
  }
  size_ = std::strlen(kEventsHeader);
  return true;
}

bool EventsFile::Append(std::span<const FrameEvent> events) {
  if (fd_ < 0 || !error_.empty()) return false;
  for (const FrameEvent& e : events) AppendEventsCsvRow(text_, e);
  pendingRows_ += events.size();
  return text_.size() < (64u << 10) || Flush();
}

bool EventsFile::Flush() {
  if (fd_ < 0 || !error_.empty()) return false;
  if (text_.empty()) return true;
  std::string why;
  if (!WriteAll(fd_, text_.data(), text_.size(), why)) {
    TruncateTo(fd_, size_);  // whole rows only
    error_ = "writing " + path_ + " failed: " + why;
    return false;
  }
  size_ += text_.size();
  rows_ += pendingRows_;
  text_.clear();
  pendingRows_ = 0;
  return true;
}

bool EventsFile::Close() {
  if (fd_ < 0) return error_.empty();
  Flush();
  if (::close(fd_) != 0 && error_.empty()) error_ = "closing " + path_ + " failed: " + std::strerror(errno);
  fd_ = -1;
  return error_.empty();
}
