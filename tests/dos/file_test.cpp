// File: opens, share modes and record locks (file_entries_test.cpp: deletes,
// name changes, writes and links).
#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

// --- opening -----------------------------------------------------------------

TEST_F(DosTest, OpenFailureCodes) {
  // Plain.Txt also serves as a directory component in one row: a path that goes on through a plain
  // file counts as a missing path (76), not a missing file (53).
  fs::create_directory(Host("Sub"));
  WriteHostFile(Host("Plain.Txt"), "x");
  const struct {
    const char* dosPath;
    Mode mode;
    // 0 means that the open goes through. The Random open of Missing.Txt succeeds on a name that
    // is not there, so its row has to stay below the Input row that expects 53 for the same name.
    int code;
  } cases[] = {
      {"D:\\Missing.Txt", Mode::Input, 53},
      {"D:\\NoDir\\X.Txt", Mode::Input, 76},
      {"D:\\NoDir\\X.Txt", Mode::Output, 76},
      {"D:\\NoDir\\X.Txt", Mode::Append, 76},
      {"D:\\Plain.Txt\\X.Txt", Mode::Input, 76},
      {"D:\\Sub", Mode::Input, 75},
      {"D:\\Sub", Mode::Random, 75},
      {"D:\\Sub", Mode::Output, 75},
      {"D:\\Missing.Txt", Mode::Random, 0},
      {"D:\\Plain.Txt", Mode::Input, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dosPath);
    // The File is a temporary, destroyed at the end of the statement, so no case holds a share
    // mode against the next one.
    EXPECT_EQ(CodeOf([&] { Open(c.dosPath, c.mode, Share::DenyNone); }), c.code);
  }
  // 300 characters exceed the 255 bytes that common Linux file systems allow in one name, and this
  // reports 64 rather than a path error.
  std::string longName(300, 'a');
  EXPECT_EQ(CodeOf([&] { Open("D:\\" + longName, Mode::Output, Share::DenyNone); }), 64);
}

// The digits make each byte equal to its offset, so reading '2' at offset 2 shows that positions
// count from 0. A handle refuses whatever its mode does not grant with 75, in both directions:
// Input cannot write or truncate, Append cannot read.
TEST_F(DosTest, HandleEnforcesItsDosAccess) {
  WriteHostFile(Host("A.Dat"), "0123456789");
  char byte = 0;
  File input = Open("D:\\A.Dat", Mode::Input, Share::DenyNone);
  EXPECT_EQ(input.ReadAt(2, &byte, 1), 1u);
  EXPECT_EQ(byte, '2');
  EXPECT_EQ(CodeOf([&] { input.WriteAt(0, "x", 1); }), 75);
  EXPECT_EQ(CodeOf([&] { input.Truncate(0); }), 75);

  File append = Open("D:\\A.Dat", Mode::Append, Share::DenyNone);
  EXPECT_EQ(CodeOf([&] { append.ReadAt(0, &byte, 1); }), 75);
  // Covers the refused write and truncate, and also that opening for Append leaves the existing
  // bytes in place.
  EXPECT_EQ(ReadHostFile(Host("A.Dat")), "0123456789");

  // A closed handle answers 52, distinct from the 75 of an open handle that lacks the access.
  input.Close();
  EXPECT_EQ(CodeOf([&] { input.ReadAt(0, &byte, 1); }), 52);
}

TEST_F(DosTest, OutputEmptiesAnExistingFileAndRandomKeepsIt) {
  WriteHostFile(Host("A.Dat"), "0123456789");
  // Random has to come first: after the Output open the file is empty and a length of 10 could no
  // longer be seen.
  EXPECT_EQ(Open("D:\\A.Dat", Mode::Random, Share::DenyNone).Length(), 10u);
  EXPECT_EQ(Open("D:\\A.Dat", Mode::Output, Share::DenyNone).Length(), 0u);
}

