// The caller: the drop file's words, the name search in USER.CTL, the quick
// index, the screen, the level check and the level write.
#include "upgrade/caller.h"

#include <gtest/gtest.h>

#include "tests/support/gt_fixture.h"
#include "upgrade/config.h"
#include "upgrade/display.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;
using gttest::UserRecordBytes;

// The steps of a run up to the caller's record, without the screen.
void LookUpCaller(upgrade::RunContext& context, upgrade::RunState& state) {
  upgrade::BuildFileNames(context, state);
  upgrade::ReadConfiguration(context, state);
  upgrade::SelectUserFile(context, state);
  upgrade::ReadCallerName(context, state);
  upgrade::FindUserRecord(context, state);
}

TEST(CallerName, WordsAndTheDropRule) {
  struct Case {
    std::string line, first, last, full;
  };
  const std::vector<Case> cases = {
      {"X JOHN SMITH", "JOHN", "SMITH", "JOHN SMITH"},
      {" X JOHN SMITH", "X", "JOHN", "X JOHN"},
      {"X  JOHN   SMITH EXTRA", "JOHN", "SMITH", "JOHN SMITH"},
      {"X JOHN SY", "JOHN", "", "JOHN"},
      {"X JOHN ;", "JOHN", "", "JOHN"},
      {"X JOHN SMITH,JR", "JOHN", "", "JOHN"},
      {"X JOHN Sy", "JOHN", "Sy", "JOHN Sy"},
      {"X JOHN", "JOHN", "", "JOHN "},
      {"X", "", "", " "},
      {"X JO\tHN SMITH", "JO\tHN", "SMITH", "JO\tHN SMITH"},
  };
  for (const Case& c : cases) {
    upgrade::CallerName name = upgrade::CallerNameFromLine(c.line);
    EXPECT_EQ(name.firstName, c.first) << c.line;
    EXPECT_EQ(name.lastName, c.last) << c.line;
    EXPECT_EQ(name.fullName, c.full) << c.line;
  }
}

TEST(NameMatcher, PrefixCaseTrimmingAndStatus) {
  struct Case {
    std::string fullName;
    std::string stored;
    unsigned char status;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"JOHN SMITH", "JOHN SMITH", 0, true},
      {"JOHN SMITH", "john smith", 0, true},
      {"John Smith", "JOHN SMITH", 0, true},
      {"JOHN SMITH", "JOHN SMITHSON", 0, true},
      {"JOHN SMITH", "  JOHN SMITH  ", 0, true},
      {"JOHN SMITH", "JOHN SMIT", 0, false},
      {"JOHN SMITH", "JOHN SMITH", 1, false},
      {"JOHN SMITH", "JOHNSMITH", 0, false},
      {"JOHN ", "JOHN", 0, true},
      {"JOHN ", std::string("JOHN\0", 5), 0, false},
      {"JOHN ", "JOHNNY", 0, false},
      {"JOHN", std::string("JOHN\0", 5), 0, true},
  };
  for (const Case& c : cases) {
    std::string record = UserRecordBytes("", "", 'A', c.status);
    std::string field = c.stored + std::string(30 - c.stored.size(), ' ');
    record.replace(1, 30, field);
    upgrade::NameMatcher matcher(c.fullName);
    EXPECT_EQ(matcher.Matches(reinterpret_cast<const unsigned char*>(record.data())), c.matches)
        << "'" << c.fullName << "' against '" << c.stored << "'";
  }
}

TEST(FindUserRecord, HighestMatchWinsAndRecordOneIsNeverRead) {
  GtDir dir;
  std::vector<std::string> records = {UserRecordBytes("JOHN SMITH", "One", 'A')};
  for (int i = 2; i <= 20000; ++i)
    records.push_back(
        UserRecordBytes(i == 5 || i == 9 ? "JOHN SMITHSON" : "SOMEONE " + std::to_string(i),
                        "City" + std::to_string(i), 'A'));
  records.push_back(UserRecordBytes("JOHN SMITH", "Deleted", 'A', 1));
  records.push_back(std::string(100, 'x'));  // a partial record at the end
  dir.WriteUsers(records);
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  upgrade::RunState state;
  LookUpCaller(context, state);
  EXPECT_EQ(state.userRecordNumber, 9);
  upgrade::ShowCaller(context, state);
  EXPECT_EQ(state.city, "City9");
}

TEST(FindUserRecord, NotFound) {
  struct Case {
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {{}},
      {{UserRecordBytes("JOHN SMITH", "", 'A')}},
      {{UserRecordBytes("SYSOP", "", 'A'), UserRecordBytes("JOHN SMYTHE", "", 'A')}},
  };
  for (const Case& c : cases) {
    GtDir dir;
    dir.WriteUsers(c.records);
    std::string before = dir.Users();
    InProcessRun run(dir);
    run.Run("5 A B 1");
    const std::string message = "I could not find JOHN SMITH's record in the user file!";
    int column = upgrade::CenterColumn(message.size());
    EXPECT_EQ(run.TextAt(13, column, message.size()), message);
    EXPECT_EQ(run.ColorAt(13, column), 12);
    EXPECT_EQ(run.Row(14), "");  // no closing line
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- " + message + "\r\n");
    EXPECT_EQ(dir.Users(), before);
  }
}

