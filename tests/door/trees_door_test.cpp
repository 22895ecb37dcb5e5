// A run through the door stays inside the trees that the service's
// configuration sets for the node (its DOS_DRIVE_X and GTPATH), as a run
// started by hand does: a QUORVANE.CNF base line and a linked base that lead
// outside end the run with 75, the outside folder keeps every byte, and the
// caller's level stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "door/protocol.h"
#include "tests/door/door_support.h"

namespace {

namespace fs = std::filesystem;
using door::Program;
using gttest::CallerLevel;
using gttest::DoorDir;
using gttest::ReadBytes;
using gttest::RequestText;
using gttest::Service;
using gttest::WriteBytes;

TEST(DoorTrees, ARunThroughTheDoorStaysInsideTheTrees) {
  const struct {
    const char* name;
    std::function<void(DoorDir&, const fs::path&)> make;
  } attacks[] = {
      {"base line outside",
       [](DoorDir& d, const fs::path& victim) {
         d.gt.dir.WriteConfig({"reserved one", "reserved two", "D:\\GT\\PUBLIC", "D:\\GT\\USERS",
                               victim.string(), "", "D:\\GT", "Sysop Sam", "16"});
       }},
      {"base replaced by a link out",
       [](DoorDir& d, const fs::path& victim) {
         fs::remove_all(d.gt.dir / "SYSOP");
         fs::create_directory_symlink(victim, d.gt.dir / "SYSOP");
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    DoorDir d;
    gttest::TempDir outside;  // mapped by no drive
    const fs::path victim = outside / "VICTIM";
    fs::create_directories(victim / "GTMSGS");
    WriteBytes(victim / "MESSAGE.CTL", std::string(128, 'm'));
    for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(outside.path(), fs::perms::all, fs::perm_options::add);
    attack.make(d, victim);
    const auto before = gttest::FilesUnder(outside.path(), gttest::Links::NotFollowed);
    Service service(d);
    gttest::PutRequest(d, 1, RequestText(1, 0x31, Program::Quorvane, {"5", "A", "B", "3"}));
    const auto ended = gttest::WaitForStatus(d, 1, 0x31);
    ASSERT_TRUE(ended) << service.Log();
    EXPECT_EQ(ended->state, door::StatusEnded);
    EXPECT_EQ(gttest::FilesUnder(outside.path(), gttest::Links::NotFollowed), before)
        << "the outside folder was written";
    EXPECT_EQ(CallerLevel(d), 'A') << service.Log();
    EXPECT_NE(ReadBytes(d.gt.dir / "QUORVANE.ERR").find("Error # 75"), std::string::npos);
  }
}

}  // namespace
