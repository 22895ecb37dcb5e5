// The inspection handle, which no other handle notices, and what a path names.
#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

// What a path names, looked at through the lookup's own look where it can:
// KindOf follows a symbolic link as its last component, EntryOf does not,
// and a name spelt otherwise is the entry the lookup finds.
TEST_F(DosTest, KindOfFollowsALinkAndEntryOfDoesNot) {
  fs::create_directory(Host("Sub"));
  WriteHostFile(Host("Sub/File.Txt"), "x");
  ASSERT_EQ(::mkfifo(Host("Pipe").c_str(), 0600), 0);
  fs::create_symlink(Host("Sub/File.Txt"), Host("ToFile"));
  fs::create_symlink(Host("Sub"), Host("ToDir"));
  fs::create_symlink(Host("Gone"), Host("Dangling"));
  const struct {
    const char* path;
    dos::Kind kind;
    dos::Entry entry;
  } cases[] = {
      {"D:\\Sub\\File.Txt", dos::Kind::File, dos::Entry::File},
      {"D:\\SUB\\FILE.TXT", dos::Kind::File, dos::Entry::File},
      {"D:\\Sub\\None.Txt", dos::Kind::Missing, dos::Entry::Missing},
      {"D:\\NoDir\\None.Txt", dos::Kind::Missing, dos::Entry::Missing},
      {"D:\\Sub", dos::Kind::Directory, dos::Entry::Directory},
      {"D:\\PIPE", dos::Kind::Other, dos::Entry::Other},
      {"D:\\ToFile", dos::Kind::File, dos::Entry::SymbolicLink},
      {"D:\\TODIR", dos::Kind::Directory, dos::Entry::SymbolicLink},
      {"D:\\Dangling", dos::Kind::Missing, dos::Entry::SymbolicLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dos::KindOf(c.path, env_), c.kind);
    EXPECT_EQ(dos::EntryOf(c.path, env_), c.entry);
  }
}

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