// --- share modes -------------------------------------------------------------

struct ShareCase {
  Mode firstMode;
  Share firstShare;
  Mode secondMode;
  Share secondShare;
  int code;  // of the second open
};

// A pair conflicts when either side wants an access that the other denies. Random with DenyNone,
// then Input with DenyWrite, gives 70 because the first handle can write; swap the modes to Input,
// then Random with DenyWrite, and it gives 0, since the first only reads. Output and Append count
// as writing only, so DenyRead does not stop a second Output.
const ShareCase ShareCases[] = {
    // Compatibility: read-only denies write, anything else denies both.
    {Mode::Input, Share::Compatibility, Mode::Input, Share::Compatibility, 0},
    {Mode::Input, Share::Compatibility, Mode::Input, Share::DenyNone, 0},
    {Mode::Input, Share::DenyNone, Mode::Input, Share::Compatibility, 0},
    {Mode::Input, Share::Compatibility, Mode::Random, Share::Compatibility, 70},
    {Mode::Input, Share::Compatibility, Mode::Output, Share::DenyNone, 70},
    {Mode::Random, Share::Compatibility, Mode::Input, Share::Compatibility, 70},
    {Mode::Random, Share::Compatibility, Mode::Input, Share::DenyNone, 70},
    {Mode::Random, Share::DenyNone, Mode::Input, Share::Compatibility, 70},
    {Mode::Append, Share::Compatibility, Mode::Append, Share::Compatibility, 70},
    // Explicit share modes, checked in both directions.
    {Mode::Random, Share::DenyNone, Mode::Random, Share::DenyNone, 0},
    {Mode::Random, Share::DenyWrite, Mode::Random, Share::DenyNone, 70},
    {Mode::Random, Share::DenyWrite, Mode::Input, Share::DenyNone, 0},
    {Mode::Random, Share::DenyNone, Mode::Input, Share::DenyWrite, 70},
    {Mode::Input, Share::DenyNone, Mode::Random, Share::DenyWrite, 0},
    {Mode::Input, Share::DenyWrite, Mode::Input, Share::DenyWrite, 0},
    {Mode::Output, Share::DenyRead, Mode::Input, Share::DenyNone, 70},
    {Mode::Output, Share::DenyRead, Mode::Output, Share::DenyNone, 0},
    {Mode::Input, Share::DenyNone, Mode::Output, Share::DenyRead, 70},
    {Mode::Random, Share::DenyAll, Mode::Input, Share::DenyNone, 70},
    {Mode::Input, Share::DenyNone, Mode::Input, Share::DenyAll, 70},
    // The tokens that an open tests can lie apart, with a token of the
    // holder's between them that is no conflict (the reader's deny-read
    // lies between the writer's has-write and deny-write tests).
    {Mode::Input, Share::DenyRead, Mode::Output, Share::DenyWrite, 0},
    {Mode::Input, Share::DenyRead, Mode::Output, Share::Compatibility, 70},
};