TEST(FindUserRecord, MissingUserFileIsNotCreated) {
  GtDir dir;
  std::filesystem::remove(dir / "USER.CTL");
  InProcessRun run(dir);
  run.Run("5 A B 1");
  const std::string message = "D:\\GT\\USER.CTLcould not be found - ABORTING";
  EXPECT_EQ(run.TextAt(22, upgrade::CenterColumn(message.size()), message.size()), message);
  EXPECT_FALSE(gttest::Exists(dir / "USER.CTL"));
}

TEST(QuickIndex, RecordIsTakenWithoutLookingAtTheName) {
  struct Case {
    std::string line6;
    std::string row5User;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"4", "User 3"},
      {"3.6", "User 3"},
      {"2.5", "User 1"},
      {"3.5", "User 3"},
      {"  2", "User 1"},
      {"5", ""},
      {"99999999999999999999", ""},
  };
  for (const Case& c : cases) {
    GtDir dir;
    gttest::WriteBytes(dir / "TRAK.BBS", gttest::DosLines({"a", "b", "c", "d", "e", c.line6}));
    InProcessRun run(dir);
    run.Run("5 B C 1");
    if (c.row5User.empty()) {
      EXPECT_NE(run.Row(13).find("I could not find JOHN SMITH's record"), std::string::npos)
          << c.line6;
      continue;
    }
    EXPECT_EQ(run.TextAt(5, 39 - static_cast<int>(c.row5User.size()), c.row5User.size()),
              c.row5User)
        << c.line6;
    EXPECT_EQ(run.TextAt(4, 61, 13), "[Quick Index]");
  }
}

TEST(QuickIndex, FailuresOfTheTrackFile) {
  struct Case {
    std::string trak;
    std::string row;
  };
  const std::vector<Case> cases = {
      {gttest::DosLines({"a", "b", "c"}), "Error # 62 has occured on line  83."},
      {gttest::DosLines({"a", "b", "c", "d", "e", "0"}), "Error # 63 has occured on line  156."},
      {gttest::DosLines({"a", "b", "c", "d", "e", "-4"}), "Error # 63 has occured on line  156."},
  };
  for (const Case& c : cases) {
    GtDir dir;
    gttest::WriteBytes(dir / "TRAK.BBS", c.trak);
    InProcessRun run(dir);
    run.Run("5 A B 1");
    bool found = false;
    for (int row = 1; row <= 25; ++row) found = found || run.Row(row).rfind(c.row, 0) == 0;
    EXPECT_TRUE(found) << c.row;
  }
}

TEST(ShowCaller, RowsOfAMatchingAndADeclinedCaller) {
  struct Case {
    std::string tail;
    bool declined;
  };
  for (Case c : {Case{"5 A B 1", false}, Case{"5 !A B 1", true}, Case{"5 B C 1", true}}) {
    GtDir dir;
    InProcessRun run(dir);
    run.Run(c.tail);
    EXPECT_EQ(run.TextAt(4, 2, 10), "JOHN SMITH");
    EXPECT_EQ(run.ColorAt(4, 2), 11);
    EXPECT_EQ(run.TextAt(5, 2, 7), "Level A");
    EXPECT_EQ(run.TextAt(5, 33, 6), "User 2");
    EXPECT_EQ(run.TextAt(5, 39, 1), " ");
    EXPECT_EQ(run.ColorAt(5, 33), 11);
    if (c.declined) {
      EXPECT_EQ(run.TextAt(10, 2, 17), "Request declined.") << c.tail;
      EXPECT_EQ(run.ColorAt(10, 2), 12);
      EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.LOG"));
    } else {
      EXPECT_NE(run.TextAt(10, 2, 17), "Request declined.");
    }
    EXPECT_EQ(run.TextAt(14, 26, 25), "Thanks for using Quorvane");
  }
}

// Finds JOHN SMITH and writes the new level, without the answer stage.
void FindAndWrite(GtDir& dir, InProcessRun& run, const std::string& lan, const std::string& level) {
  dir.WriteStandardConfig(lan);
  upgrade::RunContext context = run.MakeContext();
  upgrade::RunState state;
  state.startLevel = "A";  // the level the check found
  LookUpCaller(context, state);
  upgrade::WriteAccessLevel(context, state, level);
  EXPECT_FALSE(state.userFileHandle.IsOpen());
}

