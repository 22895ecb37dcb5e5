// The answer stage: the verdict on the caller's block in ANSWER<N>.BBS, the
// screen texts, the activity log, the level write and the move of the answer
// file into ANSWER<N>.SAV, the failures and the waits for other nodes.
// (archive_test.cpp: the move into the master file.)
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

struct ScreenText {
  int row;
  int column;
  int color;
  std::string text;
};

// Rows 7 to 10 hold nothing but the stage's texts when the stage runs alone:
// the whole rows are compared, so a text that must not be there is caught too.
void ExpectAnswerRows(const InProcessRun& run, const std::vector<ScreenText>& texts,
                      const std::string& label) {
  for (int row = 7; row <= 10; ++row) {
    std::string expected(console::Columns, ' ');
    for (const ScreenText& t : texts)
      if (t.row == row)
        expected.replace(static_cast<std::size_t>(t.column - 1), t.text.size(), t.text);
    expected.erase(expected.find_last_not_of(' ') + 1);
    EXPECT_EQ(run.Row(row), expected) << label << ", row " << row;
  }
  for (const ScreenText& t : texts)
    for (std::size_t i = 0; i < t.text.size(); ++i)
      ASSERT_EQ(run.ColorAt(t.row, t.column + static_cast<int>(i)), t.color)
          << label << ": " << t.text;
}

enum class Master { NotCreated, AsBefore, Appended };

struct Case {
  std::string name;
  std::vector<std::string> words;
  std::optional<std::vector<std::string>> answers;  // the answer file's lines; none: no file
  bool masterBefore;                                // ANSWER5.SAV holds OldMaster at the start
  AnswerOutcome outcome;
  std::string extension;
  std::vector<ScreenText> screen;
  std::string log;  // the activity line's text; empty: nothing logged
  char levelAfter;
  bool answersKept;
  Master master;
  bool userFileOpen;
  std::string optionAfter;
  // What stays of a kept answer file when it is not all of it: the other
  // callers' blocks after outcome some.
  std::optional<std::vector<std::string>> answersLeft = std::nullopt;
};

const std::string NoAnswers = "No answers found to Q# 5";
const std::string NoneLog = "JOHN SMITH failed to answer Q #5.";
const std::string SomeLog = "JOHN SMITH did not answer all of Q #5.";
const std::string UpgradeLog = "JOHN SMITH upgraded to level B.";
const std::string SameLog = "JOHN SMITH answered Q #5.  NO ACCESS ADJUSTMENT";
const std::string Moving = "Moving answers into the Master file.";

const std::vector<ScreenText> NoFileScreen = {{7, 42, 11, NoAnswers}};
const std::vector<ScreenText> NoHeaderScreen = {{10, 2, 12, "Request declined."},
                                                {7, 42, 12, NoAnswers}};
const std::vector<ScreenText> SomeScreen = {{7, 42, 11, "Only some answers found to Q# 5"},
                                            {10, 2, 12, "Request declined."},
                                            {8, 42, 11, "Discarding JOHN SMITH's answers."}};
const std::vector<ScreenText> UpgradeScreen = {{10, 2, 10, "<<< Request Accepted >>>"},
                                               {7, 42, 11, "All of Q# 5 was answered."},
                                               {8, 42, 11, "Upgrading JOHN SMITH to 'B'."},
                                               {9, 42, 11, Moving}};
std::vector<ScreenText> SameScreen(const std::string& row7) {
  return {{7, 42, 11, row7}, {8, 42, 11, "Levels identical - No adjustment."}, {9, 42, 11, Moving}};
}

