// The move of the answer file into ANSWER<N>.SAV: every line with CR LF, a
// master without a last line end, the next run's finishing of a stopped move
// (of this version's journal and an earlier one's), the journal's layout.
#include "upgrade/answers.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/answers/answers_test.h"
#include "tests/support/gt_fixture.h"
#include "upgrade/caller.h"
#include "upgrade/config.h"

namespace {

using namespace answerstest;

// The whole answer file moves, whatever its line ends: every line arrives
// with CR LF after the master file's old bytes; answerLines keeps the first 100.
TEST(ArchiveAnswers, AppendsEveryLineWithCrLfAndKeepsTheFirstHundred) {
  GtDir dir;
  std::vector<std::string> lines = {"<< MARY JONES >>"};
  for (int i = 1; i <= 140; ++i) lines.push_back("Mary's answer " + std::to_string(i));
  lines.push_back(".");
  lines.insert(lines.end(), JohnBlock.begin(), JohnBlock.end());
  lines.push_back("a last line without its end");
  std::string bytes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const char* ends[] = {"\r\n", "\n", "\r"};
    bytes += lines[i] + (i + 1 < lines.size() ? ends[i % 3] : "");
  }
  gttest::WriteBytes(dir / "ANSWER5.BBS", bytes);
  gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);

  Stage stage(dir, {"5", "A", "B", "3"});
  ASSERT_TRUE(stage.Judge());
  EXPECT_EQ(stage.state.outcome, upgrade::OutcomeAll);
  EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster + DosLines(lines));
  EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS"));
  ASSERT_EQ(stage.state.answerLines.size(), upgrade::AnswerLinesKept);
  EXPECT_EQ(stage.state.answerLines, std::vector<std::string>(lines.begin(), lines.begin() + 100));
}
// the first moved line does not run into it.
TEST(ArchiveAnswers, MasterWithoutALastLineEndGetsOne) {
  for (const std::string& tail : {std::string("no end"), std::string("bare CR\r")}) {
    GtDir dir;
    gttest::WriteBytes(dir / "ANSWER5.BBS", DosLines(JohnBlock));
    gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster + tail);
    Stage stage(dir, {"5", "A", "A", "3"});
    ASSERT_TRUE(stage.Judge()) << tail;
    std::string ended = tail;
    if (ended.back() != '\r') ended += '\r';
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"),
              OldMaster + ended + "\n" + DosLines(JohnBlock))
        << tail;
  }
}

// Every file of a directory, by name, with its bytes.
std::map<std::string, std::string> FilesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file())
      files[entry.path().filename().string()] = gttest::ReadBytes(entry.path());
  return files;
}

// A stopped move set aside: every file as it was, the journal as
// ANSWER5.J00 and the moved file (when there was one) as ANSWER5.M00, and the
// error log says so; the run went on.
void ExpectSetAside(const GtDir& dir, const std::map<std::string, std::string>& filesBefore,
                    bool moved) {
  const auto filesAfter = FilesIn(dir.root);
  for (const auto& [name, bytes] : filesBefore) {
    const std::string now = name == "ANSWER5.JNL"   ? "ANSWER5.J00"
                            : name == "ANSWER5.MOV" ? "ANSWER5.M00"
                                                    : name;
    ASSERT_TRUE(filesAfter.count(now)) << now;
    EXPECT_TRUE(filesAfter.at(now) == bytes) << now;
  }
  EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.JNL"));
  EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.MOV"));
  const std::string expected =
      std::string(LogStamp) + "D:\\GT\\ANSWER5.JNL does not fit D:\\GT\\ANSWER5.SAV and the " +
      "answer file: the stopped move is set aside as D:\\GT\\ANSWER5.J00" +
      (moved ? " and D:\\GT\\ANSWER5.M00" : "") +
      ", nothing was removed (compare them with the master file, whose lines may be there "
      "twice, then remove them)\r\n";
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), expected);
}

// The journal of a stopped move of the file at path, as the move wrote it.
std::string JournalOf(std::uint64_t masterBytes, std::uint64_t answerBytes, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return upgrade::EncodeMoveJournal({masterBytes, answerBytes});
  return upgrade::EncodeMoveJournal({masterBytes, answerBytes,
                                     static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino)});
}

