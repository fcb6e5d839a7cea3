// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers for tests that read recordings back: a private temporary directory, whole files,
// and WAV contents through libsndfile.
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Gives a test a scratch directory that goes away with its TempDir, and reads files back either as
// raw bytes or as decoded float samples with their text tags. ReadWav reports failure in the
// WavContents it returns, so a test checks Ok before it relies on Samples or At.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-rec-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real name. On failure
    // path_ stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct WavContents {
  bool Ok = false;
  std::string Error;
  SF_INFO Info{};
  std::vector<float> Samples;  // Info.frames x Info.channels, scan after scan
  std::string Title, Date, Software, Comment;
  // With 2 channels, scan 3 of channel 1 is Samples[3 * 2 + 1], element 7.
  float At(sf_count_t scan, int channel) const {
    return Samples[static_cast<size_t>(scan) * static_cast<size_t>(Info.channels) +
                   static_cast<size_t>(channel)];
  }
};

inline WavContents ReadWav(const std::string& path) {
  WavContents w;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.Info);
  if (f == nullptr) {
    // There is no handle after a failed open, so libsndfile is asked for its global error.
    w.Error = sf_strerror(nullptr);
    return w;
  }
  w.Samples.resize(static_cast<size_t>(w.Info.frames) * static_cast<size_t>(w.Info.channels));
  const sf_count_t got = sf_readf_float(f, w.Samples.data(), w.Info.frames);
  auto text = [f](int which) {
    const char* s = sf_get_string(f, which);
    return std::string(s != nullptr ? s : "");
  };
  w.Title = text(SF_STR_TITLE);
  w.Date = text(SF_STR_DATE);
  w.Software = text(SF_STR_SOFTWARE);
  w.Comment = text(SF_STR_COMMENT);
  sf_close(f);
  w.Ok = got == w.Info.frames;
  if (!w.Ok) w.Error = "short read";
  return w;
}