TEST_F(DosTest, ShareModesBetweenHandles) {
  // Both passes are needed: classic POSIX record locks do not conflict within one process, so a
  // pair could pass between processes and still fail between two handles of the same one.
  for (const bool otherProcess : {true, false}) {
    for (const ShareCase& c : ShareCases) {
      // The case number comes from the element's address, so c has to stay a reference into
      // ShareCases; with a copy the subtraction would mean nothing.
      SCOPED_TRACE(::testing::Message() << (otherProcess ? "other process" : "same process")
                                        << ", case " << (&c - ShareCases) + 1);
      // Written afresh for each case, as an earlier Output open may have emptied it; the four
      // bytes of "keep" are the size tested below.
      WriteHostFile(Host("Shared.Dat"), "keep");
      const auto openFirst = [&] { return Open("D:\\SHARED.DAT", c.firstMode, c.firstShare); };
      File first;
      std::optional<OtherProcess> holder;
      if (otherProcess) {
        holder.emplace(openFirst);
        // If the first open failed, the code of the second would prove nothing about sharing.
        ASSERT_EQ(holder->result(), 0);
      } else {
        first = openFirst();
      }
      // The second open spells the name differently from the first, so the conflict must follow
      // the file, not the spelling.
      EXPECT_EQ(CodeOf([&] { Open("D:\\shared.dat", c.secondMode, c.secondShare); }), c.code);
      // A refused Output open must not have emptied the file first.
      if (c.code != 0 || c.firstMode == Mode::Output) {
        // A second open that succeeds after a first one other than Output is left out, because it
        // may itself be an Output open that rightly empties the file (Input with DenyRead, then
        // Output with DenyWrite).
        EXPECT_EQ(fs::file_size(Host("Shared.Dat")), c.firstMode == Mode::Output ? 0u : 4u);
      }
      // Only one of the two is in use in a given pass; for the other, reset and Close do nothing.
      holder.reset();
      first.Close();
      // Neither the holder nor the refused open left a token behind.
      EXPECT_EQ(CodeOf([&] { Open("D:\\SHARED.DAT", Mode::Random, Share::DenyAll); }), 0);
    }
  }
}

TEST_F(DosTest, RefusedOutputOpenLeavesTheHeldFileAlone) {
  WriteHostFile(Host("Held.Dat"), "precious");
  OtherProcess holder([&] { return Open("D:\\HELD.DAT", Mode::Random, Share::DenyWrite); });
  ASSERT_EQ(holder.result(), 0);
  EXPECT_EQ(CodeOf([&] { Open("D:\\HELD.DAT", Mode::Output, Share::DenyNone); }), 70);
  // Conflicts both ways: it wants the write access that the holder denies, and its compatibility
  // share denies what the holder already has.
  EXPECT_EQ(CodeOf([&] { Open("D:\\HELD.DAT", Mode::Append, Share::Compatibility); }), 70);
  EXPECT_EQ(ReadHostFile(Host("Held.Dat")), "precious");
}

TEST_F(DosTest, ConcurrentCompatibilityAppendsNeverInterleave) {
  constexpr int Processes = 4;
  constexpr int LinesEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < Processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The line number advances only after the flush, so a refused open tries the same line again
      // and none is skipped.
      for (int line = 0; line < LinesEach;) {
        try {
          File log = Open("D:\\NODE.LOG", Mode::Append, Share::Compatibility);
          dos::TextWriter writer(log);
          writer.WriteLine("node " + std::to_string(p) + " line " + std::to_string(line));
          writer.Flush();
          ++line;
        } catch (const Failure& failure) {
          // 70 just means that another node has the log open. Another code ends the child with
          // status 2, which the parent's exit check reports.
          if (failure.code() != 70) ::_exit(2);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The log is read only after the children have ended, when no append can still be under way.
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string expected;
  // Counts per node, starting from 0: lines of different nodes may mix in any order, but those of
  // one node must follow each other without gap or repeat.
  std::map<int, int> nextLine;
  std::istringstream lines(ReadHostFile(Host("NODE.LOG")));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int node = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "node %d line %d\r", &node, &number), 2) << line;
    // The \r in the sscanf format matches any white space, or none, so the CR needs a check of its
    // own.
    EXPECT_EQ(line.back(), '\r');
    EXPECT_EQ(number, nextLine[node]++);
  }
  // 4 * 40 = 160 lines. This catches a lost last line of a node, which the sequence check cannot
  // see.
  EXPECT_EQ(count, Processes * LinesEach);
}

// --- record locks ------------------------------------------------------------

