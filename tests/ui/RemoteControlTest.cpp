// SPDX-License-Identifier: GPL-3.0-or-later
// The control socket wired to the window on the in-process fake driver, with real ZeroMQ
// clients: run and stop act as the buttons do and are refused as the disabled buttons would be,
// status is answered while the window is stalled, and record applies from the next run.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "ControlServer.h"
#include "FakeDriver.h"
#include "RecordingFiles.h"
#include "RemoteControl.h"
#include "TForm1.h"
#include "Wait.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct RemoteControlFixture : ::testing::Test {
  TempDir dir;
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(api, 0);
  std::string endpoint = "ipc://" + (dir / "control");
  ControlServer server{endpoint};
  zmq::context_t context;

  RemoteControlFixture() {
    server.Start((new RemoteControl(&form->RunSession(), dir.Path(), ""))->Handlers());
  }
  ~RemoteControlFixture() override {
    server.Stop();
    form.reset();
  }

  // One request from a client thread; the window's event loop runs meanwhile.
  std::future<json> Send(const std::string& request) {
    return std::async(std::launch::async, [this, request] {
      zmq::socket_t s(context, zmq::socket_type::req);
      s.set(zmq::sockopt::linger, 0);
      s.set(zmq::sockopt::rcvtimeo, 10000);
      s.connect(endpoint);
      s.send(zmq::buffer(request));
      zmq::message_t reply;
      return s.recv(reply) ? json::parse(reply.to_string()) : json{{"timed out", request}};
    });
  }
  json Ask(const std::string& request) {
    std::future<json> reply = Send(request);
    EXPECT_TRUE(WaitUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 15s));
    return reply.get();
  }
  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
  bool WaitForLine(const QString& line) { return WaitUntil([&] { return Log().contains(line); }, 10s); }
};

TEST_F(RemoteControlFixture, RunAndStopActAsTheButtonsAndAreRefusedWhenTheyAreDisabled) {
  const QStringList before = Log();
  EXPECT_EQ(Ask("stop"), json({{"ok", false}, {"error", "Stop is disabled: no run is in progress"}}));
  EXPECT_EQ(Log(), before);
  EXPECT_EQ(Ask("status")["source"], nullptr);

  EXPECT_EQ(Ask("run"), json({{"ok", true}, {"command", "run"}}));
  EXPECT_EQ(Log().mid(before.size(), 2), QStringList({"Remote: run", "Initialized 1 board(s)"}));
  EXPECT_FALSE(form->Button1->isEnabled());
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  EXPECT_EQ(Ask("run")["error"], "Run is disabled: a run is in progress");
  EXPECT_EQ(Log().count("Remote: run"), 1);
  const json status = Ask("status");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["source"], "board");
  EXPECT_EQ(status["recording"], nullptr);

  EXPECT_EQ(Ask("stop"), json({{"ok", true}, {"command", "stop"}}));
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(Log().count("Remote: stop"), 1);
  EXPECT_EQ(Log().last(), "Acquisition stopped");
  EXPECT_EQ(Ask("status")["running"], false);
  EXPECT_EQ(driver.CountOf("KxStartInput"), 1);
}

// The program ending closes the session: a stop still gets its reply once the board is
// released, and run is refused with the reason.
TEST_F(RemoteControlFixture, WhileTheProgramEndsStopIsAnsweredAndRunIsRefused) {
  EXPECT_EQ(Ask("run"), json({{"ok", true}, {"command", "run"}}));
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  form->RunSession().Close();
  EXPECT_EQ(Ask("stop"), json({{"ok", true}, {"command", "stop"}}));
  EXPECT_EQ(form->RunSession().State(), RunState::Idle);
  EXPECT_EQ(Ask("run"), json({{"ok", false}, {"error", "Run is disabled: the program is ending"}}));
  EXPECT_EQ(Ask("stop")["error"], "Stop is disabled: no run is in progress");
  EXPECT_EQ(driver.CountOf("KxStartInput"), 1);
}

