// SPDX-License-Identifier: GPL-3.0-or-later
// --verify's judgement of recordings: one table of damaged files, each with its line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Manifest.h"
#include "Recorder.h"
#include "RecordingFiles.h"
#include "Sha256.h"
#include "ShapedRun.h"
#include "Verify.h"

namespace {

namespace fs = std::filesystem;

// A run of `frames` frames of 4 scans x 2 channels recorded to `path` with its manifest; the
// last frame holds `lastScans` scans (a replay's source that ends between frames).
void Record(const std::string& path, int frames, int lastScans = 4) {
  Recorder::Options o;
  o.Path = path;
  Recorder r(o);
  r.BeginRun(ShapedRun(1000, 2, 4));
  for (int f = 0; f < frames; ++f) {
    double frame[8];
    for (int i = 0; i < 8; ++i) frame[i] = f + i / 8.0;
    r.Offer(TapFrame{.Volts = frame, .Scans = f == frames - 1 ? lastScans : 4, .FirstScan = f * 4});
  }
  r.EndRun("");
}

void Edit(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string text = ReadText(path);
  change(text);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void EditJson(const std::string& path, const std::function<void(nlohmann::ordered_json&)>& change) {
  auto j = nlohmann::ordered_json::parse(ReadText(path));
  change(j);
  std::ofstream(path, std::ios::trunc) << j.dump(2);
}

// A manifest as versions before the header's record wrote it.
void MakeOld(const std::string& manifest) {
  EditJson(manifest, [](auto& j) {
    for (const char* key : {"scans_written", "sample_format", "header_bytes", "header_sha256", "after_data_bytes",
                            "after_data_sha256"})
      j.erase(key);
  });
}

// Where a WAV's chunk `id` begins its body (after its id and size), walking the chunks.
size_t ChunkBody(const std::string& wav, const char* id) {
  for (size_t at = 12; at + 8 <= wav.size();) {
    uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, id) == 0) return at + 8;
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no " << id << " chunk";
  return 0;
}

template <typename T>
void Put(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// `path` copied with every file beside it into a folder of its own, for one case to damage.
struct Copy {
  TempDir dir;
  std::string path;
  Copy(const TempDir& from, const std::string& file) {
    for (const auto& e : fs::directory_iterator(from.Path())) fs::copy_file(e.path(), dir / e.path().filename().string());
    path = dir / file;
  }
};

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
      r.Offer(TapFrame{.Volts = frame.data(), .Scans = 1024, .FirstScan = f * 1024});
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

namespace {

// A copy whose samples are intact but whose header, or what follows the samples, says
// something else: each read back differently, or not as written, and each is named.
TEST(Verify, AChangedHeaderFailsAndSaysWhatDiffers) {
  TempDir dir;
  Record(dir / "w.wav", 5);
  Record(dir / "c.csv", 5);
  auto wav = [](const std::function<void(std::string& bytes, size_t fmt)>& change) {
    return [change](const std::string& p) { Edit(p, [&](std::string& t) { change(t, ChunkBody(t, "fmt ")); }); };
  };
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const std::string& path)> damage;
    std::string line;  // what follows "<file>: "
  };
  const std::string header = "header differs from the manifest: ";
  const std::vector<Case> cases = {
      {"the rate", "w.wav", wav([](std::string& t, size_t fmt) { Put<uint32_t>(t, fmt + 4, 44100); }),
       header + "sample rate 44100, manifest 1000"},
      {"the channels, with a block align to match", "w.wav",
       wav([](std::string& t, size_t fmt) {
         Put<uint16_t>(t, fmt + 2, 1);
         Put<uint16_t>(t, fmt + 12, 4);
       }),
       header + "channels 1, manifest 2"},
      {"the block align alone", "w.wav", wav([](std::string& t, size_t fmt) { Put<uint16_t>(t, fmt + 12, 16); }),
       header + "block align 16, manifest's shape 8"},
      {"float samples said to be PCM", "w.wav",
       wav([](std::string& t, size_t fmt) {
         uint16_t tag = 0;
         std::memcpy(&tag, t.data() + fmt, 2);
         Put<uint16_t>(t, tag == 0xFFFE ? fmt + 24 : fmt, 1);  // an extensible fmt's sub-format
       }),
       header + "sample format 32-bit PCM, manifest 32-bit float"},
      {"the LIST/INFO text", "w.wav",
       [](const std::string& p) { Edit(p, [](std::string& t) { t[t.find("Kestrix Analog")] = 'k'; }); },
       header + "SHA-256 of the bytes before the samples"},
      {"100 KB after the data chunk", "w.wav",
       [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << std::string(102400, '\0'); },
       "102400 bytes after the data, manifest 0"},
      {"the CSV's header line", "c.csv",
       [](const std::string& p) { Edit(p, [](std::string& t) { t.replace(0, t.find('\n'), "scan,ch1,ch0"); }); },
       "header line differs from the manifest: scan,ch1,ch0"},
  };
  for (const bool old : {false, true}) {
    for (const Case& c : cases) {
      // An older manifest has no record of the header's text: only what can be told without it.
      if (old && c.line.find("SHA-256") != std::string::npos) continue;
      SCOPED_TRACE(std::string(c.name) + (old ? ", with an older manifest" : ""));
      Copy copy(dir, c.file);
      if (old) MakeOld(copy.path + ".manifest.json");
      c.damage(copy.path);
      const Verdict v = VerifyRecording(copy.path);
      EXPECT_EQ(v.Line, c.file + ": " + c.line);
      EXPECT_FALSE(v.Ok);
    }
  }
}

// The manifest's numbers are what they say: a fraction is not rounded to a count, a number too
// large for its field does not wrap into a small one, and the field is named.
TEST(Verify, ReadsTheManifestsNumbersStrictly) {
  TempDir dir;
  Record(dir / "w.wav", 5);
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a fraction of a frame", [](Json& j) { j["frames_written"] = 5.5; }, "manifest's frames_written is not a whole number: 5.5"},
      {"a whole number written as a fraction", [](Json& j) { j["frames_written"] = 5.0; },
       "manifest's frames_written is not a whole number: 5.0"},
      {"channels that wrap to 2 in 32 bits", [](Json& j) { j["channels"] = 4294967298u; },
       "manifest's channels is out of range: 4294967298"},
      {"a negative count", [](Json& j) { j["frames_taken"] = -1; }, "manifest's frames_taken is out of range: -1"},
      {"no scans in a frame", [](Json& j) { j["scans_per_frame"] = 0; }, "manifest's scans_per_frame is out of range: 0"},
      {"a rate that is text", [](Json& j) { j["scan_rate"] = "1000"; }, "manifest's scan_rate is not a number: \"1000\""},
      {"no rate at all", [](Json& j) { j["scan_rate"] = 0; }, "manifest's scan_rate is out of range: 0"},
      {"lost counts that wrap to 1", [](Json& j) {
         j["frames_lost"] = Json::array({{{"first", 0}, {"count", UINT64_MAX}, {"cause", "queue full"}},
                                         {{"first", 0}, {"count", 2}, {"cause", "queue full"}}});
       },
       "manifest's frames_lost count more frames than frames_taken"},
      {"more scans than the frames hold", [](Json& j) { j["scans_written"] = 21; }, "manifest's scans_written is out of range: 21"},
      {"a state of its own", [](Json& j) { j["state"] = "done"; }, "manifest's state is not one this program writes: done"},
      {"no frames_written", [](Json& j) { j.erase("frames_written"); }, "manifest lacks frames_written"},
      {"a checksum that is none", [](Json& j) { j["sha256"] = "abc"; }, "manifest's sha256 is not a SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy(dir, "w.wav");
    EditJson(copy.path + ".manifest.json", c.change);
    const Verdict v = VerifyRecording(copy.path);
    EXPECT_EQ(v.Line, "w.wav: " + c.line);
    EXPECT_FALSE(v.Ok);
  }
}

// A replay's source seldom ends on a frame's boundary: its last frame is short, and a file
// that holds it whole is complete, with manifests of this version and older ones alike.
TEST(Verify, AShortLastFrameIsPartOfACompleteFile) {
  TempDir dir;
  Record(dir / "w.wav", 5, 3);
  Record(dir / "c.csv", 5, 3);
  struct Case {
    const char* name;
    std::string file;
    bool old;
    std::function<void(const std::string& path)> damage;
    bool ok;
    std::string line;
  };
  const auto cutScan = [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 8); };
  const auto cutRow = [](const std::string& p) {
    Edit(p, [](std::string& t) { t.erase(t.rfind('\n', t.size() - 2) + 1); });
  };
  const std::vector<Case> cases = {
      {"a WAV", "w.wav", false, nullptr, true, "complete, 5 frames, none lost, checksum matches"},
      {"a CSV", "c.csv", false, nullptr, true, "complete, 5 frames, none lost, checksum matches"},
      {"a WAV, older manifest", "w.wav", true, nullptr, true, "complete, 5 frames, none lost, checksum matches"},
      {"a CSV, older manifest", "c.csv", true, nullptr, true, "complete, 5 frames, none lost, checksum matches"},
      {"a WAV without its last scan", "w.wav", false, cutScan, false,
       "complete, 4 frames, none lost, 1 of them missing, checksum differs"},
      {"a CSV without its last row", "c.csv", false, cutRow, false,
       "complete, 4 frames, none lost, 1 of them missing, checksum differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy(dir, c.file);
    if (c.old) MakeOld(copy.path + ".manifest.json");
    if (c.damage) c.damage(copy.path);
    const Verdict v = VerifyRecording(copy.path);
    EXPECT_EQ(v.Line, c.file + ": " + c.line);
    EXPECT_EQ(v.Ok, c.ok);
  }
  EXPECT_EQ(nlohmann::json::parse(ReadText(dir / "w.wav.manifest.json"))["scans_written"], 4 * 4 + 3);
}

// A run that wrote no frame leaves a file of its header alone (libsndfile lays it out apart
// for it): it verifies with its manifest, and with one of an older version.
TEST(Verify, ARecordingOfNoFramesVerifies) {
  TempDir dir;
  Record(dir / "w.wav", 0);
  Record(dir / "c.csv", 0);
  for (const bool old : {false, true}) {
    for (const std::string file : {"w.wav", "c.csv"}) {
      SCOPED_TRACE(file + (old ? ", older manifest" : ""));
      Copy copy(dir, file);
      if (old) MakeOld(copy.path + ".manifest.json");
      const Verdict v = VerifyRecording(copy.path);
      EXPECT_EQ(v.Line, file + ": complete, 0 frames, none lost, checksum matches");
      EXPECT_TRUE(v.Ok);
    }
  }
}

// An RF64 header may declare up to 2^64 - 1 bytes of data: one past the file's end is read as
// far as the file goes, and its sum with the header's size must not wrap into "bytes after".
TEST(Verify, AnRf64DataSizePastTheEndLeavesNothingAfterTheData) {
  TempDir dir;
  Record(dir / "w.wav", 5);
  Copy copy(dir, "w.wav");
  MakeOld(copy.path + ".manifest.json");  // the header's digest would tell the change first
  Edit(copy.path, [](std::string& t) {
    const size_t junk = ChunkBody(t, "JUNK");  // the room libsndfile keeps for a ds64 chunk
    ASSERT_GE(t.size(), junk + 16);
    t.replace(0, 4, "RF64");
    t.replace(junk - 8, 4, "ds64");
    Put<uint64_t>(t, junk + 8, UINT64_MAX - 40);
    Put<uint32_t>(t, ChunkBody(t, "data") - 4, 0xFFFFFFFFu);
  });
  const Verdict v = VerifyRecording(copy.path);
  EXPECT_EQ(v.Line, "w.wav: complete, 5 frames, none lost, checksum matches");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory needs an address space beyond any cap
#else
constexpr bool kSanitized = false;
#endif

struct ChildVerdict {
  bool Finished = false;  // within the time-out
  bool Ok = false;
  std::string Line;
  long PeakKb = 0;  // the child's largest resident size
};

// VerifyRecording(path) in a child process: one that blocks or reads without end is ended
// after a generous time-out and its memory capped (unsanitized), so the test fails instead of
// hanging or taking the machine's memory; its peak resident size is measured apart from ours.
ChildVerdict VerifyInChild(const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!kSanitized) {
      const rlimit cap{3ull << 30, 3ull << 30};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    try {
      const Verdict v = VerifyRecording(path);
      const std::string text = (v.Ok ? "1" : "0") + v.Line;
      [[maybe_unused]] const ssize_t n = ::write(out[1], text.data(), text.size());
    } catch (...) {
      ::_exit(3);  // never back into the test runner: the parent reports it
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ChildVerdict c;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      c.Finished = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!c.Finished) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  c.Finished = c.Finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  c.PeakKb = usage.ru_maxrss;
  if (!text.empty()) {
    c.Ok = text[0] == '1';
    c.Line = text.substr(1);
  }
  return c;
}

// Whatever is named, or linked as its manifest, --verify reads only regular files and bounded
// manifests: anything else is one line, at once, and the next file is checked as ever.
TEST(Verify, WhatIsNoRegularFileFailsAloneAtOnce) {
  TempDir dir;
  Record(dir / "w.wav", 5);
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const std::string& path)> make;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a folder", "sub", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"a FIFO", "f.wav", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a device", "z.wav", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a FIFO as the manifest", "w.wav",
       [](const std::string& p) {
         fs::remove(p + ".manifest.json");
         ASSERT_EQ(::mkfifo((p + ".manifest.json").c_str(), 0600), 0);
       },
       "no manifest (w.wav.manifest.json: not a regular file)"},
      {"a device as the manifest", "w.wav",
       [](const std::string& p) {
         fs::remove(p + ".manifest.json");
         fs::create_symlink("/dev/zero", p + ".manifest.json");
       },
       "no manifest (w.wav.manifest.json: not a regular file)"},
      {"a manifest of 1 GiB", "w.wav", [](const std::string& p) { fs::resize_file(p + ".manifest.json", 1ull << 30); },
       "no manifest (w.wav.manifest.json: larger than 16 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy(dir, c.file);
    c.make(copy.path);
    const ChildVerdict v = VerifyInChild(copy.path);
    EXPECT_TRUE(v.Finished) << "verify blocked, read without end or crashed";
    if (!v.Finished) continue;
    EXPECT_EQ(v.Line, c.file + ": " + c.line);
    EXPECT_FALSE(v.Ok);
    // The intact recording beside it verifies as ever.
    if (c.file != "w.wav") EXPECT_TRUE(VerifyRecording(copy.dir / "w.wav").Ok);
  }
}