TEST_F(DosTest, RecordLockOfAnotherProcessIsMandatoryUntilItDies) {
  WriteHostFile(Host("User.Ctl"), std::string(300, 'u'));
  // The lambda returns the File so that it stays open in the other process, and with it the lock
  // on bytes 100 to 149.
  OtherProcess holder([&] {
    File file = Open("D:\\USER.CTL", Mode::Random, Share::DenyNone);
    file.Lock(100, 50);
    return file;
  });
  ASSERT_EQ(holder.result(), 0);
  File file = Open("D:\\USER.CTL", Mode::Random, Share::DenyNone);
  char data[200] = {};
  EXPECT_EQ(CodeOf([&] { file.ReadAt(120, data, 10); }), 70);
  EXPECT_EQ(CodeOf([&] { file.ReadAt(90, data, 11); }), 70);  // touches the first byte
  // Bytes 140 to 159 are only partly locked, yet the write must fail as a whole.
  EXPECT_EQ(CodeOf([&] { file.WriteAt(140, data, 20); }), 70);
  EXPECT_EQ(CodeOf([&] { file.Lock(149, 1); }), 70);
  // Ends at byte 99, just before the lock; the write after it begins at 150, just behind.
  EXPECT_EQ(file.ReadAt(0, data, 100), 100u);
  EXPECT_EQ(CodeOf([&] { file.WriteAt(150, "w", 1); }), 0);
  // The file has no line end, so the reader has to go on from bytes 0 to 63 to bytes 64 to 127,
  // which include the lock.
  dos::TextReader reader(file, 64);
  EXPECT_EQ(CodeOf([&] { reader.ReadLine(); }), 70);  // its second buffer meets the lock

  // The holder never unlocks, so the range can only come free through the end of its process.
  holder.Kill();
  EXPECT_EQ(file.ReadAt(120, data, 10), 10u);
  EXPECT_EQ(CodeOf([&] { file.Lock(100, 50); }), 0);
  // Bytes 148 to 151: the first two would be zero had the refused write at 140 stored anything,
  // and the w at 150 is the one allowed write.
  EXPECT_EQ(ReadHostFile(Host("User.Ctl")).substr(148, 4), "uuwu");
}

TEST_F(DosTest, LineReadThatMeetsALockGoesOnWhereItStoppedWhenTriedAgain) {
  // Buffers of 8 bytes: the first line crosses two of them, the second ends
  // in a CR that is the last byte of a buffer, its LF in the locked one.
  struct Case {
    std::string text;
    // The lock covers one buffer of 8 bytes from here. In the first case "abcdefgh" is already
    // read when "ijkl" and the rest of that buffer are refused; in the third, two buffers are read
    // before the lock at 16.
    std::uint64_t lockedFrom;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"abcdefghijkl\r\nxy\r\n", 8, {"abcdefghijkl", "xy"}},
      {"abcdefg\r\nxy\r\n", 8, {"abcdefg", "xy"}},
      {"abcdefghijklmnopqrst\nz", 16, {"abcdefghijklmnopqrst", "z"}},
  };
  for (const Case& c : cases) {
    WriteHostFile(Host("Answer5.Bbs"), c.text);
    OtherProcess holder([&] {
      File file = Open("D:\\ANSWER5.BBS", Mode::Random, Share::DenyNone);
      file.Lock(c.lockedFrom, 8);
      return file;
    });
    ASSERT_EQ(holder.result(), 0);
    File file = Open("D:\\ANSWER5.BBS", Mode::Input, Share::DenyNone);
    dos::TextReader reader(file, 8);
    std::string_view line;
    EXPECT_EQ(CodeOf([&] { reader.NextView(line); }), 70) << c.text;
    // A refused read must not pass for the end of the file.
    EXPECT_FALSE(reader.AtEnd());
    holder.Release();
    // Each line is copied, since a view owns no bytes and the next call may reuse what it points
    // to.
    std::vector<std::string> lines;
    while (reader.NextView(line)) lines.emplace_back(line);
    // A reader that dropped the part read before the failure, or took it twice, would get the
    // first line wrong.
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST_F(DosTest, RecordLocksWithinOneProcess) {
  WriteHostFile(Host("Message.Ctl"), std::string(300, 'm'));
  File holder = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone);
  File other = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone);
  char data[10] = {};
  holder.Lock(100, 50);
  EXPECT_EQ(holder.ReadAt(120, data, 10), 10u);  // its own lock never blocks it
  EXPECT_EQ(CodeOf([&] { holder.WriteAt(120, data, 10); }), 0);
  EXPECT_EQ(CodeOf([&] { other.ReadAt(120, data, 10); }), 70);
  EXPECT_EQ(CodeOf([&] { holder.Lock(140, 20); }), 70);    // overlaps its own
  // An unlock has to name exactly the range that was locked; one byte less is refused and leaves
  // the lock as it was.
  EXPECT_EQ(CodeOf([&] { holder.Unlock(100, 49); }), 70);  // not a range it locked
  EXPECT_EQ(CodeOf([&] { holder.Unlock(200, 10); }), 70);
  EXPECT_EQ(CodeOf([&] { holder.Lock(0, 0); }), 5);
  holder.Lock(0, 100);  // adjacent, not overlapping
  holder.Unlock(100, 50);
  EXPECT_EQ(other.ReadAt(120, data, 10), 10u);
  EXPECT_EQ(CodeOf([&] { other.ReadAt(99, data, 1); }), 70);  // the other range stays
  // Closing without an Unlock must free the remaining range, bytes 0 to 99.
  holder.Close();
  EXPECT_EQ(other.ReadAt(50, data, 10), 10u);
}

