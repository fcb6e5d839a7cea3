#include "EventsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>

#include "FileIo.h"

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

std::vector<RecordedMark> ReadMarks(const std::string& path) {
  std::vector<RecordedMark> marks;
  // Only a regular file (a FIFO by that name must not hold the window), a block at a time
  // (an events file of a long run holds millions of crossings; only its marks are kept).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return marks;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return marks;
  }
  // Field by field: a quoted field may hold commas, doubled quotes and line ends.
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool quoteEnded = false;  // a quote inside a quoted field: the end, or the first of two
  bool header = true;
  auto endRow = [&] {
    row.push_back(std::move(field));
    field.clear();
    if (!row.back().empty() && row.back().back() == '\r') row.back().pop_back();
    if (!header && row.size() == 7 && row[2] == "mark") {
      int64_t scan = 0;
      const auto [end, ec] = std::from_chars(row[0].data(), row[0].data() + row[0].size(), scan);
      if (ec == std::errc() && end == row[0].data() + row[0].size()) marks.push_back({scan, std::move(row[6])});
    }
    header = false;
    row.clear();
  };
  std::vector<char> block(1 << 16);
  ssize_t n = 0;
  while ((n = ::read(fd, block.data(), block.size())) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const char c = block[static_cast<size_t>(i)];
      if (quoteEnded) {
        quoteEnded = false;
        if (c == '"') {
          field += '"';  // a doubled quote
          continue;
        }
        quoted = false;  // the quote ended the field's quoted part; this byte is read below
      }
      if (quoted) {
        if (c == '"') quoteEnded = true;
        else field += c;
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        row.push_back(std::move(field));
        field.clear();
      } else if (c == '\n') {
        endRow();
      } else {
        field += c;
      }
    }
  }
  ::close(fd);
  if (!field.empty() || !row.empty()) endRow();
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