// Answer files of the cases below.
const std::vector<std::string> NoLines = {};
const std::vector<std::string> OtherCaseHeader = {"<< John Smith >>", "Yes", "."};
const std::vector<std::string> TrailingSpaceHeader = {"<< JOHN SMITH >> ", "Yes", "."};
const std::vector<std::string> EmptyAnswerBlock = {"<< JOHN SMITH >>", "A", "", "C", "."};
const std::vector<std::string> DotAndB = {"<< JOHN SMITH >>", ".", "B", ""};
const std::vector<std::string> AAndB = {"<< JOHN SMITH >>", "A", "B", ""};
const std::vector<std::string> HeaderAndEmpty = {"<< JOHN SMITH >>", ""};
const std::vector<std::string> HeaderOnly = {"<< JOHN SMITH >>"};
const std::vector<std::string> EmptySecondOfThree = {"<< JOHN SMITH >>", "A", "", "C"};
const std::vector<std::string> TwoEmpty = {"<< JOHN SMITH >>", "", ""};
const std::vector<std::string> MaryThenJohnEmpty = Join(MaryBlock, {"<< JOHN SMITH >>", "", "."});

const std::vector<Case>& Cases() {
  using upgrade::OutcomeAll;
  using upgrade::OutcomeNone;
  using upgrade::OutcomeSome;
  // clang-format off
  // One case is three lines: the start, the verdict, the files.
  static const std::vector<Case> cases = {
      {"no answer file", {"5", "A", "B", "3"}, std::nullopt, false,
       OutcomeNone, ".NON", NoFileScreen, NoneLog,
       'A', false, Master::NotCreated, true, "3"},
      {"no answer file, option 4", {"5", "A", "B", "4"}, std::nullopt, true,
       OutcomeNone, ".NON", NoFileScreen, "",
       'A', false, Master::AsBefore, true, "4"},
      {"no answer file, option 04 is not exactly 4", {"5", "A", "B", "04"}, std::nullopt, false,
       OutcomeNone, ".NON", NoFileScreen, NoneLog,
       'A', false, Master::NotCreated, true, "04"},
      {"only another caller's block", {"5", "A", "B", "3"}, MaryBlock, false,
       OutcomeNone, ".NON", NoHeaderScreen, NoneLog,
       'A', true, Master::AsBefore, false, "3"},
      {"empty answer file", {"5", "A", "B", "3"}, NoLines, true,
       OutcomeNone, ".NON", NoHeaderScreen, NoneLog,
       'A', true, Master::AsBefore, false, "3"},
      {"header in other letter case, option 4", {"5", "A", "B", "4"}, OtherCaseHeader, true,
       OutcomeNone, ".NON", NoHeaderScreen, "",
       'A', true, Master::AsBefore, false, "4"},
      {"header with a trailing space", {"5", "A", "B", "3"}, TrailingSpaceHeader, true,
       OutcomeNone, ".NON", NoHeaderScreen, NoneLog,
       'A', true, Master::AsBefore, false, "3"},
      {"four words, an empty answer", {"5", "A", "B", "3"}, EmptyAnswerBlock, true,
       OutcomeSome, ".SOM", SomeScreen, SomeLog,
       'A', false, Master::AsBefore, false, "3"},
      {"four words, an empty answer, option 4 still logs", {"5", "A", "B", "4"}, MaryThenJohnEmpty, false,
       OutcomeSome, ".SOM", SomeScreen, SomeLog,
       'A', true, Master::AsBefore, false, "4", MaryBlock},
      {"two callers' blocks, upgrade", {"5", "A", "B", "3"}, Join(MaryBlock, JohnBlock), true,
       OutcomeAll, ".ALL", UpgradeScreen, UpgradeLog,
       'B', false, Master::Appended, false, "3"},
      {"upgrade, master file missing", {"5", "A", "B", "3"}, Join(JohnBlock, MaryBlock), false,
       OutcomeAll, ".ALL", UpgradeScreen, UpgradeLog,
       'B', false, Master::Appended, false, "3"},
      {"five words, count 2, lines . and B", {"5", "A", "B", "3", "2"}, DotAndB, true,
       OutcomeAll, ".ALL", UpgradeScreen, UpgradeLog,
       'B', false, Master::Appended, false, "3"},
      {"five words, count 2.5 reads two lines", {"5", "A", "B", "3", "2.5"}, AAndB, true,
       OutcomeAll, ".ALL", UpgradeScreen, UpgradeLog,
       'B', false, Master::Appended, false, "3"},
      {"five words, count 0", {"5", "A", "B", "3", "0"}, HeaderAndEmpty, true,
       OutcomeAll, ".ALL", UpgradeScreen, UpgradeLog,
       'B', false, Master::Appended, false, "3"},
      {"five words, non-numeric count, same levels", {"5", "A", "A", "3", "X"}, HeaderOnly, true,
       OutcomeAll, ".ALL", SameScreen("Req # of answers found to Q#5."), SameLog,
       'A', false, Master::Appended, false, "2"},
      {"five words, count 3, an empty answer", {"5", "A", "B", "3", "3"}, EmptySecondOfThree, true,
       OutcomeSome, ".SOM", SomeScreen, SomeLog,
       'A', false, Master::AsBefore, false, "3"},
      {"six words read nothing", {"5", "A", "B", "3", "1", "X"}, TwoEmpty, true,
       OutcomeAll, ".ALL", UpgradeScreen, UpgradeLog,
       'B', false, Master::Appended, false, "3"},
      {"same levels, option 5 becomes 1", {"5", "A", "A", "5"}, JohnBlock, true,
       OutcomeAll, ".ALL", SameScreen("All of Q#5 was answered."), SameLog,
       'A', false, Master::Appended, false, "1"},
      {"same levels, option 3 becomes 2", {"5", "A", "A", "3"}, JohnBlock, false,
       OutcomeAll, ".ALL", SameScreen("All of Q#5 was answered."), SameLog,
       'A', false, Master::Appended, false, "2"},
      {"same levels, option 1 stays", {"5", "A", "A", "1"}, JohnBlock, true,
       OutcomeAll, ".ALL", SameScreen("All of Q#5 was answered."), SameLog,
       'A', false, Master::Appended, false, "1"},
  };
  // clang-format on
  return cases;
}

