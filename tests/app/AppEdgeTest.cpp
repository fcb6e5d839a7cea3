// SPDX-License-Identifier: GPL-3.0-or-later
// The real program at its edges: asked to end before its window exists, a driver library that
// is there but cannot be loaded, arguments it refuses, and output it cannot write.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFiles.h"
#include "XSession.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Opens the FIFO `path` for writing and writes one byte, once its reader is there; false when
// no reader came in time.
bool OpenGate(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const bool wrote = write(fd, "x", 1) == 1;
      close(fd);
      return wrote;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // ENXIO: no reader yet
  }
  return false;
}

// A signal while the driver library is still loading, before any window, socket or display
// connection: start-up ends with status 0 and nothing else happens. Without a display a
// program that went on would fail to open its window.
class SignalBeforeTheWindow : public ::testing::TestWithParam<int> {};

TEST_P(SignalBeforeTheWindow, EndsStartUpWithStatusZeroAndNothingLeft) {
  TempDir dir;
  const std::string gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  ChildProcess app(KESTRIX_AIN_EXE, {"LD_LIBRARY_PATH=" KX_SLOW_LIBRARY_DIR, "KX_SLOW_DRIVER_GATE=" + gate,
                                     "QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(app.WaitForLine("driver loading")) << app.Err();
  app.Signal(GetParam());
  ASSERT_TRUE(OpenGate(gate));  // the signal is pending or handled: loading may go on
  EXPECT_EQ(app.WaitExit(), 0) << app.Out() << app.Err();
  EXPECT_EQ(app.Out(), "driver loading\n");  // no "TCP Server started": no socket
  // The library is no driver, which is said before start-up ends.
  EXPECT_EQ(app.Err(), "kestrix-ain: the driver library could not be loaded: libkestrix32.so: "
                       "missing KxDriverOpen\n");
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, SignalBeforeTheWindow, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// Started with SIGHUP ignored (as nohup does): a hang-up does not end start-up, which goes on
// past the driver library (here one that is no driver) and fails for want of a display,
// instead of ending with status 0 as a handled signal does.
TEST(IgnoredHangUp, StaysIgnored) {
  TempDir dir;
  const std::string gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGHUP, &ignore, &previous);  // inherited by the child across exec
  ChildProcess app(KESTRIX_AIN_EXE, {"LD_LIBRARY_PATH=" KX_SLOW_LIBRARY_DIR, "KX_SLOW_DRIVER_GATE=" + gate,
                                     "QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="});
  sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(app.WaitForLine("driver loading")) << app.Err();
  app.Signal(SIGHUP);
  ASSERT_TRUE(OpenGate(gate));
  const int status = app.WaitExit();
  EXPECT_NE(status, 0) << app.Out() << app.Err();
  EXPECT_NE(status, -1) << "still running";
  EXPECT_THAT(app.Err(), HasSubstr("missing KxDriverOpen"));
}

// The program run to its end with standard output sent to `out` ("" closes it), standard
// error to a file. Exit status and what reached standard error.
struct Outcome {
  int status = -1;
  std::string err;
};

Outcome RunWithOutput(const std::vector<std::string>& args, const std::string& out) {
  TempDir dir;
  const std::string errPath = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out.empty()) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{KESTRIX_AIN_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // No display: anything that would need one fails loudly instead of opening a window.
  std::vector<std::string> vars{"QT_QPA_PLATFORM=xcb", "DISPLAY=", "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  Outcome outcome;
  pid_t pid = -1;
  if (posix_spawn(&pid, KESTRIX_AIN_EXE, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.err = ReadText(errPath);
  return outcome;
}

// What cannot be written is not a success, and arguments that cannot work are refused with
// status 2 and the reason, before any window.
TEST(ProgramOutput, ExitStatusSaysWhetherItWorked) {
  TempDir dir;
  const std::string file = dir / "out";
  const std::string version = dir / "version";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // where standard output goes; "" closed
    int status;
    std::string err;  // a part of standard error; "" for none at all
  };
  const std::vector<Case> cases = {
      {{"--version"}, version, 0, ""},
      {{"--version"}, "/dev/full", 1, "kestrix-ain: cannot write to standard output: No space left on device"},
      {{"--help"}, "/dev/full", 1, "kestrix-ain: cannot write to standard output: No space left on device"},
      {{"--help"}, "", 1, "kestrix-ain: cannot write to standard output: Bad file descriptor"},
      {{"--version"}, "", 1, "kestrix-ain: cannot write to standard output: Bad file descriptor"},
      {{"--record", dir.Path() + "/"}, file, 2, "names a folder, not a file"},
      {{"--record", "a.wav", "--record", "b.wav"}, file, 2, "Option 'record' given more than once"},
      // A folder that cannot take the recording is told at start, not at the first run.
      {{"--record", dir.Path() + "/none/x.wav"}, file, 2, "cannot record to " + dir.Path() + "/none: No such file or directory."},
      {{"--record", version + "/x.wav"}, file, 2, "cannot record to " + version + ": Not a directory."},
      // A usage error shows the argument's own bytes, not a replacement character.
      {{"caf\xe9"}, file, 2, "Unexpected argument 'caf\xe9'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " > " + (c.out.empty() ? "(closed)" : c.out));
    const Outcome o = RunWithOutput(c.args, c.out);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.err.empty()) {
      EXPECT_THAT(o.err, IsEmpty());
    } else {
      EXPECT_THAT(o.err, HasSubstr(c.err));
    }
    if (c.status == 2) EXPECT_THAT(o.err, HasSubstr("Usage: kestrix-ain"));
  }
  EXPECT_EQ(ReadText(version).rfind("kestrix-ain ", 0), 0u) << "--version wrote its line";
}

// A driver library that is there but no library (an empty or a foreign file). With --demo the
// program says why and exits with status 1 before any window; the demo library is found
// beside a copy of the program, as in an installed tree.
TEST(UnloadableDriver, DemoLibrarySaysWhyAndExitsWithStatusOne) {
  TempDir dir;
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "driver/demo");
  fs::copy_file(KESTRIX_AIN_EXE, dir / "app/kestrix-ain");
  const std::string library = dir / "driver/demo/libkestrix32.so";
  for (const auto& [content, reason] : {std::pair<std::string, std::string>{"", "file too short"},
                                        {std::string(256, '#') + "\n", "invalid ELF header"}}) {
    SCOPED_TRACE(reason);
    std::ofstream(library, std::ios::binary | std::ios::trunc) << content;
    ChildProcess app(dir / "app/kestrix-ain", {"QT_QPA_PLATFORM=xcb", "DISPLAY="}, {"--demo"});
    EXPECT_EQ(app.WaitExit(), 1) << app.Err();
    EXPECT_EQ(app.Err(), "kestrix-ain: the demo board library could not be loaded: " +
                             fs::path(library).lexically_normal().string() + ": " + reason + "\n");
    EXPECT_THAT(app.Out(), IsEmpty());
  }
}

// The system's library found but unloadable: the reason once on standard error, and the
// program runs as on a machine without a board.
TEST(UnloadableDriver, SystemLibrarySaysWhyOnceAndRunFindsNoAdapters) {
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir dir;
  std::ofstream(dir / "libkestrix32.so", std::ios::binary) << "";
  ChildProcess app(KESTRIX_AIN_EXE, {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=" + dir.Path(),
                                     "LANG=C", "LC_ALL=C", "DISPLAY=" + x.Display()});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  const uint32_t window = x.FindWindow("Kestrix Analog Input");
  ASSERT_NE(window, 0u);
  x.Click(window, 37, 583);  // Run
  ASSERT_TRUE(app.WaitForLine("No adapters found")) << app.Out();
  x.Click(window, 37, 607);  // Stop
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped")) << app.Out();
  x.Close(window);
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();
  EXPECT_EQ(Count(app.Err(), "kestrix-ain: the driver library could not be loaded: "), 1) << app.Err();
  EXPECT_THAT(app.Err(), HasSubstr("libkestrix32.so: file too short"));
}

}  // namespace
