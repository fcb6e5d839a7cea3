// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <initializer_list>
#include <memory>
#include <string>

#include "FrameSink.h"
#include "TextRules.h"

enum class RecordFormat { Wav, Csv };

// A path ending in ".csv" (any case) records CSV; any other path records WAV, and gets
// ".wav" appended unless it ends in ".wav" already.
struct RecordTarget {
  std::string Path;  // with its extension
  RecordFormat Format;
};
RecordTarget RecordTargetFor(const std::string& path);

// Empty when recordings can be created in `folder` ("" for the current directory); else one
// line saying why not ("cannot record to data: No such file or directory").
std::string RecordFolderProblem(const std::string& folder);

// The n-th candidate name (n >= 1, at most kMaxRecordCandidates: enough to step past any
// plausible number of earlier recordings, and no endless loop) for `path`: the path itself,
// then "name-2.ext", "name-3.ext"...
std::string NumberedPath(const std::string& path, int n);

// Creates the first candidate of `path` that does not exist yet, exclusively (O_EXCL), so
// no file is ever overwritten, not even by a race; a candidate one of whose companions (the
// candidate followed by one of `companionSuffixes`) exists is passed over too. The open
// descriptor, or -1 with the reason in `error`; `created` is the path actually used.
int CreateExclusive(const std::string& path, std::string& created, std::string& error,
                    std::initializer_list<const char*> companionSuffixes = {});

// Opens the recording file for `path` (format by its extension, see RecordTargetFor), at a
// name whose events file (EventsFile.h) and manifest (Manifest.h) do not exist either.
std::unique_ptr<FrameSink> OpenRecordFile(const std::string& path, const RunShape& run,
                                          std::string& error);
