// File: opens, share modes, record locks, deletes and name changes, writes.
#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

// --- opening -----------------------------------------------------------------

TEST_F(DosTest, OpenFailureCodes) {
  fs::create_directory(Host("Sub"));
  WriteHostFile(Host("Plain.Txt"), "x");
  const struct {
    const char* dosPath;
    Mode mode;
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
    EXPECT_EQ(CodeOf([&] { Open(c.dosPath, c.mode, Share::DenyNone); }), c.code);
  }
  std::string longName(300, 'a');
  EXPECT_EQ(CodeOf([&] { Open("D:\\" + longName, Mode::Output, Share::DenyNone); }), 64);
}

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
  EXPECT_EQ(ReadHostFile(Host("A.Dat")), "0123456789");

  input.Close();
  EXPECT_EQ(CodeOf([&] { input.ReadAt(0, &byte, 1); }), 52);
}

TEST_F(DosTest, OutputEmptiesAnExistingFileAndRandomKeepsIt) {
  WriteHostFile(Host("A.Dat"), "0123456789");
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
};

TEST_F(DosTest, ShareModesBetweenHandles) {
  for (const bool otherProcess : {true, false}) {
    for (const ShareCase& c : ShareCases) {
      SCOPED_TRACE(::testing::Message() << (otherProcess ? "other process" : "same process")
                                        << ", case " << (&c - ShareCases) + 1);
      WriteHostFile(Host("Shared.Dat"), "keep");
      const auto openFirst = [&] { return Open("D:\\SHARED.DAT", c.firstMode, c.firstShare); };
      File first;
      std::optional<OtherProcess> holder;
      if (otherProcess) {
        holder.emplace(openFirst);
        ASSERT_EQ(holder->result(), 0);
      } else {
        first = openFirst();
      }
      EXPECT_EQ(CodeOf([&] { Open("D:\\shared.dat", c.secondMode, c.secondShare); }), c.code);
      // A refused Output open must not have emptied the file first.
      if (c.code != 0 || c.firstMode == Mode::Output) {
        EXPECT_EQ(fs::file_size(Host("Shared.Dat")), c.firstMode == Mode::Output ? 0u : 4u);
      }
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
      for (int line = 0; line < LinesEach;) {
        try {
          File log = Open("D:\\NODE.LOG", Mode::Append, Share::Compatibility);
          dos::TextWriter writer(log);
          writer.WriteLine("node " + std::to_string(p) + " line " + std::to_string(line));
          writer.Flush();
          ++line;
        } catch (const Failure& failure) {
          if (failure.code() != 70) ::_exit(2);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string expected;
  std::map<int, int> nextLine;
  std::istringstream lines(ReadHostFile(Host("NODE.LOG")));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int node = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "node %d line %d\r", &node, &number), 2) << line;
    EXPECT_EQ(line.back(), '\r');
    EXPECT_EQ(number, nextLine[node]++);
  }
  EXPECT_EQ(count, Processes * LinesEach);
}

// --- record locks ------------------------------------------------------------

TEST_F(DosTest, RecordLockOfAnotherProcessIsMandatoryUntilItDies) {
  WriteHostFile(Host("User.Ctl"), std::string(300, 'u'));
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
  EXPECT_EQ(CodeOf([&] { file.WriteAt(140, data, 20); }), 70);
  EXPECT_EQ(CodeOf([&] { file.Lock(149, 1); }), 70);
  EXPECT_EQ(file.ReadAt(0, data, 100), 100u);
  EXPECT_EQ(CodeOf([&] { file.WriteAt(150, "w", 1); }), 0);
  dos::TextReader reader(file, 64);
  EXPECT_EQ(CodeOf([&] { reader.ReadLine(); }), 70);  // its second buffer meets the lock

  holder.Kill();
  EXPECT_EQ(file.ReadAt(120, data, 10), 10u);
  EXPECT_EQ(CodeOf([&] { file.Lock(100, 50); }), 0);
  EXPECT_EQ(ReadHostFile(Host("User.Ctl")).substr(148, 4), "uuwu");
}

TEST_F(DosTest, LineReadThatMeetsALockGoesOnWhereItStoppedWhenTriedAgain) {
  // Buffers of 8 bytes: the first line crosses two of them, the second ends
  // in a CR that is the last byte of a buffer, its LF in the locked one.
  struct Case {
    std::string text;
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
    EXPECT_FALSE(reader.AtEnd());
    holder.Release();
    std::vector<std::string> lines;
    while (reader.NextView(line)) lines.emplace_back(line);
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
  EXPECT_EQ(CodeOf([&] { holder.Unlock(100, 49); }), 70);  // not a range it locked
  EXPECT_EQ(CodeOf([&] { holder.Unlock(200, 10); }), 70);
  EXPECT_EQ(CodeOf([&] { holder.Lock(0, 0); }), 5);
  holder.Lock(0, 100);  // adjacent, not overlapping
  holder.Unlock(100, 50);
  EXPECT_EQ(other.ReadAt(120, data, 10), 10u);
  EXPECT_EQ(CodeOf([&] { other.ReadAt(99, data, 1); }), 70);  // the other range stays
  holder.Close();
  EXPECT_EQ(other.ReadAt(50, data, 10), 10u);
}

TEST_F(DosTest, WholeFileLockLeavesOpeningAndSharingAlone) {
  WriteHostFile(Host("Message.Ctl"), std::string(300, 'm'));
  File holder = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone);
  holder.Lock(0, 0xFFFFFFFFu);
  File other = Open("D:\\MESSAGE.CTL", Mode::Random, Share::DenyNone);
  char byte = 0;
  EXPECT_EQ(CodeOf([&] { other.ReadAt(0, &byte, 1); }), 70);
  EXPECT_EQ(CodeOf([&] { other.Lock(0xFFFFFFFEu, 1); }), 70);
  EXPECT_EQ(CodeOf([&] { other.Lock(0xFFFFFFFFu, 1); }), 0);  // the last DOS byte is outside
  EXPECT_EQ(CodeOf([&] { other.Lock(0xFFFFFFFFu, 2); }), 5);  // reaches the reserved bytes
  EXPECT_EQ(CodeOf([&] { Open("D:\\MESSAGE.CTL", Mode::Input, Share::DenyAll); }), 70);
  holder.Unlock(0, 0xFFFFFFFFu);
  EXPECT_EQ(other.ReadAt(0, &byte, 1), 1u);
}

TEST_F(DosTest, MovedHandleKeepsItsLocks) {
  WriteHostFile(Host("A.Dat"), std::string(20, 'a'));
  File first = Open("D:\\A.Dat", Mode::Random, Share::DenyNone);
  first.Lock(0, 10);
  File moved = std::move(first);
  EXPECT_FALSE(first.IsOpen());
  File other = Open("D:\\A.Dat", Mode::Random, Share::DenyNone);
  char byte = 0;
  EXPECT_EQ(CodeOf([&] { other.ReadAt(0, &byte, 1); }), 70);
  moved.Unlock(0, 10);
  EXPECT_EQ(other.ReadAt(0, &byte, 1), 1u);
}

// --- delete ------------------------------------------------------------------

// A file that another handle holds open is a sharing conflict (70), which the
// caller waits on; it is deleted once let go.
TEST_F(DosTest, DeleteRefusesAFileThatIsHeldOpen) {
  WriteHostFile(Host("Body.Mes"), "x");
  {
    OtherProcess holder([&] { return Open("D:\\BODY.MES", Mode::Input, Share::DenyNone); });
    ASSERT_EQ(holder.result(), 0);
    EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\body.mes", env_); }), 70);
  }
  {
    File held = Open("D:\\BODY.MES", Mode::Random, Share::DenyNone);
    EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\body.mes", env_); }), 70);
  }
  EXPECT_TRUE(fs::exists(Host("Body.Mes")));
  dos::Delete("D:\\body.mes", env_);
  EXPECT_FALSE(fs::exists(Host("Body.Mes")));
}

TEST_F(DosTest, DeleteFailureCodes) {
  fs::create_directory(Host("Sub"));
  EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\Missing.Mes", env_); }), 53);
  EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\NoDir\\X.Mes", env_); }), 76);
  EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\Sub", env_); }), 75);
  EXPECT_TRUE(fs::exists(Host("Sub")));
}

// Runs body in a child process and answers what it returns, or -1 when it has
// not returned within seconds (the child is killed then).
int ChildResult(const std::function<int()>& body, int seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Delete opens what it deletes as File::Open does: a FIFO that this user may
// only read is not waited on until a writer comes, and a terminal is never
// taken as the controlling terminal of a process that has none.
TEST_F(DosTest, DeleteOfASpecialFileNeitherWaitsNorTakesATerminal) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Host("Pipe.Log").c_str(), 0444), 0);
  const int fifoCode = ChildResult(
      [&] {
        // Root may write anything: the child reads and writes as nobody.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 100;
        return CodeOf([&] { dos::Delete("D:\\PIPE.LOG", env_); });
      },
      5);
  EXPECT_EQ(fifoCode, 75);  // the directory may not be written by this user
  EXPECT_TRUE(fs::exists(Host("Pipe.Log")));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const fs::path terminal = ::ptsname(master);
  const dos::Environment devices =
      FakeEnvironment({{"DOS_DRIVE_T", terminal.parent_path().string()}});
  const int hasTerminal = ChildResult(
      [&] {
        if (::setsid() < 0) return 100;
        CodeOf([&] { dos::Delete("T:\\" + terminal.filename().string(), devices); });
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        return tty >= 0 ? 1 : 0;
      },
      5);
  ::close(master);
  EXPECT_EQ(hasTerminal, 0);
}

