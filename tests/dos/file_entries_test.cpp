// File: deletes and name changes, writes, and writes through links
// (file_test.cpp: opens, share modes and record locks).
#include "tests/dos/dos_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace gttest {
namespace {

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
  // A socket does not open at all (ENXIO): it is no file, as a FIFO is not.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string sockPath = Host("Sock");
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  sockPath.copy(address.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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
      {"a socket", "D:\\SOCK", std::nullopt, Share::DenyNone, 0, dos::Kind::Other, 75, false},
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
    // Kept, the test's open is a read in the compatibility mode: it reads the
    // file and holds it as that open does (deny-write to another node).
    File kept;
    EXPECT_EQ(CodeOf([&] { kind = dos::FileTest(c.path, env_, &kept); }), c.code);
    EXPECT_EQ(kept.IsOpen(), c.code == 0 && c.kind == dos::Kind::File);
    if (kept.IsOpen()) {
      char byte = 0;
      EXPECT_EQ(kept.ReadAt(0, &byte, 1), 1u);
      EXPECT_EQ(byte, 'x');
      OtherProcess writer([&] { return Open(c.path, Mode::Random, Share::DenyNone); });
      EXPECT_EQ(writer.result(), 70);
      writer.Release();
    }
    kept.Close();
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
  ::close(sock);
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

// A run judges each directory once and keeps it open: a later open there
// goes through the kept descriptor, so a directory swapped for a link to
// another place afterwards is not followed (a fresh judgement refuses that
// link); a directory that was missing, or judged for other trees, is not
// taken as judged.
TEST_F(DosTest, ARunKeepsTheDirectoriesItJudged) {
  const dos::Environment run = dos::RunEnvironment(env_);
  char pattern[] = "/tmp/gt-elsewhere-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string outside = pattern;
  WriteHostFile(outside + "/A.TXT", "outside");
  fs::create_directory(Host("Sub"));
  WriteHostFile(Host("Sub/A.TXT"), "inside!");
  auto read = [&](const std::string& dosPath, const dos::Environment& env,
                  const dos::Trees& trees = {}) {
    File file = File::Open(dosPath, Mode::Input, Share::DenyNone, env, trees);
    std::string bytes(16, '\0');
    bytes.resize(file.ReadAt(0, bytes.data(), bytes.size()));
    return bytes;
  };
  EXPECT_EQ(read("D:\\SUB\\A.TXT", run), "inside!");

  fs::rename(Host("Sub"), Host("Judged"));
  fs::create_directory_symlink(outside, Host("Sub"));
  EXPECT_EQ(read("D:\\SUB\\A.TXT", run), "inside!");
  File::Open("D:\\SUB\\NEW.TXT", Mode::Output, Share::DenyNone, run).Close();
  EXPECT_TRUE(fs::exists(Host("Judged/NEW.TXT")));
  EXPECT_FALSE(fs::exists(outside + "/NEW.TXT"));
  EXPECT_EQ(CodeOf([&] { read("D:\\SUB\\A.TXT", env_); }), 75);
  EXPECT_EQ(CodeOf([&] { read("D:\\SUB\\A.TXT", dos::RunEnvironment(env_)); }), 75);

  // Judged inside a further tree, the directory is not inside the others.
  EXPECT_EQ(read(outside + "/A.TXT", run, {outside}), "outside");
  EXPECT_EQ(CodeOf([&] { read(outside + "/A.TXT", run); }), 75);

  EXPECT_EQ(CodeOf([&] { read("D:\\LATER\\B.TXT", run); }), 76);
  fs::create_directory(Host("Later"));
  WriteHostFile(Host("Later/B.TXT"), "later");
  EXPECT_EQ(read("D:\\LATER\\B.TXT", run), "later");
  fs::remove_all(outside);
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
