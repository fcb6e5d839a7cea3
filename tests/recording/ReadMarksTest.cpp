// SPDX-License-Identifier: GPL-3.0-or-later
// The marks a replay reads back from a recording's events file: what this program writes comes
// back in scan order; a label a script's `mark` would refuse is refused here too; and a file
// that is not one of ours costs a bounded read, with one line saying what was left out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "EventsFile.h"
#include "RecordingFiles.h"

namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string MarkRow(int64_t scan, const std::string& labelField) {
  return std::to_string(scan) + ",0.000000000,mark,mark,,0.5," + labelField + "\n";
}

std::vector<std::pair<int64_t, std::string>> Pairs(const std::vector<RecordedMark>& marks) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const RecordedMark& m : marks) out.emplace_back(m.Scan, m.Label);
  return out;
}

// Rows as the recorder writes them, crossings among them, quoted labels, CRLF line ends and
// marks out of scan order: the marks come back in scan order, nothing to say.
TEST(ReadMarks, ReadsWhatTheRecorderWritesInScanOrder) {
  TempDir dir;
  std::string text = kEventsHeader;
  FrameEvent mark;
  mark.Source = EventSource::Mark;
  mark.Kind = EventKind::Mark;
  for (const auto& [scan, label] : std::vector<std::pair<int64_t, std::string>>{
           {2047, "dose 2, \"left\""}, {10, "caf\u00e9"}, {900, "plain"}}) {
    mark.Scan = scan;
    mark.Label = label;
    text += EventsCsvRow(mark);
    text += "5,0.000145454,limit1,rising,2.5,2.51,\n";
  }
  WriteText(dir / "a.wav.events.csv", text);
  std::string note = "stale";
  EXPECT_EQ(Pairs(ReadMarks(dir / "a.wav.events.csv", note)),
            (std::vector<std::pair<int64_t, std::string>>{{10, "caf\u00e9"}, {900, "plain"}, {2047, "dose 2, \"left\""}}));
  EXPECT_EQ(note, "");

  // Thousands of rows over several read blocks: quoted labels (doubled quotes, commas, line
  // ends of the row) land on every side of a block's edge.
  text = kEventsHeader;
  std::vector<std::pair<int64_t, std::string>> expected;
  for (int64_t scan = 0; scan < 6000; ++scan) {
    if (scan % 3 != 0) {
      text += std::to_string(scan) + ",0.5,limit2,falling,-1.25,-1.5,\n";
      continue;
    }
    mark.Scan = scan;
    mark.Label = "say \"" + std::string(static_cast<size_t>(scan % 37), 'q') + "\", " + std::to_string(scan);
    text += EventsCsvRow(mark);
    expected.emplace_back(scan, mark.Label);
  }
  ASSERT_GT(text.size(), 4u << 16);
  WriteText(dir / "long.wav.events.csv", text);
  EXPECT_EQ(Pairs(ReadMarks(dir / "long.wav.events.csv", note)), expected);
  EXPECT_EQ(note, "");

  // Each byte of a quoted mark, doubled quote and comma included, at a block's edge in turn.
  for (size_t shift = 0; shift < 40; ++shift) {
    std::string edge = kEventsHeader;
    while (edge.size() + 100 < (1u << 16) - 20 - shift) edge += "1,0.1,limit3,rising,0.25,0.5," + std::string(40, ' ') + "\n";
    edge += "1," + std::string((1u << 16) - 20 - shift - edge.size(), '0') + ",limit1,level,1,1,\n";
    edge += "9,0.1,mark,mark,,0.5,\"x\"\"y,z\"\r\n9,0.1,limit1,rising,1,1,\n";
    WriteText(dir / "edge.wav.events.csv", edge);
    EXPECT_EQ(Pairs(ReadMarks(dir / "edge.wav.events.csv", note)),
              (std::vector<std::pair<int64_t, std::string>>{{9, "x\"y,z"}}))
        << shift;
    EXPECT_EQ(note, "") << shift;
  }

  std::string crlf = "scan,time_s,source,kind,level,value,label\r\n7,0.1,mark,mark,,0.5,\"a, b\"\r\n8,0.1,mark,mark,,0.5,c\r\n";
  WriteText(dir / "b.wav.events.csv", crlf);
  EXPECT_EQ(Pairs(ReadMarks(dir / "b.wav.events.csv", note)),
            (std::vector<std::pair<int64_t, std::string>>{{7, "a, b"}, {8, "c"}}));
  EXPECT_EQ(note, "");
}

