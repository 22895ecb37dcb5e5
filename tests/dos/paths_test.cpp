// DOS path lookup: HostPath, WayDetail and the details of a cause on this
// machine.
#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

TEST_F(DosTest, HostPathLooksUpEachComponentWithoutRegardToCase) {
  fs::create_directory(Host("GtDir"));
  for (const char* name : {"GtDir/File.TXT", "GtDir/aBc", "GtDir/Abc", "GtDir/xyZ", "GtDir/XYz"}) {
    WriteHostFile(Host(name), "");
  }
  std::string absolute = dir_;  // the same directory written the DOS way
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  const auto env = FakeEnvironment({{"DOS_DRIVE_D", dir_}, {"DOS_DRIVE_E", dir_ + "/"}});
  const struct {
    std::string dosPath, hostPath;
  } cases[] = {
      {"D:\\gtdir\\file.txt", "GtDir/File.TXT"},         // the only match
      {"d:/GTDIR/FILE.TXT", "GtDir/File.TXT"},           // lower-case drive, other separator
      {"D:\\\\gtdir/\\/file.txt\\", "GtDir/File.TXT"},   // repeated and trailing separators
      {"E:\\GtDir\\File.TXT", "GtDir/File.TXT"},         // drive value ending in "/"
      {"D:gtdir\\file.txt", "GtDir/File.TXT"},           // no separator after the drive
      {"D:\\gtdir\\aBc", "GtDir/aBc"},                   // an exact match wins
      {"D:\\gtdir\\ABC", "GtDir/Abc"},                   // else the first in byte order
      {"D:\\gtdir\\xyz", "GtDir/XYz"},                   //
      {"D:\\gtdir\\New.Txt", "GtDir/New.Txt"},           // missing: its own spelling
      {"D:\\NoDir\\Sub\\New.Txt", "NoDir/Sub/New.Txt"},  //
      {absolute + "\\GTDIR\\file.txt", "GtDir/File.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dosPath);
    EXPECT_EQ(dos::HostPath(c.dosPath, env), Host(c.hostPath));
  }
  EXPECT_EQ(dos::HostPath("D:", env), dir_);
}

// The directories on the way are looked at again for every path: one that
// is renamed, replaced or joined by an exact spelling meanwhile is found as
// it is now.
TEST_F(DosTest, HostPathSeesTheDirectoriesOnTheWayAsTheyAreNow) {
  fs::create_directories(Host("gt/sysop"));
  EXPECT_EQ(dos::HostPath("D:\\GT\\SYSOP\\MESSAGE.CTL", env_), Host("gt/sysop/MESSAGE.CTL"));
  fs::rename(Host("gt/sysop"), Host("gt/SYSOP"));
  EXPECT_EQ(dos::HostPath("D:\\GT\\SYSOP\\MESSAGE.CTL", env_), Host("gt/SYSOP/MESSAGE.CTL"));
  EXPECT_EQ(dos::HostPath("D:\\gt\\sysop\\MESSAGE.CTL", env_), Host("gt/SYSOP/MESSAGE.CTL"));
  fs::create_directories(Host("GT/SYSOP"));  // an exact match of each now wins
  EXPECT_EQ(dos::HostPath("D:\\GT\\SYSOP\\MESSAGE.CTL", env_), Host("GT/SYSOP/MESSAGE.CTL"));
  fs::remove(Host("GT/SYSOP"));
  WriteHostFile(Host("GT/SYSOP"), "");  // a file where the exact directory was
  EXPECT_EQ(dos::HostPath("D:\\GT\\SYSOP\\MESSAGE.CTL", env_), Host("GT/SYSOP/MESSAGE.CTL"));
  fs::remove_all(Host("GT"));
  EXPECT_EQ(dos::HostPath("D:\\GT\\SYSOP\\MESSAGE.CTL", env_), Host("gt/SYSOP/MESSAGE.CTL"));
}

TEST_F(DosTest, HostPathOfARelativePathStartsInTheWorkingDirectory) {
  fs::create_directory(Host("GtDir"));
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::string mapped = dos::HostPath("gtdir\\Some.Log", env_);
  fs::current_path(before);
  EXPECT_EQ(mapped, "GtDir/Some.Log");
}

TEST_F(DosTest, UnmappedDriveIsPathNotFound) {
  const auto env = FakeEnvironment({{"DOS_DRIVE_D", dir_}, {"DOS_DRIVE_F", ""}});
  EXPECT_EQ(CodeOf([&] { dos::HostPath("Q:\\GT\\X.DAT", env); }), 76);
  EXPECT_EQ(CodeOf([&] { dos::HostPath("F:\\X.DAT", env); }), 76);
  EXPECT_EQ(CodeOf([&] { File::Open("Q:\\X.DAT", Mode::Output, Share::DenyNone, env); }), 76);
}

// A failure whose cause lies on this machine names it and the fix; a file
// that is simply missing carries no detail.
TEST_F(DosTest, FailureDetailNamesTheCauseOnThisMachine) {
  fs::create_directories(Host("GT/SYSOP"));
  WriteHostFile(Host("GT/GT.CNF"), "x");
  const auto env = FakeEnvironment({{"DOS_DRIVE_D", dir_}, {"DOS_DRIVE_E", dir_ + "/nowhere"}});
  const struct {
    std::string dosPath;
    int code;
    std::string detail;
  } cases[] = {
      {"Q:\\GT\\USER.CTL", 76, "Q:\\GT: drive Q: is not mapped (set DOS_DRIVE_Q)"},
      {"Q:USER.CTL", 76, "Q:USER.CTL: drive Q: is not mapped (set DOS_DRIVE_Q)"},
      {"E:\\GT\\USER.CTL", 76,
       "E:\\GT: drive E: is " + dir_ +
           "/nowhere, which does not exist (set DOS_DRIVE_E to the directory that is drive E:)"},
      {"D:\\gt\\sysop\\GTMSGS\\00001.MES", 76,
       "D:\\gt\\sysop\\GTMSGS: no such directory " + dir_ +
           "/GT/SYSOP/GTMSGS (create it, or correct the path)"},
      {"D:\\GT\\NEW\\SUB\\X.DAT", 76,
       "D:\\GT\\NEW: no such directory " + dir_ + "/GT/NEW (create it, or correct the path)"},
      {"D:\\GT\\GT.CNF\\X.DAT", 76,
       "D:\\GT\\GT.CNF: " + dir_ + "/GT/GT.CNF is a file, not a directory (correct the path)"},
      {"D:\\GT\\USER.CTL", 53, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dosPath);
    for (const Mode mode : {Mode::Input, Mode::Random}) {
      if (mode == Mode::Random && c.code == 53) continue;  // it would be created
      try {
        File::Open(c.dosPath, mode, Share::Compatibility, env);
        ADD_FAILURE() << "opened";
      } catch (const Failure& f) {
        EXPECT_EQ(f.code(), c.code);
        EXPECT_EQ(f.detail(), c.detail);
      }
    }
    try {
      dos::Delete(c.dosPath, env);
      ADD_FAILURE() << "deleted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.code(), c.code);
      EXPECT_EQ(f.detail(), c.detail);
    }
    EXPECT_EQ(dos::WayDetail(c.dosPath, env), c.detail);
    EXPECT_EQ(dos::WriteRefusal(c.dosPath, dos::WriteUse::Write, env), c.detail);
  }
}

// A relative path starts in the working directory, which its detail names.
TEST_F(DosTest, FailureDetailOfARelativePathNamesTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::string detail = dos::WayDetail("GT\\SYSOP\\MESSAGE.CTL", env_);
  fs::current_path(before);
  EXPECT_EQ(detail, "GT: no such directory GT in the working directory " + dir_ +
                        " (a path without a drive letter or a leading \\ starts there: give it "
                        "its drive letter)");
}

TEST_F(DosTest, ProcessEnvironmentReadsTheVariables) {
  ::setenv("DOS_TEST_VARIABLE", "D:\\GT", 1);
  const auto env = dos::ProcessEnvironment();
  EXPECT_EQ(env("DOS_TEST_VARIABLE"), std::optional<std::string>("D:\\GT"));
  ::unsetenv("DOS_TEST_VARIABLE");
  EXPECT_EQ(env("DOS_TEST_VARIABLE"), std::nullopt);
}

TEST_F(DosTest, CreatedFileKeepsItsSpellingAndIsFoundAgainInAnyCase) {
  fs::create_directory(Host("GtDir"));
  Open("D:\\gtdir\\NewOne.Dat", Mode::Output, Share::Compatibility).WriteAt(0, "x", 1);
  EXPECT_TRUE(fs::exists(Host("GtDir/NewOne.Dat")));
  File again = Open("D:\\GTDIR\\NEWONE.DAT", Mode::Input, Share::Compatibility);
  EXPECT_EQ(again.hostPath(), Host("GtDir/NewOne.Dat"));
  EXPECT_EQ(again.Length(), 1u);
}

}  // namespace
}  // namespace gttest

