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
// reads again one line says how many it missed, in its place, before the lines that follow.
TEST(LogWriter, AStalledReaderCostsCountedLinesAndHoldsUpNothing) {
  Pipe pipe;
  const std::string line(99, 'x');  // 100 bytes with its newline
  const int flood = 3 * static_cast<int>(LogWriter::kMaxQueuedBytes / 100);
  std::string read;
  {
    LogWriter log(pipe.fds[1]);
    for (int i = 0; i < flood; ++i) log.Write(line);
    const uint64_t dropped = log.Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(flood));
    // The reader comes back: what waited, the count, then a later line.
    ::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(pipe.fds[0], buf, sizeof buf)) > 0;) read.append(buf, static_cast<size_t>(n));
    };
    const std::string told = "Log: " + std::to_string(dropped) + " lines dropped while standard output was not read\n";
    while (read.find(told) == std::string::npos) {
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
  EXPECT_EQ(lines[lines.size() - 2].rfind("Log: ", 0), 0u);
  for (size_t i = 0; i + 2 < lines.size(); ++i) ASSERT_EQ(lines[i], line) << i;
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