TEST(JudgeAnswers, Paths) {
  for (const Case& c : Cases()) {
    for (bool lan : {false, true}) {
      const std::string label = c.name + (lan ? " (LAN)" : "");
      GtDir dir;
      dir.WriteStandardConfig(lan ? "LAN" : "");
      const std::string users = dir.Users();
      const std::string answerBytes = c.answers ? DosLines(*c.answers) : "";
      if (c.answers) gttest::WriteBytes(dir / "ANSWER5.BBS", answerBytes);
      if (c.masterBefore) gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);

      Stage stage(dir, c.words);
      ASSERT_TRUE(stage.Judge()) << label;

      EXPECT_EQ(stage.state.outcome, c.outcome) << label;
      EXPECT_EQ(stage.state.templatePath, "D:\\GT\\ACCESS5" + c.extension) << label;
      EXPECT_EQ(stage.state.option, c.optionAfter) << label;
      EXPECT_EQ(stage.state.userFileHandle.IsOpen(), c.userFileOpen) << label;
      ExpectAnswerRows(stage.run, c.screen, label);
      EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.LOG"),
                c.log.empty() ? "" : LogStamp + c.log + "\r\n")
          << label;
      EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR")) << label;
      EXPECT_EQ(dir.Users(), UsersWithJohnAt(users, c.levelAfter)) << label;

      EXPECT_EQ(gttest::Exists(dir / "ANSWER5.BBS"), c.answersKept) << label;
      if (c.answersKept) {
        EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"),
                  c.answersLeft ? DosLines(*c.answersLeft) : answerBytes)
            << label;
      }
      const std::string before = c.masterBefore ? OldMaster : "";
      switch (c.master) {
        case Master::NotCreated:
          EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.SAV")) << label;
          break;
        case Master::AsBefore:
          EXPECT_TRUE(gttest::Exists(dir / "ANSWER5.SAV")) << label;
          EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), before) << label;
          break;
        case Master::Appended:
          EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), before + answerBytes) << label;
          break;
      }
      if (c.master == Master::Appended)
        EXPECT_EQ(stage.state.answerLines, *c.answers) << label;
      else
        EXPECT_TRUE(stage.state.answerLines.empty()) << label;
    }
  }
}

