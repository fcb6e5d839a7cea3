// --verify's judgement of recordings: one table of damaged files, each with its line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Manifest.h"
#include "Recorder.h"
#include "RecordingFiles.h"
#include "ShapedRun.h"
#include "Verify.h"

namespace {

namespace fs = std::filesystem;

// A run of `frames` frames of 4 scans x 2 channels recorded to `path` with its manifest.
void Record(const std::string& path, int frames) {
  Recorder::Options o;
  o.Path = path;
  Recorder r(o);
  r.BeginRun(ShapedRun(1000, 2, 4));
  for (int f = 0; f < frames; ++f) {
    double frame[8];
    for (int i = 0; i < 8; ++i) frame[i] = f + i / 8.0;
    r.Offer(TapFrame{frame, 4, 0, {}});
  }
  r.EndRun("");
}

void Edit(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string text = ReadText(path);
  change(text);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(Verify, TellsWhatDiffersFromTheManifest) {
  TempDir dir;
  Record(dir / "w.wav", 5);
  Record(dir / "c.csv", 5);
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const std::string& path)> damage;
    bool ok;
    std::string line;  // what follows "<file>: "
  };
  const std::vector<Case> cases = {
      {"an intact WAV", "w.wav", nullptr, true, "complete, 5 frames, none lost, checksum matches"},
      {"an intact CSV", "c.csv", nullptr, true, "complete, 5 frames, none lost, checksum matches"},
      {"a flipped sample byte", "w.wav",
       [](const std::string& p) { Edit(p, [](std::string& t) { t[t.size() - 9] ^= 0x01; }); }, false,
       "complete, 5 frames, none lost, checksum differs"},
      {"the last frame cut", "w.wav", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 32); }, false,
       "complete, 4 frames, none lost, 1 of them missing, checksum differs"},
      {"a row missing in the middle", "c.csv",
       [](const std::string& p) {
         Edit(p, [](std::string& t) {
           const size_t row = t.find("\n9,");
           t.erase(row, t.find('\n', row + 1) - row);
         });
       },
       false, "complete, 4 frames, none lost, 1 of them missing, checksum differs"},
      {"a manifest of another file", "w.wav",
       [&](const std::string& p) { fs::copy_file(dir / "c.csv.manifest.json", p + ".manifest.json", fs::copy_options::overwrite_existing); },
       false, "the manifest is of another file (c.csv)"},
      {"a run that did not end (killed while recording)", "w.wav",
       [](const std::string& p) {
         Edit(p + ".manifest.json", [](std::string& t) { t.replace(t.find("\"complete\""), 10, "\"recording\""); });
       },
       false, "not closed: 5 whole frames"},
      {"a manifest that is not JSON", "w.wav",
       [](const std::string& p) { std::ofstream(p + ".manifest.json", std::ios::trunc) << "{\"state\": "; }, false,
       "manifest is not JSON"},
      {"no manifest", "w.wav", [](const std::string& p) { fs::remove(p + ".manifest.json"); }, false,
       "no manifest (w.wav.manifest.json: No such file or directory)"},
      {"no file", "gone.wav", nullptr, false, "cannot read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages copies of its own.
    TempDir copy;
    for (const auto& e : fs::directory_iterator(dir.Path())) fs::copy_file(e.path(), copy / e.path().filename().string());
    const std::string path = copy / c.file;
    if (c.damage) c.damage(path);
    const Verdict v = VerifyRecording(path);
    EXPECT_EQ(v.Line, c.file + ": " + c.line);
    EXPECT_EQ(v.Ok, c.ok);
  }
}

}  // namespace

namespace {

// A recording stopped by a file-size limit: its manifest says "failed", why, and which frames
// the file lacks, and the file verifies as holding exactly what the manifest says.
TEST(Verify, ARecordingStoppedByASizeLimitSaysWhatItHolds) {
  TempDir dir;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 300000;  // a few frames of 8 channels x 1024 scans
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  {
    Recorder::Options o;
    o.Path = dir / "big.wav";
    Recorder r(o);
    r.BeginRun(ShapedRun(34375, 8, 1024));
    std::vector<double> frame(8 * 1024, 1.5);
    for (int f = 0; f < 20; ++f) {
      r.Offer(TapFrame{frame.data(), 1024, 0, {}});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the queue keeps up: only the limit loses frames
    }
    r.EndRun("");
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  const auto m = nlohmann::json::parse(ReadText(dir / "big.wav.manifest.json"));
  EXPECT_EQ(m["state"], "failed");
  EXPECT_EQ(m["failure"], "writing " + (dir / "big.wav") + " failed: File too large");
  const uint64_t written = m["frames_written"];
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, 20u);
  EXPECT_EQ(m["frames_taken"], 20);
  EXPECT_EQ(m["frames_lost"], nlohmann::json::array({{{"first", written}, {"count", 20 - written}, {"cause", "write failed"}}}));
  const Verdict v = VerifyRecording(dir / "big.wav");
  EXPECT_TRUE(v.Ok) << v.Line;
  EXPECT_EQ(v.Line, "big.wav: failed, " + std::to_string(written) + " frames, " + std::to_string(20 - written) +
                        " lost in the run, checksum matches (the recording failed: writing " + (dir / "big.wav") +
                        " failed: File too large)");
}

}  // namespace