// What an archive stopped part way leaves, as the next run finds it, whatever
// that run does: with all answers it moves the file itself; a caller declined
// by the level check only finishes the stopped move. The journal holds the
// master's length before the stopped move and the identity of the file it
// moved (the answer file, or the side file it became). Only bytes that are
// the start of the move's own copy are cut; a master that holds the whole
// copy and then what someone appended to it since finishes the move and
// keeps what follows. A journal that does not fit the files never stops the
// board: the stopped move is set aside (ANSWER5.J00, ANSWER5.M00), the error
// log names it, nothing is removed, and the run goes on.
TEST(ArchiveAnswers, NextRunFinishesAStoppedMove) {
  const std::string copied = DosLines({"<< MARY JONES >>", "No"});  // part of the move, cut short
  const std::string answers = DosLines(Join(MaryBlock, JohnBlock));
  const std::string halfLine = ".\r\n<< JO";  // the copy goes on: a line cut short
  const std::string newHostFile = DosLines({"<< PETER PAN >>", "Hook", "."});
  const std::string foreign = DosLines({"<< WENDY DARLING >>", "Yes", "."});
  enum Names { AnswerFile, SideFile, Neither };
  struct StopCase {
    std::string name;
    std::string tail;  // the next run's command line
    std::optional<std::string> answersBefore, movedBefore;
    std::optional<std::size_t> journalBytes;  // of the journal that the stop left
    Names journalNames;                       // the file whose identity it holds
    std::string masterBefore;
    std::optional<std::string> answersAfter;
    std::string masterAfter;
    bool fits = true;
    std::optional<std::string> rewriteBefore = std::nullopt;  // ANSWER5.NEW
  };
  const std::size_t whole = upgrade::MoveJournal::Bytes;
  // clang-format off
  const std::vector<StopCase> cases = {
      {"journal, no side file: cut back, moved again", "5 A B 0", answers, std::nullopt, whole,
       AnswerFile, OldMaster + copied, std::nullopt, OldMaster + answers},
      {"the same, the caller declined", "5 B C 0", answers, std::nullopt, whole, AnswerFile,
       OldMaster + copied + halfLine, answers, OldMaster},
      {"the host appended after the stop", "5 B C 0", answers + newHostFile, std::nullopt, whole,
       AnswerFile, OldMaster + copied, answers + newHostFile, OldMaster},
      {"a journal cut short: nothing was copied", "5 B C 0", answers, std::nullopt, 20,
       AnswerFile, OldMaster, answers, OldMaster},
      {"journal and side file: the move was complete", "5 B C 0", std::nullopt, answers, whole,
       SideFile, OldMaster + answers, std::nullopt, OldMaster + answers},
      {"and the host made a new answer file", "5 B C 0", newHostFile, answers, whole, SideFile,
       OldMaster + answers, newHostFile, OldMaster + answers},
      {"side file that gained lines after the copy: they are taken up", "5 B C 0", std::nullopt,
       answers + newHostFile, whole, SideFile, OldMaster + answers, std::nullopt,
       OldMaster + answers + newHostFile},
      {"side file alone", "5 A B 0", newHostFile, answers, std::nullopt, Neither,
       OldMaster + answers, newHostFile, OldMaster + answers},
      {"journal, and the answer file gone: whole lines stay", "5 B C 0", std::nullopt,
       std::nullopt, whole, Neither, OldMaster + copied + "half a li", std::nullopt,
       OldMaster + copied},
      {"journal, and another answer file: whole lines stay", "5 B C 0", newHostFile,
       std::nullopt, whole, Neither, OldMaster + copied + halfLine, newHostFile,
       OldMaster + copied + ".\r\n"},
      {"a rewrite of outcome some cut short: its side file goes", "5 B C 0", answers,
       std::nullopt, std::nullopt, Neither, OldMaster, answers, OldMaster, true, MaryBlock[0]},
      // The whole copy, then lines that another program appended to the
      // master after the stop: the move is finished, they stay.
      {"lines appended to the master after the whole copy", "5 B C 0", answers, std::nullopt,
       whole, AnswerFile, OldMaster + answers + foreign, std::nullopt,
       OldMaster + answers + foreign},
      {"the same after the rename", "5 B C 0", std::nullopt, answers, whole, SideFile,
       OldMaster + answers + foreign, std::nullopt, OldMaster + answers + foreign},
      {"the same, all answers", "5 A B 0", answers, std::nullopt, whole, AnswerFile,
       OldMaster + answers + foreign, std::nullopt, OldMaster + answers + foreign},
      // Bytes that are not the move's own: nothing is cut, the move is set aside.
      {"lines appended to the master after part of the copy", "5 B C 0", answers, std::nullopt,
       whole, AnswerFile, OldMaster + copied + foreign, answers, OldMaster + copied + foreign,
       false},
      {"the same after the rename", "5 B C 0", std::nullopt, answers, whole, SideFile,
       OldMaster + copied + foreign, std::nullopt, OldMaster + copied + foreign, false},
      {"a journal restored from an older move", "5 B C 0", answers, std::nullopt, whole,
       AnswerFile, OldMaster + foreign, answers, OldMaster + foreign, false},
      {"a master cut below the noted length", "5 B C 0", answers, std::nullopt, whole,
       AnswerFile, OldMaster.substr(0, 5), answers, OldMaster.substr(0, 5), false},
      {"a side file that is not the master's", "5 B C 0", std::nullopt, newHostFile, whole,
       SideFile, OldMaster + answers, std::nullopt, OldMaster + answers, false},
  };
  // clang-format on
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    if (c.answersBefore) gttest::WriteBytes(dir / "ANSWER5.BBS", *c.answersBefore);
    if (c.movedBefore) gttest::WriteBytes(dir / "ANSWER5.MOV", *c.movedBefore);
    if (c.rewriteBefore) gttest::WriteBytes(dir / "ANSWER5.NEW", *c.rewriteBefore);
    const fs::path named = c.journalNames == AnswerFile ? dir / "ANSWER5.BBS"
                           : c.journalNames == SideFile ? dir / "ANSWER5.MOV"
                                                        : dir / "NONE";
    const std::uint64_t masterBytes =
        c.name.find("older move") != std::string::npos ? 3 : OldMaster.size();
    const std::string journal = JournalOf(masterBytes, answers.size(), named);
    if (c.journalBytes) gttest::WriteBytes(dir / "ANSWER5.JNL", journal.substr(0, *c.journalBytes));
    gttest::WriteBytes(dir / "ANSWER5.SAV", c.masterBefore);
    const auto filesBefore = FilesIn(dir.root);
    InProcessRun run(dir);
    run.Run(c.tail);
    EXPECT_TRUE(ScreenShows(run, "Thanks for using Quorvane")) << c.name;
    if (!c.fits) {
      ExpectSetAside(dir, filesBefore, c.movedBefore.has_value());
      continue;
    }
    EXPECT_EQ(gttest::Exists(dir / "ANSWER5.BBS"), c.answersAfter.has_value()) << c.name;
    if (c.answersAfter) {
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"), *c.answersAfter) << c.name;
    }
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), c.masterAfter) << c.name;
    for (const char* side : {"ANSWER5.JNL", "ANSWER5.MOV", "ANSWER5.NEW"})
      EXPECT_FALSE(gttest::Exists(dir / side)) << side;
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR")) << gttest::ReadBytes(dir / "QUORVANE.ERR");
  }
}