// A block cut short is failure 62 of the read: reported through the error
// trap, nothing changed, nothing logged by the stage.
TEST(JudgeAnswers, AnswerFileEndingInsideTheBlockIsFailure62) {
  struct EndCase {
    std::string tail;
    std::vector<std::string> answers;
    std::string message;
  };
  const std::vector<EndCase> cases = {
      {"5 A B 3", {"<< JOHN SMITH >>", "A", "B"}, "Error # 62 has occured on line  3003."},
      {"5 A A 3", {"<< JOHN SMITH >>"}, "Error # 62 has occured on line  3003."},
      {"5 A B 3 3", {"<< JOHN SMITH >>", "A", "."}, "Error # 62 has occured on line  3014."},
  };
  for (const EndCase& c : cases) {
    GtDir dir;
    const std::string users = dir.Users();
    const std::string answerBytes = DosLines(c.answers);
    gttest::WriteBytes(dir / "ANSWER5.BBS", answerBytes);
    gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
    InProcessRun run(dir);
    run.Run(c.tail);
    EXPECT_TRUE(ScreenShows(run, c.message)) << c.tail;
    EXPECT_TRUE(ScreenShows(run, "Please inform author.")) << c.tail;
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), LogStamp + c.message + "\r\n") << c.tail;
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.LOG")) << c.tail;
    EXPECT_EQ(dir.Users(), users) << c.tail;
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"), answerBytes) << c.tail;
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster) << c.tail;
    EXPECT_FALSE(ScreenShows(run, "Thanks for using Quorvane")) << c.tail;
  }
}

// Another node holds a file in a share mode that conflicts with ours: the
// open meets failure 70, the run says so, waits and goes on once it is let go.
// The first wait releases the holder, so the run must wait exactly once.
TEST(JudgeAnswers, WaitsForAFileThatAnotherNodeHolds) {
  struct HoldCase {
    std::string name;
    std::string file;
    dos::Mode mode;
    dos::Share share;
    bool archiveOnly;  // the answer file: held while ArchiveAnswers opens it
    std::uint64_t lockBytes;
  };
  const std::vector<HoldCase> cases = {
      {"master deny-all", "ANSWER5.SAV", dos::Mode::Input, dos::Share::DenyAll, false, 0},
      {"master compatibility read/write", "ANSWER5.SAV", dos::Mode::Random,
       dos::Share::Compatibility, false, 0},
      {"answers deny-all", "ANSWER5.BBS", dos::Mode::Input, dos::Share::DenyAll, true, 0},
      {"answers compatibility read/write", "ANSWER5.BBS", dos::Mode::Random,
       dos::Share::Compatibility, true, 0},
      // Shared, but the master file locked from its end on: the first full
      // buffer of the copy meets the lock, and no line may be written twice.
      {"master range locked", "ANSWER5.SAV", dos::Mode::Random, dos::Share::DenyNone, false,
       std::uint64_t{1} << 24},
  };
  std::vector<std::string> many = MaryBlock;
  for (int i = 0; i < 40000; ++i) many.push_back("A long answer line number " + std::to_string(i));
  many.insert(many.end(), JohnBlock.begin(), JohnBlock.end());
  for (const HoldCase& c : cases) {
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    const std::string answerBytes = DosLines(c.lockBytes > 0 ? many : Join(MaryBlock, JohnBlock));
    gttest::WriteBytes(dir / "ANSWER5.BBS", answerBytes);
    gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
    Stage stage(dir, {"5", "A", "B", "3"});
    auto holder = HoldFile(dir, c.file, c.mode, c.share, OldMaster.size(), c.lockBytes);
    int waits = 0;
    // A run never waits while it holds a file that others may need: while it
    // waits for the master file, the answer file is free for another node.
    bool answersFreeAtWait = false;
    stage.context.pause = [&](int, int) {
      ++waits;
      try {
        dos::File other = dos::File::Open("D:\\GT\\ANSWER5.BBS", dos::Mode::Input,
                                          dos::Share::DenyAll, stage.context.env);
        answersFreeAtWait = true;
      } catch (const dos::Failure&) {
      }
      holder->Release();
      return false;
    };
    if (c.archiveOnly) {
      upgrade::ArchiveAnswers(stage.context, stage.state, 3187);
      EXPECT_EQ(stage.state.answerLines, Join(MaryBlock, JohnBlock)) << c.name;
    } else {
      ASSERT_TRUE(stage.Judge()) << c.name;
      EXPECT_EQ(stage.state.outcome, upgrade::OutcomeAll) << c.name;
    }
    EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS")) << c.name;
    EXPECT_EQ(waits, 1) << c.name;
    if (!c.archiveOnly) {
      EXPECT_TRUE(answersFreeAtWait) << c.name;
    }
    EXPECT_TRUE(ScreenShows(stage.run, "Network has file locked... waiting to unlock")) << c.name;
    const std::string master = gttest::ReadBytes(dir / "ANSWER5.SAV");
    EXPECT_TRUE(master == OldMaster + answerBytes)
        << c.name << ": " << master.size() << " bytes, not "
        << OldMaster.size() + answerBytes.size();
  }
}

