// SPDX-License-Identifier: GPL-3.0-or-later
// The program as a user gets it: installed into a prefix of its own, described for the desktop,
// started from a terminal with options, and moved to another prefix.
#include <gtest/gtest.h>

#include <QString>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "PortHolder.h"
#include "WebAssets.h"
#include "XSession.h"

namespace {

namespace fs = std::filesystem;

const std::string kAppId = "org.kestrix.KestrixAin";
const std::string kVersionLine = std::string("kestrix-ain ") + KX_VERSION + "\n";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool OnPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh install of the build tree into a temporary prefix, removed at the end.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kx-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    prefix_ = root_ / "prefix";
    const std::string command = std::string("'") + KX_CMAKE + "' --install '" + KX_BUILD_DIR +
                                "' --prefix '" + prefix_.string() + "' >'" +
                                (root_ / "install.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << Slurp(root_ / "install.log");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void SetUp() override {
    if (!fs::exists(prefix_ / KX_BINDIR / "kestrix-ain")) GTEST_SKIP() << "the install failed";
  }

  static fs::path Program() { return prefix_ / KX_BINDIR / "kestrix-ain"; }
  static fs::path Share(const std::string& rest) { return prefix_ / KX_DATADIR / rest; }
  static fs::path Unit() { return prefix_ / "lib/systemd/system/kestrix-ain-headless@.service"; }

  static inline fs::path root_;
  static inline fs::path prefix_;
};

TEST_F(Installed, TreeHoldsTheProgramItsDemoBoardAndItsDesktopFiles) {
  const std::vector<fs::path> files = {
      Program(),
      prefix_ / KX_DEMO_LIBDIR / "libkestrix32.so",
      Share("applications/" + kAppId + ".desktop"),
      Share("metainfo/" + kAppId + ".metainfo.xml"),
      Share("icons/hicolor/scalable/apps/kestrix-ain.svg"),
      prefix_ / KX_MANDIR / "man1/kestrix-ain.1",
      Share("doc/kestrix-ain/copyright"),
      Unit(),
  };
  for (const fs::path& file : files) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  EXPECT_NE(fs::status(Program()).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The demo board stays off the library search path, so a real driver always wins.
  EXPECT_FALSE(fs::exists(prefix_ / KX_LIBDIR / "libkestrix32.so"));

  // The desktop files name each other and the installed program and icon.
  const std::string desktop = Slurp(Share("applications/" + kAppId + ".desktop"));
  EXPECT_NE(desktop.find("\nExec=kestrix-ain\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=kestrix-ain\n"), std::string::npos) << desktop;
  const std::string metainfo = Slurp(Share("metainfo/" + kAppId + ".metainfo.xml"));
  EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>"),
            std::string::npos);
  EXPECT_NE(metainfo.find(std::string("<release version=\"") + KX_VERSION + "\""),
            std::string::npos);
  // The licence, in the metainfo and in the package's machine-readable copyright file.
  EXPECT_NE(metainfo.find("<project_license>GPL-3.0-or-later</project_license>"), std::string::npos);
  EXPECT_NE(Slurp(Share("doc/kestrix-ain/copyright")).find("\nLicense: GPL-3+\n"), std::string::npos);
  // The manual page says which version it describes.
  EXPECT_NE(Slurp(prefix_ / KX_MANDIR / "man1/kestrix-ain.1").find(std::string("kestrix-ain ") + KX_VERSION),
            std::string::npos);
}

#if KX_WEB_PAGE
// The page goes where the installed program looks for it first, whole: every file its list
// names, loaded as the program will load it.
TEST_F(Installed, MonitorPageIsWhereTheProgramLooksAndLoads) {
  const fs::path dir = WebAssetCandidates(Program().parent_path()).front();
  EXPECT_EQ(dir, Share("kestrix-ain/web"));
  WebAssets assets;
  std::string why;
  ASSERT_TRUE(assets.Load(dir, why)) << why;
  for (const char* file : {"/index.html", "/app.js", "/app.css"}) EXPECT_NE(assets.Find(file), nullptr) << file;
  EXPECT_EQ(assets.Count(), 3u);
}
#endif