// Each label that `mark` refuses, between two good marks: refused with the same reason, and
// the marks around it kept.
TEST(ReadMarks, RefusesTheLabelsAScriptsMarkRefuses) {
  struct Case {
    const char* name;
    std::string field;  // as it stands in the file
    std::string why;
  };
  const Case cases[] = {
      {"escape sequence", "\x1b[2J\x1b]0;pwned\x07", "label contains a control character"},
      {"bell", "ding\x07", "label contains a control character"},
      {"line end", "\"one\r\ntwo\"", "label contains a control character"},
      {"forged log line", "\"x\nAcquisition stopped\"", "label contains a control character"},
      {"invalid UTF-8", "caf\xe9", "label is not valid UTF-8"},
      {"overlong UTF-8", "\xc0\xaf", "label is not valid UTF-8"},
      {"bidirectional control", "a\u202Evaw.csv", "label contains a bidirectional control"},
      {"too long", std::string(201, 'x'), "label longer than 200 bytes"},
      {"empty", "", "mark needs a label"},
      {"scan not a number", "", "its scan is not a number"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string text = std::string(kEventsHeader) + MarkRow(1, "before");
    text += c.why == "its scan is not a number" ? "1e3,0.0,mark,mark,,0.5,label\n" : MarkRow(2, c.field);
    text += MarkRow(3, "after");
    WriteText(dir / "take.csv.events.csv", text);
    std::string note;
    EXPECT_EQ(Pairs(ReadMarks(dir / "take.csv.events.csv", note)),
              (std::vector<std::pair<int64_t, std::string>>{{1, "before"}, {3, "after"}}))
        << c.name;
    EXPECT_EQ(note, "Marks of take.csv.events.csv: 2 kept, 1 refused (line 3: " + c.why + ")") << c.name;
  }
  // A 200-byte label is the most a script may send: kept.
  TempDir dir;
  WriteText(dir / "x.events.csv", std::string(kEventsHeader) + MarkRow(4, std::string(200, 'y')));
  std::string note;
  EXPECT_EQ(ReadMarks(dir / "x.events.csv", note).size(), 1u);
  EXPECT_EQ(note, "");
}

// Reading stops at the first row longer than a row can be, at a quoted field that never ends,
// past the number of marks or of bytes allowed; what came before is kept, one line says where
// it stopped. A 3 GiB file (sparse) whose quote never closes costs one block, not 3 GiB.
TEST(ReadMarks, AHostileOrHugeFileIsReadOnlyWithinItsLimits) {
  TempDir dir;
  const std::string head = std::string(kEventsHeader) + MarkRow(5, "kept") + MarkRow(6, "also");
  {
    WriteText(dir / "quote.events.csv", head + "7,0.0,mark,mark,,0.5,\"never closed\n");
    ASSERT_EQ(::truncate((dir / "quote.events.csv").c_str(), 3LL << 30), 0);
  }
  WriteText(dir / "label5mb.events.csv", head + MarkRow(7, std::string(5 << 20, 'z')) + MarkRow(8, "unread"));
  WriteText(dir / "unclosed.events.csv", head + "7,0.0,mark,mark,,0.5,\"open\n8,0.0,mark,mark,,0.5,x\n");
  std::string many = head;
  for (int s = 7; s < 12; ++s) many += MarkRow(s, "m");
  WriteText(dir / "many.events.csv", many);

  struct Case {
    const char* file;
    MarkReadLimits limits;
    size_t kept;
    std::string stopped;
  };
  MarkReadLimits fourMarks;
  fourMarks.MaxMarks = 4;
  MarkReadLimits twoRowsOfBytes;
  twoRowsOfBytes.MaxBytes = head.size() - 3;  // the header and the first mark, most of the second
  const Case cases[] = {
      {"quote.events.csv", {}, 2, "line 4: a row longer than 4096 bytes"},
      {"label5mb.events.csv", {}, 2, "line 4: a row longer than 4096 bytes"},
      {"unclosed.events.csv", {}, 2, "line 4: a quoted field that does not end"},
      {"many.events.csv", fourMarks, 4, "line 6: more than 4 marks"},
      {"many.events.csv", twoRowsOfBytes, 1, "past its first " + std::to_string(head.size() - 3) + " bytes"},
  };
  for (const Case& c : cases) {
    std::string note;
    const std::vector<RecordedMark> marks = ReadMarks(dir / c.file, note, c.limits);
    EXPECT_EQ(marks.size(), c.kept) << c.file;
    if (!marks.empty()) EXPECT_EQ(marks[0].Label, "kept") << c.file;
    EXPECT_EQ(note, "Marks of " + std::string(c.file) + ": " + std::to_string(c.kept) + " kept, the rest not read (" +
                        c.stopped + ")")
        << c.file;
  }
}

}  // namespace