// Another program holds the answer file at the step that tests, opens, moves
// or rewrites it: the run shows the waiting line, waits, and once the file is
// let go finishes as if nothing had been in its way. The first wait lets the
// holder go; what the files show at that wait tells which step met it.
TEST(JudgeAnswers, WaitsForAHeldAnswerFileAtEveryStepThatNeedsIt) {
  enum class Held { AtTest, AtArchive, AtRemove };
  struct HeldCase {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> answers;
    dos::Mode mode;
    dos::Share share;
    Held step;
    std::string answersAfter;  // "" when deleted
    std::string masterAfter;
    char level;
  };
  const std::vector<std::string> someBlock = {"<< JOHN SMITH >>", "", "."};
  const std::string both = DosLines(Join(MaryBlock, JohnBlock));
  // clang-format off
  const std::vector<HeldCase> cases = {
      {"the test, a host appending", {"5", "A", "B", "3"}, Join(MaryBlock, JohnBlock),
       dos::Mode::Append, dos::Share::DenyNone, Held::AtTest, "", OldMaster + both, 'B'},
      {"the test, a host holding it deny-read", {"5", "A", "B", "3"}, Join(MaryBlock, JohnBlock),
       dos::Mode::Input, dos::Share::DenyRead, Held::AtTest, "", OldMaster + both, 'B'},
      {"the test, a node holding it deny-all", {"5", "A", "A", "3"}, Join(MaryBlock, JohnBlock),
       dos::Mode::Input, dos::Share::DenyAll, Held::AtTest, "", OldMaster + both, 'A'},
      {"the move, upgrade, a host reading it", {"5", "A", "B", "3"}, Join(MaryBlock, JohnBlock),
       dos::Mode::Input, dos::Share::DenyNone, Held::AtArchive, "", OldMaster + both, 'B'},
      {"the move, same levels, a host reading it", {"5", "A", "A", "3"}, Join(MaryBlock, JohnBlock),
       dos::Mode::Input, dos::Share::Compatibility, Held::AtArchive, "", OldMaster + both, 'A'},
      {"the removal of some answers", {"5", "A", "B", "3"}, Join(MaryBlock, someBlock),
       dos::Mode::Input, dos::Share::DenyNone, Held::AtRemove, DosLines(MaryBlock), OldMaster, 'A'},
  };
  // clang-format on
  for (const HeldCase& c : cases) {
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    const std::string users = dir.Users();
    gttest::WriteBytes(dir / "ANSWER5.BBS", DosLines(c.answers));
    gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
    Stage stage(dir, c.words);
    std::unique_ptr<gttest::Holder> holder;
    auto hold = [&] { holder = HoldFile(dir, "ANSWER5.BBS", c.mode, c.share); };
    // What the files show while the run waits: how far it had got.
    bool levelWrittenAtWait = false;
    bool loggedAtWait = false;
    int waits = 0;
    stage.context.pause = [&](int, int) {
      ++waits;
      levelWrittenAtWait = dir.Users() != users;
      loggedAtWait = gttest::Exists(dir / "QUORVANE.LOG");
      holder->Release();
      return false;
    };
    // A holder that reads the file shared lets the test and the shared open of
    // the judging pass: only the move or the removal meets it.
    hold();
    ASSERT_TRUE(stage.Judge()) << c.name;
    EXPECT_EQ(waits, 1) << c.name;
    EXPECT_TRUE(ScreenShows(stage.run, "Network has file locked... waiting to unlock")) << c.name;
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR")) << c.name;
    EXPECT_EQ(levelWrittenAtWait, c.step == Held::AtArchive && c.level == 'B') << c.name;
    EXPECT_EQ(loggedAtWait, c.step == Held::AtRemove) << c.name;
    EXPECT_EQ(dir.Users(), UsersWithJohnAt(users, c.level)) << c.name;
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"), c.answersAfter) << c.name;
    EXPECT_EQ(gttest::Exists(dir / "ANSWER5.BBS"), !c.answersAfter.empty()) << c.name;
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), c.masterAfter) << c.name;
  }
}