TEST_F(Installed, DesktopEntryMetainfoAndManualPagePassTheirValidators) {
  struct Check {
    std::string tool;
    std::string command;
  };
  const std::vector<Check> checks = {
      {"desktop-file-validate",
       "desktop-file-validate '" + Share("applications/" + kAppId + ".desktop").string() + "'"},
      {"appstreamcli",
       "appstreamcli validate --no-net '" + Share("metainfo/" + kAppId + ".metainfo.xml").string() + "'"},
      // man prints its warnings on standard error; the page goes nowhere.
      {"man", "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l '" +
                  (prefix_ / KX_MANDIR / "man1/kestrix-ain.1").string() + "' 2>&1 >/dev/null"},
  };
  int ran = 0;
  for (const Check& check : checks) {
    if (!OnPath(check.tool)) continue;
    ++ran;
    const fs::path log = root_ / (check.tool + ".log");
    const int status = std::system(("(" + check.command + ") >'" + log.string() + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << check.command << "\n" << Slurp(log);
    if (check.tool == "man" || check.tool == "desktop-file-validate") {
      EXPECT_EQ(Slurp(log), "") << check.command;  // warnings alone do not fail these tools
    }
  }
  if (ran == 0) GTEST_SKIP() << "none of desktop-file-validate, appstreamcli, man is installed";
}

// The rig's service starts the program installed beside it, without a window, with its socket
// and recordings in the folders systemd makes for each instance; systemd itself finds nothing
// to say about it (a setting it cannot parse is only a warning, so its output must be empty).
TEST_F(Installed, HeadlessServiceStartsTheInstalledProgramAndPassesSystemdsCheck) {
  const std::string unit = Slurp(Unit());
  EXPECT_NE(unit.find("\nExecStart=" + Program().string() +
                      " --headless --control ipc://%t/kestrix-ain/%i/control"
                      " --record %S/kestrix-ain/%i/take.wav $KESTRIX_AIN_OPTIONS\n"),
            std::string::npos)
      << unit;
  for (const char* line : {"\nRuntimeDirectory=kestrix-ain/%i\n", "\nStateDirectory=kestrix-ain/%i\n",
                           "\nEnvironmentFile=-/etc/kestrix-ain/%i.conf\n", "\nKillSignal=SIGTERM\n",
                           "\nRestart=on-failure\n", "\nDynamicUser=yes\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // The board's device nodes stay reachable.
  EXPECT_EQ(unit.find("\nPrivateDevices="), std::string::npos);
  EXPECT_EQ(unit.find("\nDevicePolicy="), std::string::npos);

  // No systemd runs here: the check reads the file alone (the manual page is checked above).
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const fs::path log = root_ / "systemd-analyze.log";
  const int status = std::system(
      ("systemd-analyze verify --man=no '" + Unit().string() + "' >'" + log.string() + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << Slurp(log);
  EXPECT_EQ(Slurp(log), "");
}

// Both the help and the manual page name every control request, the replay's status field,
// and --verify's files as a form of their own.
TEST_F(Installed, HelpAndManualPageNameEveryControlRequest) {
  ChildProcess help(Program().string(), {"QT_QPA_PLATFORM=offscreen"}, {"--help"});
  ASSERT_EQ(help.WaitExit(), 0);
  // Read as words: the help wraps its lines where the widest option leaves room.
  const std::string helpText = QString::fromStdString(help.Out()).simplified().toStdString();
  const std::string page = Slurp(prefix_ / KX_MANDIR / "man1/kestrix-ain.1");
  for (const char* request : {"run", "stop", "status", "record", "record off", "mark", "play", "pause", "seek",
                              "speed", "loop on", "replay"}) {
    SCOPED_TRACE(request);
    EXPECT_NE(helpText.find(request), std::string::npos) << helpText;
    // A request is a bold term of the page: .B run, .BR play ", " pause, .BR "loop on"...
    EXPECT_TRUE(std::regex_search(page, std::regex(std::string("\n\\.B[RI]? ([^\n]* )?\"?") + request)));
  }
  EXPECT_EQ(helpText.find("[FILE...]"), std::string::npos) << helpText;
  EXPECT_NE(helpText.find("kestrix-ain --verify FILE..."), std::string::npos) << helpText;
  // A replay that cannot be played and a recording that does not verify end with status 1.
  const size_t exit = page.find(".SH EXIT STATUS");
  ASSERT_NE(exit, std::string::npos);
  const std::string statuses = page.substr(exit, page.find(".SH", exit + 1) - exit);
  EXPECT_NE(statuses.find("\\-\\-replay"), std::string::npos) << statuses;
  EXPECT_NE(statuses.find("\\-\\-verify"), std::string::npos) << statuses;
}

// Options that end the program print and exit before any window, display or socket exists.
// The designed port is held meanwhile: a program that began listening would fail with status 1.
TEST_F(Installed, HelpVersionAndWrongOptionsExitBeforeAnyWindowOrSocket) {
  const PortHolder holder(5201);
  ASSERT_TRUE(holder.Listening());

  const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  // A platform that would work: an option parsed after the window would show as a log line.
  const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string outHas;  // empty: nothing on standard output
    std::string errHas;  // empty: nothing on standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, noDisplay, 0, kVersionLine, ""},
      {{"-v"}, noDisplay, 0, kVersionLine, ""},
      {{"--help"}, noDisplay, 0, "Usage: kestrix-ain [options]", ""},
      {{"-h", "--demo"}, noDisplay, 0, "--demo", ""},
      {{"--bogus"}, noDisplay, 2, "", "kestrix-ain: Unknown option 'bogus'.\nUsage: kestrix-ain"},
      {{"--bogus"}, offscreen, 2, "", "Unknown option 'bogus'."},
      {{"--demo", "-x"}, offscreen, 2, "", "Unknown option 'x'."},
      {{"capture.wav"}, offscreen, 2, "", "Unexpected argument 'capture.wav'."},
      {{"-platform"}, offscreen, 2, "", "Missing value after '-platform'."},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildProcess app(Program().string(), c.env, c.args);
    EXPECT_EQ(app.WaitExit(), c.status);
    const std::string out = app.Out();
    const std::string err = app.Err();
    if (c.outHas.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.outHas), std::string::npos) << out;
    }
    if (c.errHas.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.errHas), std::string::npos) << err;
    }
  }
}

TEST_F(Installed, DemoRunsTheBundledBoardAfterTheTreeHasMoved) {
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  const fs::path moved = root_ / "moved";
  fs::rename(prefix_, moved);  // the original prefix no longer exists
  const fs::path program = moved / KX_BINDIR / "kestrix-ain";
  {
    // The display reaches Qt only through its own options on the command line.
    ChildProcess app(program.string(),
                     {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "LD_LIBRARY_PATH=",
                      "LANG=C", "LC_ALL=C"},
                     {"--demo", "-platform", "xcb", "-display", x.Display()});
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
    const uint32_t window = x.FindWindow("Kestrix Analog Input");
    ASSERT_NE(window, 0u);
    x.Click(window, 37, 583);  // Run, at 0,571 size 75 x 25
    EXPECT_TRUE(app.WaitForLine("Initialized 1 board(s)", std::chrono::seconds(20)))
        << app.Out() << app.Err();
    x.Close(window);
    EXPECT_EQ(app.WaitExit(std::chrono::seconds(20)), 0) << app.Err();
  }

  // Without its private folder, --demo says what it looked for and ends before any window.
  fs::remove_all(moved / KX_DEMO_LIBDIR);
  ChildProcess app(program.string(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, {"--demo"});
  EXPECT_EQ(app.WaitExit(), 1);
  EXPECT_EQ(app.Out(), "");
  EXPECT_NE(app.Err().find("the demo board library was not found"), std::string::npos) << app.Err();
  EXPECT_NE(app.Err().find((moved / KX_DEMO_LIBDIR / "libkestrix32.so").string()), std::string::npos)
      << app.Err();
  fs::rename(moved, prefix_);
}

}  // namespace
