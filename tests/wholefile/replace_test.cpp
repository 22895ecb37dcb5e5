// A file made whole in a directory named by its descriptor: never through a
// link at its name, never through a link swapped in for the directory.
#include "platform/wholefile/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;

using gttest::ReadBytes;
using gttest::TempDir;

int Entries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// A link planted at the name is replaced, never written through, and
// nothing of the new file's own name is left.
TEST(ReplaceFileAt, ReplacesALinkInsteadOfFollowingIt) {
  const TempDir t;
  const fs::path victim = t.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, t.path() / "NODE01.SCR");
  const wholefile::DirAndName at = wholefile::OpenDirOf((t.path() / "NODE01.SCR").string());
  EXPECT_EQ(at.name, "NODE01.SCR");
  wholefile::ReplaceFileAt(at.dirFd, at.name, "image");
  close(at.dirFd);
  EXPECT_EQ(ReadBytes(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(t.path() / "NODE01.SCR"));
  EXPECT_EQ(ReadBytes(t.path() / "NODE01.SCR"), "image");
  EXPECT_EQ(Entries(t.path()), 2);
}

// The directory renamed and a link to another one put in its place after it
// was opened: the file lands in the directory that was opened.
TEST(ReplaceFileAt, ADirectorySwappedForALinkIsNotFollowed) {
  const TempDir t;
  fs::create_directory(t.path() / "spool");
  fs::create_directory(t.path() / "elsewhere");
  const int dirFd = open((t.path() / "spool").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  fs::rename(t.path() / "spool", t.path() / "spool.old");
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "spool");
  wholefile::ReplaceFileAt(dirFd, "NODE01.STA", "status");
  close(dirFd);
  EXPECT_EQ(ReadBytes(t.path() / "spool.old" / "NODE01.STA"), "status");
  EXPECT_EQ(Entries(t.path() / "elsewhere"), 0);
}

TEST(ReplaceFileAt, AFailedStepIsAnErrorAndLeavesNothing) {
  const TempDir t;
  EXPECT_THROW(wholefile::OpenDirOf((t.path() / "no" / "NODE01.SCR").string()), std::system_error);
  // The name is a directory: the rename fails, the new file goes.
  fs::create_directory(t.path() / "NODE01.STA");
  fs::create_directory(t.path() / "NODE01.STA" / "inside");
  const int dirFd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  try {
    wholefile::ReplaceFileAt(dirFd, "NODE01.STA", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("rename to NODE01.STA"), std::string::npos) << e.what();
  }
  close(dirFd);
  EXPECT_EQ(Entries(t.path()), 1);
}

}  // namespace