// The real program, in LAN mode, with the master file held deny-all by
// another node for a while: the run waits, then upgrades and archives.
TEST(RealBinary, WaitsForTheMasterFileThenUpgradesAndArchives) {
  // The master file held deny-all, or the answer file read by the host: the
  // judging passes the reader, the move waits for it.
  for (const auto& [file, share] : {std::pair{"ANSWER5.SAV", dos::Share::DenyAll},
                                    std::pair{"ANSWER5.BBS", dos::Share::DenyNone}}) {
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    const std::string users = dir.Users();
    const std::string answerBytes = DosLines(Join(MaryBlock, JohnBlock));
    gttest::WriteBytes(dir / "ANSWER5.BBS", answerBytes);
    gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
    auto holder = HoldFile(dir, file, dos::Mode::Input, share);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      holder->Release();
    });
    gttest::ProgramResult result = gttest::RunProgram("quorvane", {"5", "A", "B", "0"}, dir.Env());
    release.join();
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(result.rows.size(), 14u) << result.out;
    EXPECT_NE(result.out.find("Network has file locked... waiting to unlock"), std::string::npos)
        << file;
    EXPECT_EQ(result.rows[6].substr(result.rows[6].find("All of"), 25),
              "All of Q# 5 was answered.");
    EXPECT_EQ(dir.Users(), UsersWithJohnAt(users, 'B'));
    EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster + answerBytes) << file;
    EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS")) << file;
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR")) << file;
  }
}

