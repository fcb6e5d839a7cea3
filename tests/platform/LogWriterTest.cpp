// SPDX-License-Identifier: GPL-3.0-or-later
// The log's writer to standard output: lines in order, and a reader that stops reading costs
// lines (counted and told) but never holds up whoever logs, nor the program's end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LogWriter.h"

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Everything until the write end is closed.
  std::string ReadAll() {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "a line without its newline";
  return lines;
}

TEST(LogWriter, LinesReachTheReaderInOrder) {
  Pipe pipe;
  {
    LogWriter log(pipe.fds[1]);
    for (int i = 0; i < 1000; ++i) log.Write("line " + std::to_string(i));
    EXPECT_EQ(log.Dropped(), 0u);
  }
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  const std::vector<std::string> lines = Lines(pipe.ReadAll());
  ASSERT_EQ(lines.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i));
}

// A reader that takes nothing: every Write returns at once (a blocking one would hang this
// test), the queue keeps a bounded amount, the rest is dropped and counted, and once the reader
// reads again a line says how many were missed, in their place: no line lost uncounted, none
// told twice. The writer thread may take the queue while the flood goes on, so lines can follow
// a notice and the drops can come in more than one run.
TEST(LogWriter, AStalledReaderCostsCountedLinesAndHoldsUpNothing) {
  Pipe pipe;
  const std::string line(99, 'x');  // 100 bytes with its newline
  const int flood = 3 * static_cast<int>(LogWriter::kMaxQueuedBytes / 100);
  const std::string prefix = "Log: ", suffix = " lines dropped while standard output was not read";
  std::string read;
  uint64_t dropped = 0;
  auto told = [&] {
    uint64_t sum = 0;
    for (size_t at = 0; (at = read.find(suffix, at)) != std::string::npos; at += suffix.size()) {
      const size_t begin = read.rfind(prefix, at) + prefix.size();
      sum += std::stoull(read.substr(begin, at - begin));
    }
    return sum;
  };
  {
    LogWriter log(pipe.fds[1]);
    for (int i = 0; i < flood; ++i) log.Write(line);
    dropped = log.Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(flood));
    // The reader comes back: what waited, the counts, then a later line.
    ::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(pipe.fds[0], buf, sizeof buf)) > 0;) read.append(buf, static_cast<size_t>(n));
    };
    while (told() < dropped) {
      drain();
      usleep(1000);
    }
    log.Write("after");
    while (read.find("after\n") == std::string::npos) {
      drain();
      usleep(1000);
    }
  }
  const std::vector<std::string> lines = Lines(read);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "after");
  size_t kept = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == line) {
      ++kept;
      continue;
    }
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << i << ": " << lines[i];
    ASSERT_TRUE(i > 0 && lines[i - 1] == line) << "a notice with no line before it at " << i;
  }
  EXPECT_EQ(told(), dropped);
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(flood));
}

// The program's end does not wait for ever on a reader that takes nothing.
TEST(LogWriter, ClosingGivesUpOnAReaderThatTakesNothing) {
  Pipe pipe;
  {
    LogWriter log(pipe.fds[1]);
    for (int i = 0; i < 20000; ++i) log.Write(std::string(99, 'y'));
  }  // returns after the close limit; the test would hang otherwise
  SUCCEED();
}

}  // namespace