TEST_F(DosTest, WholeFileLockLeavesOpeningAndSharingAlone) {
  WriteHostFile(Host("Message.Ctl"), std::string(300, 'm'));
  File holder = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone);
  // Covers bytes 0 to 0xFFFFFFFE, so 0xFFFFFFFE is the last one that conflicts below.
  holder.Lock(0, 0xFFFFFFFFu);
  File other = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone);
  char byte = 0;
  EXPECT_EQ(CodeOf([&] { other.ReadAt(0, &byte, 1); }), 70);
  EXPECT_EQ(CodeOf([&] { other.Lock(0xFFFFFFFEu, 1); }), 70);
  EXPECT_EQ(CodeOf([&] { other.Lock(0xFFFFFFFFu, 1); }), 0);  // the last DOS byte is outside
  EXPECT_EQ(CodeOf([&] { other.Lock(0xFFFFFFFFu, 2); }), 5);  // reaches the reserved bytes
  // The refusal comes from the share mode, as DenyAll meets the holder's read and write access;
  // the DenyNone open above passed under the same lock.
  EXPECT_EQ(CodeOf([&] { Open("D:\\MESSAGE.CTL", Mode::Input, Share::DenyAll); }), 70);
  holder.Unlock(0, 0xFFFFFFFFu);
  EXPECT_EQ(other.ReadAt(0, &byte, 1), 1u);
}

TEST_F(DosTest, MovedHandleKeepsItsLocks) {
  WriteHostFile(Host("A.Dat"), std::string(20, 'a'));
  File first = Open("D:\\A.Dat", Mode::Random, Share::DenyNone);
  first.Lock(0, 10);
  File moved = std::move(first);
  // Looking at the moved-from File is intended: it must report itself closed, so that only one
  // object owns the handle.
  EXPECT_FALSE(first.IsOpen());
  File other = Open("D:\\A.Dat", Mode::Random, Share::DenyNone);
  char byte = 0;
  EXPECT_EQ(CodeOf([&] { other.ReadAt(0, &byte, 1); }), 70);
  // Succeeds only if the record of the locked range moved along with the handle, since an unlock
  // must match a range the handle holds.
  moved.Unlock(0, 10);
  EXPECT_EQ(other.ReadAt(0, &byte, 1), 1u);
}

}  // namespace
}  // namespace gttest