// A full disk while the answers are appended (61): the level was written
// first and stays written, the master file keeps its old bytes and the answer
// file is not deleted. Runs on a small tmpfs of its own.
TEST(JudgeAnswers, DiskFullWhileArchivingKeepsTheAnswerFile) {
  GtDir dir;
  const fs::path saved = dir.temp.path() / "GT.saved";
  fs::rename(dir.root, saved);
  fs::create_directory(dir.root);
  if (::mount("tmpfs", dir.root.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.root};
  fs::copy(saved, dir.root, fs::copy_options::recursive);

  const std::string users = dir.Users();
  std::vector<std::string> lines = JohnBlock;
  for (int i = 0; i < 12000; ++i) lines.insert(lines.end() - 1, "answer " + std::to_string(i));
  const std::string answerBytes = DosLines(lines);  // about 150 KiB
  gttest::WriteBytes(dir / "ANSWER5.BBS", answerBytes);
  gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
  struct statvfs fsInfo {};
  ASSERT_EQ(::statvfs(dir.root.c_str(), &fsInfo), 0);
  const std::uint64_t freeBytes = std::uint64_t{fsInfo.f_bavail} * fsInfo.f_frsize;
  ASSERT_GT(freeBytes, 64u * 1024);
  gttest::WriteBytes(dir / "FILLER", std::string(freeBytes - 64 * 1024, 'x'));

  InProcessRun run(dir);
  run.Run("5 A B 0");
  const std::string message = "Error # 61 has occured on line  3187.";
  EXPECT_TRUE(ScreenShows(run, message));
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), LogStamp + message + "\r\n");
  EXPECT_EQ(dir.Users(), UsersWithJohnAt(users, 'B'));
  EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster);
  EXPECT_TRUE(gttest::ReadBytes(dir / "ANSWER5.BBS") == answerBytes);
  // The level written is on record although the run ended before its line.
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.LOG"),
            std::string(LogStamp) + "JOHN SMITH upgraded to level B.\r\n");
}

// Outcome some removes the lines the judging read for the caller, his header
// and his answers, and nothing else: other callers' blocks before and after
// it, a second block of his, the bytes after a Ctrl-Z and odd line ends all
// stay byte for byte. Nothing goes to the master file.
TEST(JudgeAnswers, SomeAnswersRemoveOnlyTheCallersBlock) {
  struct SomeCase {
    std::string name;
    std::vector<std::string> words;
    std::string before;  // the answer file: what stays, with [[ ]] around what goes
  };
  // clang-format off
  const std::vector<SomeCase> cases = {
      {"first of three", {"5", "A", "B", "3"},
       "[[<< JOHN SMITH >>\r\nYes\r\n\r\n.\r\n]]<< MARY JONES >>\r\nNo\r\n.\r\n<< PETER PAN >>\r\nHook\r\n.\r\n"},
      {"between two", {"5", "A", "B", "3"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\n\r\n.\r\n]]<< PETER PAN >>\r\nHook\r\n.\r\n"},
      {"last, without a last line end", {"5", "A", "B", "3"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\n\r\n.]]"},
      {"only the first of his blocks", {"5", "A", "B", "3"},
       "[[<< JOHN SMITH >>\r\n\r\n.\r\n]]<< JOHN SMITH >>\r\nYes\r\n.\r\n"},
      {"bare LF and CR line ends", {"5", "A", "B", "3"},
       "<< MARY JONES >>\nNo\n.\n[[<< JOHN SMITH >>\n\r.\r]]<< PETER PAN >>\nHook\n.\n"},
      {"bytes after a Ctrl-Z stay", {"5", "A", "B", "3"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\n\r\n.\r\n]]\x1A<< PETER PAN >>\r\nHook\r\n.\r\n"},
      // With a required count the lines after the counted ones are his
      // too, up to the next header: none of them stays behind MARY JONES's
      // block, where her next run would archive them under her name.
      {"five words: the rest of his block, last", {"5", "A", "B", "3", "2"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\n\r\nB\r\nC\r\n.\r\n]]"},
      {"five words: the rest of his block, up to the next header", {"5", "A", "B", "3", "2"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\nA\r\n\r\n<< not quite\r\n.\r\n]]"
       "<< PETER PAN >>\r\nHook\r\n.\r\n"},
      {"five words: a last line without its end stays", {"5", "A", "B", "3", "2"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\n\r\nB\r\n.\r\n]]<< PETER"},
      {"five words: nothing more before the next header", {"5", "A", "B", "3", "2"},
       "[[<< JOHN SMITH >>\r\n\r\nB\r\n]]<< MARY JONES >>\r\nNo\r\n.\r\n"},
      {"a stale rewrite file is replaced", {"5", "A", "B", "3"},
       "<< MARY JONES >>\r\nNo\r\n.\r\n[[<< JOHN SMITH >>\r\n\r\n.\r\n]]"},
  };
  // clang-format on
  for (const SomeCase& c : cases) {
    for (bool lan : {false, true}) {
      const std::string label = c.name + (lan ? " (LAN)" : "");
      GtDir dir;
      dir.WriteStandardConfig(lan ? "LAN" : "");
      const std::size_t open = c.before.find("[["), close = c.before.find("]]");
      const std::string before = c.before.substr(0, open) +
                                 c.before.substr(open + 2, close - open - 2) +
                                 c.before.substr(close + 2);
      const std::string after = c.before.substr(0, open) + c.before.substr(close + 2);
      gttest::WriteBytes(dir / "ANSWER5.BBS", before);
      gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
      gttest::WriteBytes(dir / "ANSWER5.NEW", "left by a stopped run\r\n");
      Stage stage(dir, c.words);
      ASSERT_TRUE(stage.Judge()) << label;
      EXPECT_EQ(stage.state.outcome, upgrade::OutcomeSome) << label;
      EXPECT_TRUE(ScreenShows(stage.run, "Discarding JOHN SMITH's answers.")) << label;
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"), after) << label;
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster) << label;
      EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.NEW")) << label;
      EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR")) << label;
    }
  }
}

