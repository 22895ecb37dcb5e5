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

// A name looked at once (dos::Name): LookAll, which reads each directory
// once for all its names, sees each name as EntryOf does; an open or a rename
// by the name takes the spelling that the look found, and a name found free
// is made under the spelling given.
TEST_F(DosTest, ANameLookedAtOnceIsWhatEntryOfSeesAndOpensAsLooked) {
  fs::create_directory(Host("Sub"));
  WriteHostFile(Host("Sub/Answer5.Jnl"), "journal");
  fs::create_symlink(Host("Gone"), Host("Sub/Answer5.Mov"));
  const std::vector<std::string> paths = {"D:\\Sub\\ANSWER5.JNL", "D:\\SUB\\ANSWER5.MOV",
                                          "D:\\Sub\\ANSWER5.NEW", "D:\\Sub\\ANSWER5.SAV",
                                          "D:\\NoDir\\ANSWER5.JNL"};
  const std::vector<dos::Name> names = dos::Name::LookAll(paths, env_);
  ASSERT_EQ(names.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(names[i].dosPath(), paths[i]);
    EXPECT_EQ(names[i].entry(), dos::EntryOf(paths[i], env_));
  }
  EXPECT_EQ(names[0].entry(), dos::Entry::File);
  EXPECT_EQ(names[1].entry(), dos::Entry::SymbolicLink);
  EXPECT_EQ(names[2].entry(), dos::Entry::Missing);

  File journal = File::Open(names[0], Mode::Input, Share::DenyAll, env_);
  char bytes[7] = {};
  EXPECT_EQ(journal.ReadAt(0, bytes, sizeof bytes), sizeof bytes);
  EXPECT_EQ(std::string(bytes, sizeof bytes), "journal");
  journal.Close();

  File made = File::Open(names[2], Mode::Create, Share::DenyAll, env_);
  made.WriteAt(0, "new", 3);
  made.RenameTo(names[3], env_);
  made.Close();
  EXPECT_EQ(ReadHostFile(Host("Sub/ANSWER5.SAV")), "new");
  EXPECT_FALSE(fs::exists(Host("Sub/ANSWER5.NEW")));
  // A name that the look found free but that is taken since is not opened
  // through what is there now: the create meets it (O_EXCL) and looks again.
  WriteHostFile(Host("Sub/ANSWER5.NEW"), "planted");
  EXPECT_NE(CodeOf([&] { File::Open(names[2], Mode::Create, Share::DenyAll, env_); }), 0);
  EXPECT_EQ(ReadHostFile(Host("Sub/ANSWER5.NEW")), "planted");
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

// A name of the program's own is looked at as spelt only: another spelling
// of it is no leftover of the program (it makes the name only so), so it is
// neither found nor taken for the name, and the directories on the way are
// still looked up without regard to case.
TEST_F(DosTest, ANameLookedAtAsSpeltIsFoundOnlyInThatSpelling) {
  fs::create_directory(Host("base"));
  WriteHostFile(Host("base/quorvane.pst"), "planted");
  const struct {
    const char* path;
    dos::Entry entry;
  } cases[] = {
      {"D:\\BASE\\QUORVANE.PST", dos::Entry::Missing},
      {"D:\\base\\QUORVANE.PST", dos::Entry::Missing},
      {"D:\\BASE\\quorvane.pst", dos::Entry::File},
      {"D:\\NODIR\\QUORVANE.PST", dos::Entry::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dos::Name::LookAsSpelt(c.path, env_).entry(), c.entry);
  }
  // Made by the name found free, the file gets the spelling given, beside
  // the other one, which keeps its bytes.
  File made = File::Open(dos::Name::LookAsSpelt("D:\\BASE\\QUORVANE.PST", env_), Mode::Create,
                         Share::Private, env_);
  made.WriteAt(0, "own", 3);
  made.Close();
  EXPECT_EQ(ReadHostFile(Host("base/QUORVANE.PST")), "own");
  EXPECT_EQ(ReadHostFile(Host("base/quorvane.pst")), "planted");
}

// A private file registers no share mode and tests no lock: another node
// opens it deny-all and locks it whole while its holder writes and reads it;
// the holder's Delete takes its name at once, although the other node has it
// open, and only a name that still names the file is taken.
TEST_F(DosTest, APrivateFileIsSeenByNoOtherHandleAndDeletedAtOnce) {
  File own = Open("D:\\QUORVANE.PST", Mode::Create, Share::Private);
  {
    OtherProcess node([&] {
      File held = Open("D:\\QUORVANE.PST", Mode::Random, Share::DenyAll);
      held.Lock(0, 0xFFFFFFFFu);
      return held;
    });
    ASSERT_EQ(node.result(), 0);
    own.WriteAt(0, "record", 6);
    char bytes[6] = {};
    EXPECT_EQ(own.ReadAt(0, bytes, sizeof bytes), sizeof bytes);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "record");
    own.Delete();
    EXPECT_FALSE(fs::exists(Host("QUORVANE.PST")));
  }
  own.Close();

  File other = Open("D:\\QUORVANE.PST", Mode::Create, Share::Private);
  fs::rename(Host("QUORVANE.PST"), Host("MOVED.PST"));
  WriteHostFile(Host("QUORVANE.PST"), "someone else's");
  EXPECT_EQ(CodeOf([&] { other.Delete(); }), 53);
  EXPECT_EQ(ReadHostFile(Host("QUORVANE.PST")), "someone else's");
}

}  // namespace
}  // namespace gttest