namespace gttest {
namespace {

// ".." is taken as DOS takes it, by name: it takes the component before it
// away, and on a path rooted at a drive or at "\" it never climbs above that
// root: 76, with a detail that names the ".." and the fix. The same rule
// serves HostPath, WayDetail and every open.
TEST_F(DosTest, DotDotNeverClimbsAboveTheDrivesRoot) {
  fs::create_directories(Host("GT/SYSOP"));
  const auto env = FakeEnvironment({{"DOS_DRIVE_D", dir_ + "/GT"}});
  const struct {
    std::string dosPath;
    std::string hostPath;  // empty: refused
  } cases[] = {
      {"D:\\SYSOP\\..\\X.DAT", "GT/X.DAT"},
      {"D:\\SYSOP\\.\\..\\SYSOP\\X.DAT", "GT/SYSOP/X.DAT"},
      {"D:\\SYSOP\\..", "GT"},
      {"D:\\..\\escbase\\MESSAGE.CTL", ""},
      {"D:..\\X.DAT", ""},
      {"D:\\SYSOP\\..\\..\\X.DAT", ""},
      {"D:\\..\\X.DAT", ""},
      {"d:/sysop/../../../etc/passwd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dosPath);
    if (!c.hostPath.empty()) {
      EXPECT_EQ(dos::HostPath(c.dosPath, env), Host(c.hostPath));
      continue;
    }
    try {
      dos::HostPath(c.dosPath, env);
      ADD_FAILURE() << "mapped";
    } catch (const Failure& f) {
      EXPECT_EQ(f.code(), 76);
      EXPECT_NE(f.detail().find("climbs above the root of drive D:"), std::string::npos)
          << f.detail();
    }
    // The path that the detail names holds the ".." at the offset it gives.
    const std::string way = dos::WayDetail(c.dosPath, env);
    const std::size_t named = way.find(": the .. at offset ");
    ASSERT_NE(named, std::string::npos) << way;
    const std::size_t at = std::stoul(way.substr(named + 19));
    const std::string shown = way.substr(0, named);
    EXPECT_TRUE(shown.size() >= at + 2 && shown.compare(at, 2, "..") == 0) << way;
    EXPECT_EQ(c.dosPath.compare(0, named, shown), 0) << way;
    EXPECT_EQ(CodeOf([&] { File::Open(c.dosPath, Mode::Append, Share::DenyNone, env); }), 76);
    EXPECT_FALSE(fs::exists(Host("escbase")));
    EXPECT_FALSE(fs::exists(Host("X.DAT")));
  }
  // A path from the host's root stays there as well; a relative one keeps
  // the ".." that lead out of the working directory.
  EXPECT_EQ(CodeOf([&] { dos::HostPath("\\..\\etc\\passwd", env); }), 76);
  EXPECT_EQ(dos::HostPath("..\\X.DAT", env), "../X.DAT");
}

}  // namespace
}  // namespace gttest