TEST_F(RemoteControlFixture, StatusIsAnsweredWhileTheWindowIsStalledAndRunWaitsForIt) {
  std::promise<void> statusArrived;
  std::future<void> arrived = statusArrived.get_future();
  bool stallEndedByStatus = false;
  // The window's thread blocks until a status reply has reached a client, for 10 s at most.
  QMetaObject::invokeMethod(form.get(), [&] {
    stallEndedByStatus = arrived.wait_for(10s) == std::future_status::ready;
  }, Qt::QueuedConnection);
  std::future<json> run = Send("run");  // queued behind the stall
  std::future<json> status = std::async(std::launch::async, [&] {
    zmq::socket_t s(context, zmq::socket_type::req);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvtimeo, 10000);
    s.connect(endpoint);
    s.send(zmq::buffer(std::string("status")));
    zmq::message_t reply;
    const bool got = static_cast<bool>(s.recv(reply));
    statusArrived.set_value();
    return got ? json::parse(reply.to_string()) : json{};
  });
  ASSERT_TRUE(WaitUntil([&] { return run.wait_for(0s) == std::future_status::ready; }, 15s));
  EXPECT_TRUE(stallEndedByStatus) << "status waited for the window";
  EXPECT_EQ(status.get()["running"], false);  // asked before the run was acted on
  EXPECT_EQ(run.get()["ok"], true);
  EXPECT_TRUE(Log().contains("Remote: run"));
}

TEST_F(RemoteControlFixture, RecordAppliesFromTheNextRunAndARunInProgressKeepsItsFile) {
  EXPECT_EQ(Ask("record first.wav"),
            json({{"ok", true}, {"command", "record"}, {"record", "first.wav"}, {"target", dir / "first.wav"}}));
  EXPECT_EQ(Ask("record ../escape.wav")["error"], "file name must not contain '/'");
  ASSERT_EQ(Ask("run")["ok"], true);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  for (int i = 0; i < 3; ++i) driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxArmEvents") >= 4; }));  // frames are drawn here

  // A new name while the run goes on: the run keeps its file.
  ASSERT_EQ(Ask("record second.csv")["ok"], true);
  json status;
  ASSERT_TRUE(WaitUntil([&] {
    status = Ask("status");
    return status["recording"]["frames_written"] == 3;
  }));
  EXPECT_EQ(status["recording"]["target"], dir / "second.csv");
  EXPECT_EQ(status["recording"]["path"], dir / "first.wav");
  EXPECT_EQ(status["recording"]["frames_lost"], 0);
  ASSERT_EQ(Ask("stop")["ok"], true);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));

  ASSERT_EQ(Ask("run")["ok"], true);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 2));
  for (int i = 0; i < 2; ++i) driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxArmEvents") >= 4 + 3; }));  // frames are drawn here
  ASSERT_EQ(Ask("stop")["ok"], true);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));

  EXPECT_EQ(Ask("record off"), json({{"ok", true}, {"command", "record"}, {"record", nullptr}}));
  EXPECT_EQ(Ask("status")["recording"], nullptr);
  ASSERT_EQ(Ask("run")["ok"], true);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 3));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxArmEvents") >= 7 + 2; }));  // frames are drawn here
  ASSERT_EQ(Ask("stop")["ok"], true);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));

  for (const QString& line : QStringList{"Remote: record first.wav", "Remote: record second.csv", "Remote: record off",
                                         QString::fromStdString("Recorded 3 frames to " + (dir / "first.wav")),
                                         QString::fromStdString("Recorded 2 frames to " + (dir / "second.csv"))})
    EXPECT_EQ(Log().count(line), 1) << line.toStdString();
  EXPECT_EQ(Log().filter("Remote: record").size(), 3);  // the refused name left no line
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"control", "first.wav", "first.wav.events.csv", "first.wav.manifest.json", "second.csv", "second.csv.events.csv", "second.csv.manifest.json"}));
  EXPECT_EQ(ReadWav(dir / "first.wav").Info.frames, 3 * 1024);
}