TEST(WriteAccessLevel, ChangesExactlyTheLevelByte) {
  for (const char* lan : {"", "LAN"}) {
    GtDir dir;
    std::string before = dir.Users();
    InProcessRun run(dir);
    FindAndWrite(dir, run, lan, "BCD");
    std::string after = dir.Users();
    ASSERT_EQ(after.size(), before.size());
    std::string expected = before;
    expected[2 * 176 + 134] = 'B';
    EXPECT_EQ(after, expected) << lan;
  }
}

TEST(WriteAccessLevel, LanModeWaitsForTheRecordLockAndKeepsTheOtherNodesChange) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::uint64_t record3 = 2 * 176;
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  upgrade::RunState state;
  state.startLevel = "A";        // the level the check found
  LookUpCaller(context, state);  // reads without a lock
  ASSERT_EQ(state.userRecordNumber, 3);

  // Meanwhile another node locks JOHN SMITH's record, changes his city under
  // the lock and keeps the lock until it is released.
  gttest::Holder other([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((dir / "USER.CTL").string(), dos::Mode::Random,
                                    dos::Share::DenyNone, dos::ProcessEnvironment(), {"/"}));
    files.back().Lock(record3, 176);
    files.back().WriteAt(record3 + 71, "Shelbyville", 12);
  });
  context.pause = [&](int waitMs, int) {
    run.clockMs += waitMs;
    if (run.clockMs > 1000) other.Release();  // in the wait's second second
    return false;
  };
  upgrade::WriteAccessLevel(context, state, "B");
  EXPECT_EQ(run.Row(1), "Network has file locked... waiting to unlock");
  EXPECT_EQ(run.Row(2), "Network has file locked... waiting to unlock");
  std::string after = dir.Users();
  EXPECT_EQ(after[record3 + 134], 'B');
  EXPECT_EQ(after.substr(record3 + 71, 12), std::string("Shelbyville\0", 12));
  EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
}

// Another node changed the caller's level after the level check (to the
// upgrade level itself, or to another one): under the record lock the run
// sees it, writes nothing and declines as the level check declines.
TEST(WriteAccessLevel, LevelChangedMeanwhileIsDeclinedAndNotWritten) {
  for (char changed : {'B', 'C', 'a'}) {
    SCOPED_TRACE(changed);
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    upgrade::RunState state;
    state.startLevel = "A";
    LookUpCaller(context, state);
    ASSERT_EQ(state.userRecord.accessLevel(), 'A');
    std::string users = dir.Users();
    users[2 * 176 + 134] = changed;
    users[2 * 176 + 71] = 'X';  // and the city: the record as it is now stays
    gttest::WriteBytes(dir / "USER.CTL", users);
    EXPECT_THROW(upgrade::WriteAccessLevel(context, state, "B"), upgrade::RunEnd);
    EXPECT_EQ(dir.Users(), users);
    EXPECT_FALSE(state.userFileHandle.IsOpen());
    EXPECT_EQ(run.TextAt(10, 2, 17), "Request declined.");
    EXPECT_EQ(run.ColorAt(10, 2), 12);
    EXPECT_EQ(run.Row(14), std::string(25, ' ') + "Thanks for using Quorvane");
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.LOG"));
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
    // The lock is gone with the run: another node can take it at once.
    dos::File file = dos::File::Open((dir / "USER.CTL").string(), dos::Mode::Random,
                                     dos::Share::DenyNone, dos::ProcessEnvironment(), {"/"});
    EXPECT_NO_THROW(file.Lock(2 * 176, 176));
  }
}

// The search reads from the last record down to the caller's: a lock that
// another node holds on a record it reads is waited for, and one on a record
// below the caller, which the search never reads, is not (even when it lies
// in the same block of the file).
TEST(FindUserRecord, SearchWaitsOnlyForLockedRecordsItReads) {
  struct Case {
    int lockedRecord;
    int waitingLines;
  };
  // Records: 1 SYSOP, 2 MARY JONES, 3 JOHN SMITH (the caller), 4 PETER PAN.
  for (const Case c : {Case{4, 3}, Case{3, 3}, Case{2, 0}, Case{1, 0}}) {
    SCOPED_TRACE(c.lockedRecord);
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    gttest::Holder other([&](std::vector<dos::File>& files) {
      files.push_back(dos::File::Open((dir / "USER.CTL").string(), dos::Mode::Random,
                                      dos::Share::DenyNone, dos::ProcessEnvironment(), {"/"}));
      files.back().Lock(static_cast<std::uint64_t>(c.lockedRecord - 1) * 176, 176);
    });
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    context.pause = [&](int waitMs, int) {
      run.clockMs += waitMs;
      if (run.clockMs > 2000) other.Release();  // in the wait's third second
      return false;
    };
    upgrade::RunState state;
    LookUpCaller(context, state);
    EXPECT_EQ(state.userRecordNumber, 3);
    int lines = 0;
    for (int row = 1; row <= 25; ++row)
      lines += run.Row(row) == "Network has file locked... waiting to unlock";
    EXPECT_EQ(lines, c.waitingLines);
  }
}

}  // namespace
