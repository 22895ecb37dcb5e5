// The inspection handle, which no other handle notices.
#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

// A handle opened for inspection registers nothing and tests no lock: while
// it is open another node opens the file deny-all, locks it whole and
// deletes it, and the inspection reads through the lock.
TEST_F(DosTest, InspectionIsSeenByNoOtherHandle) {
  WriteHostFile(Host("USER.CTL"), "record bytes");
  File look = File::OpenToInspect("D:\\user.ctl", env_);
  {
    OtherProcess node([&] {
      File held = Open("D:\\USER.CTL", Mode::Random, Share::DenyAll);
      held.Lock(0, 0xFFFFFFFFu);
      return held;
    });
    ASSERT_EQ(node.result(), 0);
    char bytes[6] = {};
    EXPECT_EQ(look.ReadAt(0, bytes, sizeof bytes), sizeof bytes);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "record");
    EXPECT_EQ(CodeOf([&] { look.WriteAt(0, "x", 1); }), 75);
  }
  dos::Delete("D:\\USER.CTL", env_);
  EXPECT_FALSE(fs::exists(Host("USER.CTL")));
  EXPECT_EQ(CodeOf([&] { File::OpenToInspect("D:\\USER.CTL", env_); }), 53);
  EXPECT_EQ(CodeOf([&] { File::OpenToInspect("D:\\NODIR\\USER.CTL", env_); }), 76);
}

}  // namespace
}  // namespace gttest