// A Ctrl-Z ends the text for the header search, but the move takes every
// byte: the lines after it reach the master file (the Ctrl-Z bytes
// themselves, which end a text, do not), so the answer file goes with nothing
// left unarchived.
TEST(JudgeAnswers, CtrlZInTheAnswerFile) {
  struct CtrlZCase {
    std::string name;
    std::string answers;
    upgrade::AnswerOutcome outcome;
    std::vector<std::string> moved;  // lines appended to the master file
  };
  const std::string john = DosLines(JohnBlock);
  const std::string mary = DosLines(MaryBlock);
  // clang-format off
  const std::vector<CtrlZCase> cases = {
      {"a block appended after the text end", john + "\x1A" + mary, upgrade::OutcomeAll,
       Join(JohnBlock, MaryBlock)},
      {"Ctrl-Z padding at the end", john + "\x1A\x1A\x1A", upgrade::OutcomeAll, JohnBlock},
      {"a Ctrl-Z inside a line ends it", john + "half\x1A" "rest\r\n" + mary, upgrade::OutcomeAll,
       Join(Join(JohnBlock, {"half", "rest"}), MaryBlock)},
      {"his header after the text end is not found", mary + "\x1A" + john, upgrade::OutcomeNone,
       {}},
  };
  // clang-format on
  for (const CtrlZCase& c : cases) {
    GtDir dir;
    gttest::WriteBytes(dir / "ANSWER5.BBS", c.answers);
    gttest::WriteBytes(dir / "ANSWER5.SAV", OldMaster);
    Stage stage(dir, {"5", "A", "A", "3"});
    ASSERT_TRUE(stage.Judge()) << c.name;
    EXPECT_EQ(stage.state.outcome, c.outcome) << c.name;
    if (c.outcome == upgrade::OutcomeAll) {
      EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS")) << c.name;
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster + DosLines(c.moved)) << c.name;
      EXPECT_EQ(stage.state.answerLines, c.moved) << c.name;
    } else {
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.BBS"), c.answers) << c.name;
      EXPECT_EQ(gttest::ReadBytes(dir / "ANSWER5.SAV"), OldMaster) << c.name;
    }
  }
}

// A master file whose last line has no line end, written by another program:

}  // namespace