// `mark` goes into the events of a run that records, at the last scan of the next frame, and is
// refused, changing nothing, when no such run is in progress.
TEST_F(RemoteControlFixture, MarkGoesIntoARecordedRunAndIsRefusedWithoutOne) {
  EXPECT_EQ(Ask("mark early"), json({{"ok", false}, {"error", "mark refused: no run in progress"}}));
  ASSERT_EQ(Ask("run")["ok"], true);  // not recorded: the mark has nowhere to go
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  EXPECT_EQ(Ask("mark unrecorded")["error"], "mark refused: the run is neither recorded nor streamed: a mark has nowhere to go");
  EXPECT_TRUE(Ask("status")["events"].is_null());
  ASSERT_EQ(Ask("stop")["ok"], true);

  ASSERT_EQ(Ask("record marked.csv")["ok"], true);
  ASSERT_EQ(Ask("run")["ok"], true);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 2));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return Ask("status")["frames"] == 1; }));
  EXPECT_EQ(Ask("mark dose 2, \"left\""), json({{"ok", true}, {"command", "mark"}}));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return Ask("status")["events"]["mark"] == 1; }));
  ASSERT_EQ(Ask("stop")["ok"], true);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(Ask("mark late")["error"], "mark refused: no run in progress");

  EXPECT_EQ(Log().count("Remote: mark dose 2, \"left\""), 1);
  EXPECT_TRUE(Log().filter("Remote: mark").size() == 1) << "refused marks leave no line";
  // The events file: the header, the fake board's crossings, and the mark at the second
  // frame's last scan (1024 + 1023) with its label quoted.
  const std::string events = ReadText(dir / "marked.csv.events.csv");
  EXPECT_EQ(events.rfind("scan,time_s,source,kind,level,value,label\n", 0), 0u);
  EXPECT_NE(events.find("\n2047,"), std::string::npos) << events;
  EXPECT_NE(events.find(",mark,mark,,"), std::string::npos) << events;
  EXPECT_NE(events.find(",\"dose 2, \"\"left\"\"\"\n"), std::string::npos) << events;
}

// A run that cannot start is a failed `run`, with the line that says why; status then says
// no run is under way, and `stop` releases the board for the next run as the button does.
TEST_F(RemoteControlFixture, RunThatCannotStartIsRefusedWithTheReason) {
  struct Case {
    std::function<void(FakeDriver&)> fault;
    const char* error;
  };
  const Case cases[] = {
      {[](FakeDriver& d) { d.FailOn("KxStartInput"); }, "Acquisition not started: KxStartInput failed with -4"},
      {[](FakeDriver& d) { d.FailOn("KxInitInput"); }, "Acquisition not started: KxInitInput failed with -4"},
      {[](FakeDriver& d) { d.FailOn("KxAdapterOpen"); }, "Acquisition not started: KxAdapterOpen failed with -2"},
      {[](FakeDriver& d) { d.ThrowOn("KxStartInput", "driver crashed"); }, "Acquisition worker failed: driver crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    c.fault(driver);
    EXPECT_EQ(Ask("run"), json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(Ask("status")["running"], false);
    EXPECT_EQ(Ask("stop"), json({{"ok", true}, {"command", "stop"}}));
  }
  // The worker that failed is replaced: the next run starts.
  EXPECT_EQ(Ask("run"), json({{"ok", true}, {"command", "run"}}));
  EXPECT_EQ(Ask("status")["running"], true);
  EXPECT_EQ(Ask("stop")["ok"], true);
}

// `record NAME` into a folder that cannot take files is refused at once and changes nothing.
TEST_F(RemoteControlFixture, RecordIntoAFolderThatCannotTakeFilesIsRefusedAtOnce) {
  std::ofstream(dir / "plain-file") << "x";
  const std::pair<std::string, std::string> folders[] = {
      {dir / "missing", "cannot record to " + (dir / "missing") + ": No such file or directory"},
      {dir / "plain-file", "cannot record to " + (dir / "plain-file") + ": Not a directory"},
  };
  for (const auto& [folder, error] : folders) {
    RemoteControl remote(&form->RunSession(), folder, "");
    ControlRequest request{ControlRequest::Kind::Record, "take.wav"};
    std::string reply;
    remote.Act(request, [&](std::string r) { reply = std::move(r); });
    EXPECT_EQ(json::parse(reply), json({{"ok", false}, {"error", error}}));
    EXPECT_TRUE(json::parse(StatusReply(remote.Status()))["recording"].is_null());
  }
  EXPECT_TRUE(Log().filter("Remote: record").isEmpty());
}

}  // namespace