// A move that an earlier version began and a stop cut short, the program
// upgraded since: its journal has the old layout of 28 bytes (the signature,
// the master's length before, the answer file's length, an FNV-1a check of
// bytes 0-23) and names no file. The next run finishes the move by today's
// rules, so every line ends up in the master exactly once; where only the
// identity could tell the moved file from a new one, the move is set aside
// and every file stays.
TEST(ArchiveAnswers, NextRunFinishesAMoveStoppedByAnEarlierVersion) {
  const std::string answers = DosLines(Join(MaryBlock, JohnBlock));
  const std::string copied = answers.substr(0, answers.size() / 2);  // a line cut short
  const std::string newHostFile = DosLines({"<< PETER PAN >>", "Hook", "."});
  const std::string foreign = DosLines({"<< WENDY DARLING >>", "Yes", "."});
  std::string journal(28, '\0');
  journal.replace(0, 8, "QVMOVE\r\n");
  const auto put = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      journal[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(8, OldMaster.size(), 8);
  put(16, answers.size(), 8);
  std::uint32_t check = 2166136261u;
  for (std::size_t i = 0; i < 24; ++i) {
    check ^= static_cast<unsigned char>(journal[i]);
    check *= 16777619u;
  }
  put(24, check, 4);
  struct OldCase {
    std::string name;
    std::string tail;
    std::optional<std::string> answersBefore, movedBefore;
    std::string masterBefore;
    std::optional<std::string> answersAfter;
    std::string masterAfter;
    bool fits = true;
  };
  // clang-format off
  const std::vector<OldCase> cases = {
      {"stopped in the copy, all answers: moved once", "5 A B 0", answers, std::nullopt,
       OldMaster + copied, std::nullopt, OldMaster + answers},
      {"stopped in the copy, the caller declined: cut back", "5 B C 0", answers, std::nullopt,
       OldMaster + copied, answers, OldMaster},
      {"stopped after the rename: the rest is copied", "5 B C 0", std::nullopt, answers,
       OldMaster + copied, std::nullopt, OldMaster + answers},
      {"the answer file gone: whole lines stay", "5 B C 0", std::nullopt, std::nullopt,
       OldMaster + copied, std::nullopt, OldMaster + copied.substr(0, copied.rfind('\n') + 1)},
      {"lines appended to the master after the stop", "5 B C 0", answers, std::nullopt,
       OldMaster + copied + foreign, answers, OldMaster + copied + foreign, false},
      {"another answer file: no identity to tell", "5 B C 0", newHostFile, std::nullopt,
       OldMaster + copied, newHostFile, OldMaster + copied, false},
      {"the whole copy and more: no identity to tell", "5 B C 0", answers, std::nullopt,
       OldMaster + answers + foreign, answers, OldMaster + answers + foreign, false},
  };
  // clang-format on
  for (const OldCase& c : cases) {
    SCOPED_TRACE(c.name);
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    if (c.answersBefore) gttest::WriteBytes(dir / "ANSWER5.BBS", *c.answersBefore);
    if (c.movedBefore) gttest::WriteBytes(dir / "ANSWER5.MOV", *c.movedBefore);
    gttest::WriteBytes(dir / "ANSWER5.JNL", journal);
    gttest::WriteBytes(dir / "ANSWER5.SAV", c.masterBefore);
    const auto filesBefore = FilesIn(dir.root);
    InProcessRun run(dir);
    run.Run(c.tail);
    EXPECT_TRUE(ScreenShows(run, "Thanks for using Quorvane"));
    if (!c.fits) {
      ExpectSetAside(dir, filesBefore, c.movedBefore.has_value());
      continue;
    }
    EXPECT_EQ(gttest::Exists(dir / "ANSWER5.BBS"), c.answersAfter.has_value());
    if (c.answersAfter) {
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"), *c.answersAfter);
    }
    const std::string master = gttest::ReadBytes(dir / "ANSWER5.SAV");
    EXPECT_EQ(master, c.masterAfter);
    for (const char* side : {"ANSWER5.JNL", "ANSWER5.MOV", "ANSWER5.NEW"})
      EXPECT_FALSE(gttest::Exists(dir / side)) << side;
  }
}

// The journal is read back only when it is whole: every shorter prefix and
// every changed byte is refused, so a journal cut short as it was written is
// never taken for a length to cut the master file back to.
TEST(MoveJournal, OnlyAWholeJournalReadsBack) {
  const upgrade::MoveJournal written{0x0123456789ABCDEFull, 4096, 0x801, 0xFEDCBA9876543210ull};
  const std::string bytes = upgrade::EncodeMoveJournal(written);
  ASSERT_EQ(bytes.size(), upgrade::MoveJournal::Bytes);
  upgrade::MoveJournal read;
  ASSERT_TRUE(upgrade::DecodeMoveJournal(bytes, read));
  EXPECT_EQ(read.masterBytes, written.masterBytes);
  EXPECT_EQ(read.answerBytes, written.answerBytes);
  EXPECT_EQ(read.answerDevice, written.answerDevice);
  EXPECT_EQ(read.answerInode, written.answerInode);
  for (std::size_t size = 0; size < bytes.size(); ++size)
    EXPECT_FALSE(upgrade::DecodeMoveJournal(bytes.substr(0, size), read)) << size;
  EXPECT_FALSE(upgrade::DecodeMoveJournal(bytes + "x", read));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(upgrade::DecodeMoveJournal(changed, read)) << i;
  }
}

}  // namespace
