// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "CsvSink.h"
#include "EventsFile.h"
#include "Manifest.h"
#include "TextRules.h"
#include "WavSink.h"

// Finds a free name for a recording and opens it in the format its extension asks for.
// OpenRecordFile settles name and format with RecordTargetFor, has CreateExclusive try the names
// NumberedPath makes, and hands the new descriptor to a CSV or WAV sink; a failure on the way
// gives null and a reason. RecordFolderProblem stands apart: it only looks at the folder and
// creates nothing.
std::string RecordFolderProblem(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot record to " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "cannot record to " + path + ": " + std::strerror(ENOTDIR);
  if (::access(path.c_str(), W_OK | X_OK) != 0)
    return "cannot record to " + path + ": " + std::strerror(errno);
  return {};
}

RecordTarget RecordTargetFor(const std::string& path) {
  std::string named = WithRecordExtension(path);
  // Judged on the completed name, so format and extension agree.
  const RecordFormat format = EndsWithNoCase(named, ".csv") ? RecordFormat::Csv : RecordFormat::Wav;
  return {std::move(named), format};
}

std::string NumberedPath(const std::string& path, int n) {
  if (n <= 1) return path;
  // Before the extension; a name that starts with its only dot has none.
  const size_t cut = path.size() - std::filesystem::path(path).extension().native().size();
  // "take.wav" with n = 2 is cut at 4 and gives "take-2.wav"; ".wav" has no extension and gives
  // ".wav-2".
  return path.substr(0, cut) + "-" + std::to_string(n) + path.substr(cut);
}

int CreateExclusive(const std::string& path, std::string& created, std::string& error,
                    std::initializer_list<const char*> companionSuffixes) {
  for (int n = 1; n <= kMaxRecordCandidates; ++n) {
    const std::string candidate = NumberedPath(path, n);
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as a taken name.
    if (std::any_of(companionSuffixes.begin(), companionSuffixes.end(),
                    [&](const char* suffix) { return ::lstat((candidate + suffix).c_str(), &st) == 0; }))
      continue;
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      created = candidate;
      return fd;
    }
    // Only a taken name is worth another try; other errors end the search at once.
    if (errno != EEXIST) {
      error = "cannot create " + candidate + ": " + std::strerror(errno);
      return -1;
    }
  }
  error = "cannot create " + path + ": no free name";
  return -1;
}

std::unique_ptr<FrameSink> OpenRecordFile(const std::string& path, const RunShape& run,
                                          std::string& error) {
  const RecordTarget target = RecordTargetFor(path);
  std::string created;
  const int fd = CreateExclusive(target.Path, created, error, {kEventsFileSuffix, kManifestSuffix});
  if (fd < 0) return nullptr;
  if (target.Format == RecordFormat::Csv) {
    auto sink = std::make_unique<CsvSink>(fd, created, run);
    // The CSV sink needs this separate call before use, while the WAV sink is asked through Ok()
    // once constructed.
    if (!sink->Start()) {
      error = sink->Error();
      return nullptr;
    }
    return sink;
  }
  auto sink = std::make_unique<WavSink>(fd, created, run);
  if (!sink->Ok()) {
    error = sink->Error();
    return nullptr;
  }
  return sink;
}