// The holder of a file deletes, renames or replaces it itself, whatever share
// mode it holds it in, and goes on reading what it holds; while another handle
// has the file open the change is refused with 70 and nothing changes.
TEST_F(DosTest, TheHolderChangesTheNameOfWhatItHolds) {
  enum class Change { Delete, Rename, Replace };
  const struct {
    const char* name;
    Change change;
    std::optional<std::string> pathAfter;  // what D:\ANSWER5.BBS then holds
    std::optional<std::string> sideAfter;  // and D:\ANSWER5.MOV
  } cases[] = {
      {"delete", Change::Delete, std::nullopt, std::nullopt},
      {"rename", Change::Rename, std::nullopt, "old"},
      {"replace", Change::Replace, "new", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Host("ANSWER5.MOV"));
    WriteHostFile(Host("ANSWER5.BBS"), "old");
    File held;
    File newer;
    if (c.change == Change::Replace) {
      newer = Open("D:\\ANSWER5.MOV", Mode::Output, Share::DenyAll);
      newer.WriteAt(0, "new", 3);
    }
    auto change = [&] {
      if (c.change == Change::Delete) held.Delete();
      if (c.change == Change::Rename) held.RenameTo("D:\\ANSWER5.MOV", env_);
      if (c.change == Change::Replace) held.ReplaceWith(newer);
    };
    {
      // Another node that had it open before the hold.
      File shared = Open("D:\\ANSWER5.BBS", Mode::Input, Share::DenyNone);
      held = Open("D:\\ANSWER5.BBS", Mode::Input, Share::DenyWrite);
      EXPECT_EQ(CodeOf(change), 70);
      EXPECT_EQ(ReadHostFile(Host("ANSWER5.BBS")), "old");
    }
    EXPECT_EQ(CodeOf(change), 0);
    held.SyncDirectory();
    char bytes[3] = {};
    EXPECT_EQ(held.ReadAt(0, bytes, 3), 3u);  // still held, still readable
    EXPECT_EQ(std::string(bytes, 3), "old");
    EXPECT_EQ(fs::exists(Host("ANSWER5.BBS")), c.pathAfter.has_value());
    if (c.pathAfter) {
      EXPECT_EQ(ReadHostFile(Host("ANSWER5.BBS")), *c.pathAfter);
    }
    EXPECT_EQ(fs::exists(Host("ANSWER5.MOV")), c.sideAfter.has_value());
    if (c.sideAfter) {
      EXPECT_EQ(ReadHostFile(Host("ANSWER5.MOV")), *c.sideAfter);
    }
    // The name is free again: a host that opens it does not meet the hold.
    newer.Close();
    File created = Open("D:\\ANSWER5.BBS", Mode::Append, Share::DenyNone);
    EXPECT_EQ(created.Length(), c.pathAfter ? c.pathAfter->size() : 0u);
  }
  // The name no longer names the file held (moved by somebody else): 53.
  WriteHostFile(Host("ANSWER5.BBS"), "old");
  File held = Open("D:\\ANSWER5.BBS", Mode::Input, Share::DenyAll);
  fs::rename(Host("ANSWER5.BBS"), Host("Elsewhere"));
  WriteHostFile(Host("ANSWER5.BBS"), "another file");
  EXPECT_EQ(CodeOf([&] { held.Delete(); }), 53);
  EXPECT_EQ(ReadHostFile(Host("ANSWER5.BBS")), "another file");
}