// Memory stays flat whatever the file's size: a 256 MiB recording (sparse on disk), complete
// and intact, verifies in a child whose peak resident size grows by far less than the file.
TEST(Verify, MemoryStaysFlatWhateverTheFileSize) {
  TempDir dir;
  Record(dir / "big.wav", 1);
  const std::string path = dir / "big.wav";
  constexpr uint64_t kData = 256ull << 20;
  constexpr uint64_t kFrameBytes = 2 * 4 * 4;
  std::string head = ReadText(path);
  const size_t data = ChunkBody(head, "data");
  Sha256 samples;
  samples.Add(head.data() + data, kFrameBytes);  // the one frame recorded, then zeros
  const std::vector<char> zeros(1 << 20, 0);
  for (uint64_t left = kData - kFrameBytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    samples.Add(zeros.data(), n);
    left -= n;
  }
  head.resize(data + kFrameBytes);
  Put<uint32_t>(head, 4, static_cast<uint32_t>(data + kData - 8));
  Put<uint32_t>(head, data - 4, static_cast<uint32_t>(kData));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
  fs::resize_file(path, data + kData);
  Sha256 header;
  header.Add(head.data(), data);
  const uint64_t frames = kData / kFrameBytes;
  EditJson(path + ".manifest.json", [&](auto& j) {
    j["frames_taken"] = frames;
    j["frames_written"] = frames;
    j["scans_written"] = frames * 4;
    j["bytes"] = data + kData;
    j["sha256"] = samples.Hex();
    j["header_sha256"] = header.Hex();
  });
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const ChildVerdict v = VerifyInChild(path);
  ASSERT_TRUE(v.Finished);
  EXPECT_EQ(v.Line, "big.wav: complete, " + std::to_string(frames) + " frames, none lost, checksum matches");
  EXPECT_TRUE(v.Ok);
  EXPECT_LT(v.PeakKb, self.ru_maxrss + 64 * 1024) << "peak resident kB; the file is " << (kData >> 10) << " kB";
}

}  // namespace