// A file that is there but held so that it cannot be opened for reading is
// failure 70, never "missing"; only a file that is not there is. The same
// for the test that says what it found (FileTest) and the open that answers
// a missing file with a handle that is not open (OpenIfThere), which takes a
// missing directory on the way for the failure it is.
TEST_F(DosTest, ExistenceTestsWaitForAHeldFileAndNeverCallItMissing) {
  fs::create_directory(Host("Sub"));
  WriteHostFile(Host("Answer5.Bbs"), "x");
  ASSERT_EQ(::mkfifo(Host("Pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    std::optional<Mode> heldMode;
    Share heldShare;
    int code;  // of FileExists and FileTest: 0 when they answer
    dos::Kind kind;
    int openCode;  // of OpenIfThere: 0 when it answers
    bool opened;
  } cases[] = {
      {"missing", "D:\\NONE.BBS", std::nullopt, Share::DenyNone, 0, dos::Kind::Missing, 0, false},
      {"missing in a directory spelt otherwise", "D:\\sub\\NONE.BBS", std::nullopt, Share::DenyNone,
       0, dos::Kind::Missing, 0, false},
      {"a directory", "D:\\SUB", std::nullopt, Share::DenyNone, 0, dos::Kind::Directory, 75, false},
      {"a FIFO", "D:\\PIPE", std::nullopt, Share::DenyNone, 0, dos::Kind::Other, 75, false},
      {"missing directory", "D:\\NODIR\\X.BBS", std::nullopt, Share::DenyNone, 0,
       dos::Kind::Missing, 76, false},
      {"a file on the way", "D:\\ANSWER5.BBS\\X.BBS", std::nullopt, Share::DenyNone, 0,
       dos::Kind::Missing, 76, false},
      {"unmapped drive", "Q:\\X.BBS", std::nullopt, Share::DenyNone, 0, dos::Kind::Missing, 76,
       false},
      {"there", "D:\\ANSWER5.BBS", std::nullopt, Share::DenyNone, 0, dos::Kind::File, 0, true},
      {"read by another, shared", "D:\\ANSWER5.BBS", Mode::Input, Share::DenyNone, 0,
       dos::Kind::File, 0, true},
      {"held deny-read", "D:\\ANSWER5.BBS", Mode::Input, Share::DenyRead, 70, dos::Kind::File, 70,
       false},
      {"held deny-all", "D:\\ANSWER5.BBS", Mode::Input, Share::DenyAll, 70, dos::Kind::File, 70,
       false},
      {"being appended to", "D:\\ANSWER5.BBS", Mode::Append, Share::DenyNone, 70, dos::Kind::File,
       70, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OtherProcess> holder;
    if (c.heldMode) {
      holder.emplace([&] { return Open(c.path, *c.heldMode, c.heldShare); });
      ASSERT_EQ(holder->result(), 0);
    }
    bool exists = false;
    EXPECT_EQ(CodeOf([&] { exists = dos::FileExists(c.path, env_); }), c.code);
    EXPECT_EQ(exists, c.code == 0 && c.kind == dos::Kind::File);
    dos::Kind kind = dos::Kind::Missing;
    EXPECT_EQ(CodeOf([&] { kind = dos::FileTest(c.path, env_); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(kind, c.kind);
    }
    File file;
    EXPECT_EQ(CodeOf([&] { file = File::OpenIfThere(c.path, Share::Compatibility, env_); }),
              c.openCode);
    EXPECT_EQ(file.IsOpen(), c.opened);
    if (file.IsOpen()) {
      char byte = 0;
      EXPECT_EQ(file.ReadAt(0, &byte, 1), 1u);
      EXPECT_EQ(byte, 'x');
    }
    file.Close();
    if (holder) {
      holder->Release();
      EXPECT_TRUE(dos::FileExists(c.path, env_));  // let go: there after all
      EXPECT_TRUE(File::OpenIfThere(c.path, Share::DenyAll, env_).IsOpen());
    }
  }
}

// DeleteIfThere: a file that is not there is no failure (false), every
// other refusal is Delete's: a missing directory on the way 76, a file that
// another handle holds 70 (and it stays).
TEST_F(DosTest, DeleteIfThereAnswersOnlyAMissingFile) {
  fs::create_directory(Host("Sub"));
  const struct {
    const char* name;
    std::string path;
    bool held;
    int code;
    bool deleted;
  } cases[] = {
      {"missing", "D:\\NONE.BBS", false, 0, false},
      {"missing in a directory spelt otherwise", "D:\\sub\\NONE.BBS", false, 0, false},
      {"missing directory", "D:\\NODIR\\X.BBS", false, 76, false},
      {"there, spelt otherwise", "D:\\ANSWER5.BBS", false, 0, true},
      {"held by another", "D:\\ANSWER5.BBS", true, 70, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(Host("Answer5.Bbs"), "x");
    std::optional<OtherProcess> holder;
    if (c.held) {
      holder.emplace([&] { return Open(c.path, Mode::Input, Share::DenyNone); });
      ASSERT_EQ(holder->result(), 0);
    }
    bool deleted = false;
    EXPECT_EQ(CodeOf([&] { deleted = dos::DeleteIfThere(c.path, env_); }), c.code);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(fs::exists(Host("Answer5.Bbs")), !c.deleted);
  }
}

// Two handles appending to one file at once: each write goes to the true end
// at that moment, so neither overwrites the other, whichever opened first.
TEST_F(DosTest, AppendingHandlesWriteAtTheTrueEnd) {
  WriteHostFile(Host("Answer5.Sav"), "old\r\n");
  File first = Open("D:\\ANSWER5.SAV", Mode::Append, Share::DenyNone);
  File second = Open("D:\\ANSWER5.SAV", Mode::Append, Share::DenyNone);
  File random = Open("D:\\ANSWER5.SAV", Mode::Random, Share::DenyNone);
  EXPECT_EQ(random.CutAtTextEnd(), 5u);
  dos::TextWriter a(first), b(second), r(random);
  a.WriteLine("a1");
  a.Flush();
  b.WriteLine("b1");
  b.Flush();
  r.WriteLine("r1");
  r.Flush();
  a.WriteLine("a2");
  a.Flush();
  EXPECT_EQ(ReadHostFile(Host("Answer5.Sav")), "old\r\na1\r\nb1\r\nr1\r\na2\r\n");
  EXPECT_EQ(a.offset(), 21u);
}

// --- writes ------------------------------------------------------------------

TEST_F(DosTest, FailedExtendingWriteLeavesNoPartialRecord) {
  const std::string before(500, 'r');
  WriteHostFile(Host("Big.Dat"), before);
  // A file-size limit in another process makes the write stop half-way.
  OtherProcess writer([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    File file = Open("D:\\BIG.DAT", Mode::Random, Share::DenyNone);
    const std::string record(800, 'n');
    file.WriteAt(500, record.data(), record.size());
    return file;
  });
  EXPECT_EQ(writer.result(), 61);
  writer.Release();
  EXPECT_EQ(ReadHostFile(Host("Big.Dat")), before);
}

// A small tmpfs of its own: full after a few pages, or remounted read-only.
// Needs root (as the test machines run); skipped elsewhere.
class MountedDosTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    DosTest::TearDown();
  }
  void RemountReadOnly() {
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  }
  bool mounted_ = false;
};

TEST_F(MountedDosTest, FailedWriteOnAFullDiskIsDiskFullAndLeavesNoPartialRecord) {
  const std::string before(1000, 'r');
  WriteHostFile(Host("Big.Dat"), before);
  File file = Open("D:\\BIG.DAT", Mode::Random, Share::DenyNone);
  const std::string record(256 * 1024, 'n');
  EXPECT_EQ(CodeOf([&] { file.WriteAt(file.Length(), record.data(), record.size()); }), 61);
  EXPECT_EQ(ReadHostFile(Host("Big.Dat")), before);
}

TEST_F(MountedDosTest, ReadOnlyFileOpensOnlyForReadingAndStillShares) {
  WriteHostFile(Host("Gt.Cnf"), "config\r\n");
  RemountReadOnly();
  for (const Mode mode : {Mode::Output, Mode::Append, Mode::Random}) {
    EXPECT_EQ(CodeOf([&] { Open("D:\\GT.CNF", mode, Share::DenyNone); }), 75);
  }
  File first = Open("D:\\GT.CNF", Mode::Input, Share::DenyWrite);
  dos::TextReader reader(first);
  EXPECT_EQ(reader.ReadLine(), "config");
  EXPECT_EQ(CodeOf([&] { first.Lock(0, 1); }), 75);
  EXPECT_EQ(CodeOf([&] { Open("D:\\GT.CNF", Mode::Input, Share::DenyNone); }), 0);
  EXPECT_EQ(CodeOf([&] { Open("D:\\GT.CNF", Mode::Input, Share::DenyRead); }), 70);
  {
    OtherProcess other([&] { return Open("D:\\GT.CNF", Mode::Input, Share::Compatibility); });
    EXPECT_EQ(other.result(), 0);
    EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\GT.CNF", env_); }), 70);  // held first
  }
  first.Close();
  EXPECT_EQ(CodeOf([&] { Open("D:\\GT.CNF", Mode::Input, Share::DenyAll); }), 0);
  EXPECT_EQ(CodeOf([&] { dos::Delete("D:\\GT.CNF", env_); }), 75);  // read-only disk
}

}  // namespace
}  // namespace gttest

namespace gttest {
namespace {

// The write rule for links, by every mode that writes, and WriteRefusal by
// the same rule: a symbolic link as the last component is followed only to a
// file inside the trees, a file with another hard link is written only when
// every name is inside them; else 75 with a detail that names the link, and
// the file the link leads to keeps every byte. Mode::Create never opens
// through an entry that is there.
// The trees are what the environment maps (here drives D: and E:), never a
// file's content: a link in the GT directory is written through only to a
// file inside them, a file of several names only when every name is there.
TEST_F(DosTest, AWriteGoesThroughALinkOnlyInsideTheTrees) {
  fs::create_directories(Host("GT/KEEP"));
  fs::create_directories(Host("BASE"));
  fs::create_directories(Host("OUT"));
  const auto env = FakeEnvironment({{"DOS_DRIVE_D", Host("GT")}, {"DOS_DRIVE_E", Host("BASE")}});
  enum Entry {
    SymbolicOut,
    SymbolicIn,
    SymbolicOtherTree,
    Dangling,
    HardOut,
    HardIn,
    HardInTwoTrees,
    Plain
  };
  const struct {
    Entry entry;
    bool written;
    std::string why;  // in the detail of a refusal
  } cases[] = {
      {SymbolicOut, false,
       "is a symbolic link to " + Host("OUT/TARGET") + ", whose directory " + Host("OUT") +
           " lies outside the directories this run may use"},
      {SymbolicIn, true, ""},
      {SymbolicOtherTree, true, ""},
      {Dangling, false, "is a symbolic link to " + Host("GT/NOWHERE") + ", which is not there"},
      {HardOut, false, "has 2 hard links, 1 of them outside"},
      {HardIn, true, ""},
      {HardInTwoTrees, true, ""},
      {Plain, true, ""},
  };
  for (const Mode mode : {Mode::Output, Mode::Append, Mode::Random, Mode::Extend}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " " + std::to_string(c.entry));
      const std::string named = Host("GT/FILE.DAT");
      fs::remove(named);
      for (const char* old : {"GT/KEEP/TARGET", "BASE/OTHER", "OUT/TARGET"}) fs::remove(Host(old));
      std::string target = Host("OUT/TARGET");
      if (c.entry == SymbolicIn || c.entry == HardIn) target = Host("GT/KEEP/TARGET");
      if (c.entry == HardInTwoTrees || c.entry == SymbolicOtherTree) target = Host("BASE/OTHER");
      if (c.entry == Plain) target = named;
      if (c.entry == Dangling) target = Host("GT/NOWHERE");
      if (c.entry != Dangling) WriteHostFile(target, "kept\r\n");
      if (c.entry == SymbolicOut || c.entry == SymbolicIn || c.entry == Dangling ||
          c.entry == SymbolicOtherTree)
        fs::create_symlink(target, named);
      else if (c.entry != Plain)
        fs::create_hard_link(target, named);

      const std::string refusal = dos::WriteRefusal("D:\\FILE.DAT", dos::WriteUse::Write, env);
      try {
        File file = File::Open("D:\\FILE.DAT", mode, Share::DenyNone, env);
        file.WriteAt(file.Length(), "new", 3);
        EXPECT_TRUE(c.written);
        EXPECT_NE(ReadHostFile(target), "kept\r\n");
        EXPECT_EQ(refusal, "");
      } catch (const Failure& f) {
        EXPECT_FALSE(c.written) << f.code() << " " << f.detail();
        EXPECT_EQ(f.code(), 75);
        EXPECT_NE(f.detail().find("D:\\FILE.DAT: " + named), std::string::npos) << f.detail();
        EXPECT_NE(f.detail().find(c.why), std::string::npos) << f.detail();
        EXPECT_EQ(refusal, f.detail());
        if (c.entry == Dangling)
          EXPECT_FALSE(fs::exists(target));
        else
          EXPECT_EQ(ReadHostFile(target), "kept\r\n");
      }
    }
  }
  // The further trees that a caller passes (a path on its command line) are
  // trees too; without them, and with no drive that holds the file, nothing
  // there is opened at all, read or written.
  const auto none = FakeEnvironment({});
  const std::string host = Host("OUT/TARGET");
  WriteHostFile(host, "kept\r\n");
  EXPECT_EQ(CodeOf([&] { File::Open(host, Mode::Input, Share::DenyNone, none); }), 75);
  EXPECT_EQ(CodeOf([&] { File::Open(host, Mode::Append, Share::DenyNone, none); }), 75);
  EXPECT_EQ(CodeOf([&] { File::OpenToInspect(host, none); }), 75);
  EXPECT_EQ(CodeOf([&] { File::OpenToInspect(host, none, {Host("OUT")}); }), 0);
}

TEST_F(DosTest, CreateNeverOpensThroughAnEntryThatIsThere) {
  const auto env = FakeEnvironment({{"DOS_DRIVE_D", dir_}});
  WriteHostFile(Host("TARGET"), "kept");
  fs::create_symlink(Host("TARGET"), Host("LINK.NEW"));
  fs::create_symlink(Host("NOWHERE"), Host("DANGLING.NEW"));
  fs::create_hard_link(Host("TARGET"), Host("HARD.NEW"));
  for (const char* name : {"LINK.NEW", "DANGLING.NEW", "HARD.NEW"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        CodeOf([&] { File::Open(std::string("D:\\") + name, Mode::Create, Share::DenyAll, env); }),
        75);
  }
  EXPECT_EQ(ReadHostFile(Host("TARGET")), "kept");
  EXPECT_FALSE(fs::exists(Host("NOWHERE")));
  File made = File::Open("D:\\FRESH.NEW", Mode::Create, Share::DenyAll, env);
  made.WriteAt(0, "x", 1);
  EXPECT_EQ(ReadHostFile(Host("FRESH.NEW")), "x");
}

}  // namespace
}  // namespace gttest
