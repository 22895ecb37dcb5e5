// gtview reads user files and message bases back without changing them or
// holding anyone up, shows code page 437 as the locale can show it without
// ever passing a control byte to the terminal, and refuses files that are not
// what they should be with a clear message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"
#include "tests/support/immutable.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::ReadBytes;
using gttest::WriteBytes;
using Lines = std::vector<std::string>;

// LC_ALL overrides the other locale variables, so the character set gtview sees does not depend on
// the machine the tests run on.
const std::map<std::string, std::string> Utf8{{"LC_ALL", "C.UTF-8"}};
const std::map<std::string, std::string> Ascii{{"LC_ALL", "C"}};

// Ends every line with a newline, the last one too, so comparing a whole output with it also
// requires the final newline; an empty list gives an empty string.
std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The glyph is a string, not a char, because one glyph can take several bytes in UTF-8: 79 copies
// of U+2500 make 237 bytes.
std::string Repeated(const std::string& glyph, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += glyph;
  return text;
}

// A header record with the fields gtview shows.
std::string Header(int number, const std::string& from, const std::string& to,
                   const std::string& subject, int weekday, int addressed) {
  // The edits below replace as many bytes as they insert, so the record keeps its size and its
  // fields stay at their offsets.
  std::string h = gttest::HeaderRecord(number);
  // The count of size + 1 covers the NUL that ends the text. The next field starts at offset 34,
  // so the 31 bytes from 3 hold a name of at most 30 characters; the fields at 34 and 65 have the
  // same room.
  h.replace(3, from.size() + 1, from + '\0');
  h.replace(34, to.size() + 1, to + '\0');
  h.replace(65, subject.size() + 1, subject + '\0');
  // Date and time have a fixed width and no NUL after them: 8 bytes from offset 96 and 5 from 107.
  // The leading space pads a month or an hour of one digit.
  h.replace(96, 8, " 5-02-94");
  h.replace(107, 5, " 9:07");
  h[113] = static_cast<char>(weekday);
  h[118] = static_cast<char>(addressed);
  return h;
}

// Message 12 is stored as each version keeps it, and the output must be the same every time,
// except for the notice about message 13, whose body does not exist.
TEST(Gtview, BodiesByEachHostVersionsRule) {
  struct Case {
    std::string version;
    std::vector<std::string> args;  // after "base <dir>"
    std::string bodyFile;           // relative to GTMSGS
    std::string bodyBytes;
    std::string line9 = "";  // line 9 of the QUORVANE.CNF that GTPATH names, if any
  };
  // Message 12 is slot 1 of group file 00002.MES, or its own file 00012.msg;
  // names are found without regard to case, as the host finds them.
  const std::string group = "\x18SOM0\r\nother\r\n\x18SOM1\r\nHello\r\n\r\nBye\r\n\x1A junk";
  // The number 12 leads to group file 2 and slot 1, as 12 - 1 = 11 gives 1 for the tens and 1 for
  // the rest, and files count from 1 but slots from 0. The body must stop at the 0x1A byte, so
  // "junk" is not shown, and a last line without CR LF is shown like one that has it.
  const Case cases[] = {
      {"16", {}, "00002.MES", group},
      {"16", {"16"}, "00002.mes", group},
      {"17", {"--version", "17"}, "00002.MES", group},
      {"18", {"--version=18"}, "00002.MES", group},
      {"15", {"15"}, "00012.msg", "Hello\r\n\r\nBye\r\n"},
      {"15", {"--version", "15"}, "00012.MSG", "Hello\r\n\r\nBye"},
      // Without a version, the host's as QUORVANE.CNF gives it; a version on
      // the command line goes before it.
      {"15", {}, "00012.msg", "Hello\r\n\r\nBye\r\n", "15"},
      {"16", {}, "00002.MES", group, "16"},
      {"16", {"16"}, "00002.MES", group, "15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.bodyFile);
    // A new directory for each case, so that a body file or a QUORVANE.CNF left by an earlier case
    // cannot satisfy this one.
    gttest::TempDir temp;
    // Three records for three outcomes: 12 has a body, 13 has none where the rule looks for it,
    // and 0 is a number that has no body at all.
    WriteBytes(temp / "base" / "MESSAGE.CTL", Header(12, "Quorvane", "All", "", 2, 0) +
                                                  gttest::HeaderRecord(13) +
                                                  gttest::HeaderRecord(0));
    WriteBytes(temp / "base" / "GTMSGS" / c.bodyFile, c.bodyBytes);
    std::vector<std::string> args{"base", (temp / "base").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = Utf8;
    if (!c.line9.empty()) {
      WriteBytes(temp / "GT" / "QUORVANE.CNF",
                 DosLines({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "",
                           "D:\\GT", "Sysop Sam", c.line9}));
      env["GTPATH"] = (temp / "GT").string();
    }
    auto result = gttest::RunProgram("gtview", args, env);
    // A message without a body is reported in the listing and not as an error, so the status is 0
    // and standard error stays empty.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Version 15 keeps one file per message, so the notice names the file for 13. The later
    // versions share a group file, which exists here, so the notice names the slot instead: 13 - 1
    // = 12 gives slot 2 of file 2.
    const std::string missing13 = c.version == "15"
                                      ? "  (no body file 00013.msg)"
                                      : "  (no start-of-message line for slot 2 in 00002.MES)";
    // The whole output is compared, so text of slot 0 or anything after the 0x1A would fail the
    // test. The blank body line must come out as an empty line behind its bar.
    EXPECT_EQ(result.out,
              Joined({"message 12 (record 1)",
                      "  from:      Quorvane",
                      "  to:        All",
                      "  subject:   ",
                      "  date:      [ 5-02-94]  time: [ 9:07]  weekday: 2 (Tuesday)"
                      "  addressed: 0",
                      "  | Hello",
                      "  | ",
                      "  | Bye",
                      "message 13 (record 2)",
                      "  from:      ",
                      "  to:        ",
                      "  subject:   ",
                      "  date:      [        ]  time: [     ]  weekday: 0  addressed: 0",
                      missing13,
                      "message 0 (record 3)",
                      "  from:      ",
                      "  to:        ",
                      "  subject:   ",
                      "  date:      [        ]  time: [     ]  weekday: 0  addressed: 0",
                      "  (no body: number 0)"}));
  }
}

// The typical run of the end-to-end tests (JOHN SMITH, "quorvane 5 A B 3" on
// Monday 2 May 1994 at 9:07), read back with gtview.
class GtviewAfterTypicalRun : public ::testing::Test {
 protected:
  // Runs anew for each test of the fixture, on a directory of its own. The input files must be in
  // place before quorvane starts, and a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    WriteBytes(dir / "ANSWER5.BBS",
               DosLines({"<< MARY JONES >>", "No", ".", "<< JOHN SMITH >>", "Yes", "Blue", "."}));
    // The first line becomes the sender and the second the subject of the private message. In the
    // third, @FIRST@ and @CITY@ are filled in, which gives "Hello JOHN of Springfield!".
    WriteBytes(dir / "ACCESS5.ALL",
               DosLines({"Sysop Sam", "Welcome aboard", "Hello @FIRST@ of @CITY@!"}));
    auto env = dir.Env();
    // faketime preloads its library ahead of a sanitized build's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options are separated by colons, so this one is appended to those already set. The null
    // check is needed because a std::string must not be built from a null pointer.
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    // The last argument sets the clock of the run; the dates and times expected in the tests
    // below, " 5-02-94" and " 9:07", depend on it.
    auto run = gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, env,
                                  std::string("1994-05-02 09:07:00"));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The output is searched as well as the status, so that a run which prints an error but exits
    // with 0 does not pass as a good start.
    ASSERT_EQ(run.out.find("Error #"), std::string::npos) << run.out;
  }
  gttest::GtDir dir;
};

TEST_F(GtviewAfterTypicalRun, SysopReportInUtf8AndRaw) {
  const Lines before = {
      "message 1 (record 1)",
      "  from:      ",
      "  to:        ",
      "  subject:   ",
      "  date:      [        ]  time: [     ]  weekday: 0  addressed: 0",
      "  (no start-of-message line for slot 0 in 00001.MES)",
      "message 2 (record 2)",
      "  from:      Quorvane",
      "  to:        Sysop Sam",
      "  subject:   Questionnaire Activity",
      "  date:      [ 5-02-94]  time: [ 9:07]  weekday: 3 (Monday)  addressed: 1"};
  // The rule of 79 glyphs goes on after "  : " past the 80 columns.
  const auto report = [](const std::string& rule) {
    return Lines{"  | Quorvane - Questionnaire Activity Report:",
                 "  | " + rule,
                 "  : " + rule,
                 "  | JOHN SMITH answered all of questionnaire 5.",
                 "  | JOHN SMITH's access level was changed from A to B.",
                 "  | ",
                 "  | A private message has been sent to JOHN per your request.",
                 "  | A public message announcing JOHN's arrival has been sent.",
                 "  | " + rule,
                 "  : " + rule,
                 "  | Here is a copy of JOHN's responses to Questionnaire 5:",
                 "  | ",
                 "  |    << MARY JONES >>",
                 "  |    No",
                 "  |    .",
                 "  |    << JOHN SMITH >>",
                 "  |    Yes",
                 "  |    Blue",
                 "  | " + rule,
                 "  : " + rule,
                 "  | " + std::string(25, ' ') + "Quorvane v2.00 of 5/22/1994."};
  };
  const std::string base = (dir / "SYSOP").string();
  const std::string bytesBefore = ReadBytes(dir / "SYSOP" / "GTMSGS" / "00001.MES");

  // The rule of 79 bytes 0xC4 is box drawing in UTF-8, hyphens in a locale
  // that is not UTF-8, and those bytes raw with GT_CHARSET=cp437.
  Lines utf8 = before, ascii = before, raw = before;
  const auto add = [&report](Lines& lines, const std::string& glyph) {
    const Lines whole = report(Repeated(glyph, 76)), rest = report(Repeated(glyph, 3));
    for (std::size_t i = 0; i < whole.size(); ++i)
      lines.push_back(whole[i].rfind("  : ", 0) == 0 ? rest[i] : whole[i]);
  };
  add(utf8, "\u2500");
  add(ascii, "-");
  add(raw, "\xC4");
  auto shown = gttest::RunProgram("gtview", {"base", base}, Utf8);
  EXPECT_EQ(shown.exitStatus, 0) << shown.err;
  EXPECT_EQ(shown.out, Joined(utf8));
  auto plain = gttest::RunProgram("gtview", {"base", base, "16"}, Ascii);
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out, Joined(ascii));
  auto cp437 = Utf8;
  cp437["GT_CHARSET"] = "cp437";
  auto pc = gttest::RunProgram("gtview", {"base", base, "16"}, cp437);
  EXPECT_EQ(pc.exitStatus, 0) << pc.err;
  EXPECT_EQ(pc.out, Joined(raw));
  EXPECT_EQ(ReadBytes(dir / "SYSOP" / "GTMSGS" / "00001.MES"), bytesBefore);
}

TEST_F(GtviewAfterTypicalRun, PrivateMessageAnnouncementAndRaisedLevel) {
  auto users = gttest::RunProgram("gtview", {"base", (dir / "USERS").string()}, Utf8);
  EXPECT_EQ(users.exitStatus, 0) << users.err;
  ASSERT_EQ(users.rows.size(), 12u) << users.out;
  EXPECT_EQ(Joined({users.rows.begin() + 6, users.rows.end()}),
            Joined({"message 2 (record 2)", "  from:      Sysop Sam", "  to:        JOHN SMITH",
                    "  subject:   Welcome aboard",
                    "  date:      [ 5-02-94]  time: [ 9:07]  weekday: 3 (Monday)  addressed: 1",
                    "  | Hello JOHN of Springfield!"}));

  auto all = gttest::RunProgram("gtview", {"base", (dir / "PUBLIC").string()}, Utf8);
  EXPECT_EQ(all.exitStatus, 0) << all.err;
  ASSERT_GE(all.rows.size(), 12u) << all.out;
  EXPECT_EQ(all.rows[6], "message 2 (record 2)");
  EXPECT_EQ(all.rows[8], "  to:        All");
  EXPECT_EQ(all.rows[9], "  subject:   Hello & Welcome!");
  EXPECT_EQ(all.rows[10].substr(all.rows[10].size() - 12), "addressed: 0");
  EXPECT_EQ(all.rows[11], "  | I'd like to welcome JOHN SMITH from Springfield");

  auto list = gttest::RunProgram("gtview", {"users", (dir / "USER.CTL").string()}, Utf8);
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_EQ(list.out,
            Joined({"record user status level name                           city",
                    "1      0    0      Z     SYSOP",
                    "2      1    0      A     MARY JONES                     Boston",
                    "3      2    0      B     JOHN SMITH                     Springfield",
                    "4      3    0      B     PETER PAN                      Neverland"}));
}

// Control bytes in a name or a body line are shown as glyphs (UTF-8) or as
// "?" and never reach the terminal as controls; code page 437 letters are
// translated, or passed on raw. Columns stay aligned by glyphs.
// A line 9 that no body rule fits is named, with the way around it.
TEST(Gtview, BaseRefusesALine9WithoutBodyRule) {
  gttest::TempDir temp;
  WriteBytes(temp / "base" / "MESSAGE.CTL", gttest::HeaderRecord(1));
  fs::create_directories(temp / "base" / "GTMSGS");
  WriteBytes(temp / "GT" / "QUORVANE.CNF",
             DosLines({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "", "D:\\GT",
                       "Sysop Sam", "16 "}));
  const std::map<std::string, std::string> env = {{"GTPATH", (temp / "GT").string()}};
  auto result = gttest::RunProgram("gtview", {"base", (temp / "base").string()}, env);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "gtview: host version '16 ' on line 9 of GTPATH's QUORVANE.CNF is not one of 15 to 18 "
            "(correct the line, or give the version: --version 16)\n");
  EXPECT_EQ(gttest::RunProgram("gtview", {"base", (temp / "base").string(), "16"}, env).exitStatus,
            0);
}

TEST(Gtview, ControlBytesNeverReachTheTerminal) {
  gttest::TempDir temp;
  WriteBytes(temp / "USER.CTL",
             gttest::UserRecordBytes("SYSOP", "", 'Z') +
                 gttest::UserRecordBytes("EVIL\x1B[2J\x07", "M\x81nchen", '\x01'));
  WriteBytes(temp / "base" / "MESSAGE.CTL", Header(2, "A\x1B]0;x\x07", "All", "Hi", 1, 0));
  WriteBytes(temp / "base" / "GTMSGS" / "00001.MES",
             "\x18SOM1\r\nred \x1B[31m\x9B"
             "2J end\r\n");
  struct Case {
    std::map<std::string, std::string> locale;
    std::string name, city, level, from, body;
  };
  const Case cases[] = {
      {Utf8, "EVIL\u2190[2J\u2022", "M\u00FCnchen", "\u263A", "A\u2190]0;x\u2022",
       "red \u2190[31m\u00A22J end"},
      {Ascii, "EVIL?[2J?", "M?nchen", "?", "A?]0;x?", "red ?[31m?2J end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.at("LC_ALL"));
    auto users = gttest::RunProgram("gtview", {"users", (temp / "USER.CTL").string()}, c.locale);
    EXPECT_EQ(users.exitStatus, 0) << users.err;
    ASSERT_EQ(users.rows.size(), 3u);
    EXPECT_EQ(users.rows[2], "2      1    0      " + c.level + "     " + c.name +
                                 std::string(21, ' ') + " " + c.city);
    auto base = gttest::RunProgram("gtview", {"base", (temp / "base").string()}, c.locale);
    EXPECT_EQ(base.exitStatus, 0) << base.err;
    ASSERT_EQ(base.rows.size(), 6u) << base.out;
    EXPECT_EQ(base.rows[1], "  from:      " + c.from);
    EXPECT_EQ(base.rows[5], "  | " + c.body);
    for (const std::string& out : {users.out, base.out}) {
      for (const char ch : out) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F && b != 0x9B)) << "byte " << int(b);
      }
    }
  }
}

TEST(Gtview, RefusesWhatIsNotAUserFileOrABase) {
  gttest::TempDir temp;
  const std::string t = temp.path().string();
  const std::string twoUsers = gttest::UserRecordBytes("SYSOP", "", 'Z') +
                               gttest::UserRecordBytes("JOHN SMITH", "Springfield", 'B');
  WriteBytes(temp / "truncated" / "USER.CTL", twoUsers.substr(0, 300));
  WriteBytes(temp / "text" / "USER.CTL", DosLines({"not a user file"}));
  fs::create_directories(temp / "dir" / "USER.CTL");
  WriteBytes(temp / "short" / "MESSAGE.CTL", gttest::HeaderRecord(1) + "xx");
  fs::create_directories(temp / "short" / "GTMSGS");
  WriteBytes(temp / "nobodies" / "MESSAGE.CTL", gttest::HeaderRecord(1));
  fs::create_directories(temp / "noheaders" / "GTMSGS");
  WriteBytes(temp / "bodiesfile" / "MESSAGE.CTL", gttest::HeaderRecord(1));
  WriteBytes(temp / "bodiesfile" / "GTMSGS", "x");
  WriteBytes(temp / "ok" / "MESSAGE.CTL", gttest::HeaderRecord(1));
  fs::create_directories(temp / "ok" / "GTMSGS");
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string err;
  };
  const std::string usage =
      "usage: gtview users <USER.CTL>\n"
      "       gtview base <directory> [--version 15..18]  (16, or QUORVANE.CNF line 9)\n"
      "       gtview base <directory> <15..18>\n"
      "       gtview check [questionnaire]\n"
      "       gtview init [directory] [--questionnaire N] [--sysop NAME] [--version V]\n"
      "                   [--public DIR] [--users DIR] [--sysop-base DIR] [--lan DIR]\n";
  const Case cases[] = {
      {{"users", t + "/truncated/USER.CTL"},
       1,
       "gtview: " + t +
           "/truncated/USER.CTL is not a user file: 300 bytes are not a whole number of 176-byte "
           "records\n"},
      {{"users", t + "/text/USER.CTL"},
       1,
       "gtview: " + t +
           "/text/USER.CTL is not a user file: 17 bytes are not a whole number of 176-byte "
           "records\n"},
      {{"users", t + "/none/USER.CTL"}, 1, "gtview: " + t + "/none/USER.CTL: no such file\n"},
      {{"users", t + "/dir/USER.CTL"},
       1,
       "gtview: " + t + "/dir/USER.CTL is a directory, not a user file\n"},
      {{"base", t + "/short"},
       1,
       "gtview: " + t +
           "/short/MESSAGE.CTL is not a header file: 130 bytes are not a whole number of 128-byte "
           "records\n"},
      {{"base", t + "/none"}, 1, "gtview: " + t + "/none: no such directory\n"},
      {{"base", t + "/truncated/USER.CTL"},
       1,
       "gtview: " + t +
           "/truncated/USER.CTL is not a directory; a message base is the directory that holds "
           "MESSAGE.CTL and GTMSGS\n"},
      {{"base", t + "/noheaders/"},
       1,
       "gtview: " + t + "/noheaders/MESSAGE.CTL: no such file; " + t +
           "/noheaders is not a message base\n"},
      {{"base", t + "/nobodies"},
       1,
       "gtview: " + t + "/nobodies/GTMSGS: no such directory; the base has no message bodies\n"},
      {{"base", t + "/bodiesfile"}, 1, "gtview: " + t + "/bodiesfile/GTMSGS is not a directory\n"},
      {{"base", t + "/ok", "19"}, 1, "gtview: host version 19 is not one of 15 to 18\n"},
      {{"base", t + "/ok", "--version", "1"}, 1, "gtview: host version 1 is not one of 15 to 18\n"},
      {{"users", "Q:\\GT\\USER.CTL"},
       1,
       "gtview: Q:\\GT\\USER.CTL: drive Q: is not mapped (set DOS_DRIVE_Q)\n"},
      {{}, 2, usage},
      {{"users"}, 2, usage},
      {{"users", "a", "b"}, 2, usage},
      {{"base", t + "/ok", "--version"}, 2, usage},
      {{"base", t + "/ok", "-v", "16"}, 2, usage},
      {{"screen"}, 2, usage},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto result = gttest::RunProgram("gtview", c.args, {});
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  auto help = gttest::RunProgram("gtview", {"--help"}, {});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
}

// gtview opens read-only and takes no share mode or lock: it reads immutable
// files, and files that another node holds deny-all and locked, through DOS
// paths whose names differ in case.
TEST(Gtview, ReadsWithoutWritingOrWaiting) {
  gttest::GtDir dir;
  WriteBytes(dir / "SYSOP" / "GTMSGS" / "00001.MES", "\x18SOM0\r\nHello\r\n");
  const auto env = dir.Env();
  const std::string users = "D:\\gt\\user.ctl";
  const std::string base = "d:/GT/sysop";
  const auto check = [&] {
    auto list = gttest::RunProgram("gtview", {"users", users}, env);
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    ASSERT_EQ(list.rows.size(), 5u) << list.out;
    EXPECT_EQ(list.rows[3].substr(0, 35), "3      2    0      A     JOHN SMITH");
    auto messages = gttest::RunProgram("gtview", {"base", base}, env);
    EXPECT_EQ(messages.exitStatus, 0) << messages.err;
    ASSERT_EQ(messages.rows.size(), 6u) << messages.out;
    EXPECT_EQ(messages.rows[5], "  | Hello");
  };
  {
    const dos::Environment lookup = [env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    gttest::Holder holder([&](std::vector<dos::File>& files) {
      for (const char* path : {"D:\\GT\\USER.CTL", "D:\\GT\\SYSOP\\MESSAGE.CTL"}) {
        files.push_back(dos::File::Open(path, dos::Mode::Random, dos::Share::DenyAll, lookup));
        files.back().Lock(0, 0xFFFFFFFFu);
      }
    });
    check();
  }
  const std::string usersBefore = dir.Users();
  gttest::Immutable lockedUsers(dir / "USER.CTL");
  gttest::Immutable lockedHeaders(dir / "SYSOP" / "MESSAGE.CTL");
  if (!lockedUsers.ok() || !lockedHeaders.ok()) GTEST_SKIP() << "chattr +i is not available here";
  check();
  EXPECT_EQ(dir.Users(), usersBefore);
}

}  // namespace

namespace {

struct BoundedRun {
  // Stays -1 when the program did not exit by itself, for example when a signal ended it, so it
  // cannot be taken for a real status.
  int exitStatus = -1;
  // In kilobytes, the unit Linux uses for ru_maxrss.
  long maxRssKb = 0;
  std::string err;
};

// gtview with its output thrown away, under a limit of its address space
// where the build allows one (AddressSanitizer reserves terabytes of it: its
// resident memory is measured then); the most memory it held, from wait4 (by gt-peakrss).
BoundedRun RunBounded(const std::vector<std::string>& args, const fs::path& errFile) {
  const fs::path rssFile = errFile.string() + ".maxrss";
  constexpr rlim_t AddressSpaceBytes = rlim_t{512} << 20;
  const std::string binary = gttest::BinaryPath("gtview");
  // gtview, started as root, runs as the owner of what it lists.
  std::map<std::string, std::string> named;
  for (std::size_t i = 0; i < args.size(); ++i) named["GTPATH" + std::to_string(i)] = args[i];
  gttest::GiveToBoardUser(named);
  const pid_t pid = ::fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit limit{AddressSpaceBytes, AddressSpaceBytes};
    ::setrlimit(RLIMIT_AS, &limit);
#else
    // Freed memory is not held back in the sanitizer's quarantine, which
    // would count as the program's.
    (void)AddressSpaceBytes;
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string all = std::string(options ? options : "") + ":quarantine_size_mb=0";
    ::setenv("ASAN_OPTIONS", all.c_str(), 1);
#endif
    const int devNull = ::open("/dev/null", O_RDWR);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(err, 2);
    // Through gt-peakrss, whose small process gtview is forked from.
    std::vector<std::string> argv = {gttest::BinaryPath("gt-peakrss"), rssFile.string(), binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  BoundedRun run;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
    run.exitStatus = WEXITSTATUS(status);
  run.maxRssKb = std::atol(ReadBytes(rssFile).c_str());
  run.err = ReadBytes(errFile);
  return run;
}

// A user file or a group file of any size is listed in bounded memory, each
// line of a body cut at 64 KiB; a file larger than a DOS file can be is not
// listed, and says so. The files are sparse: they take no room on the disk.
TEST(Gtview, HugeFilesInBoundedMemory) {
  // Above what gtview needs (about 17 MB with the sanitizers), below what
  // it needs with a whole user file in memory.
  constexpr long MaxRssKb = 32 * 1024;
  // A whole number of records, 21120000 bytes, so the file passes the size check and is really
  // listed.
  constexpr std::uintmax_t UserBytes = std::uintmax_t{176} * 120000;  // 21 MB
  constexpr std::uintmax_t GroupBytes = std::uintmax_t{100} << 20;
  gttest::TempDir temp;
  const fs::path users = temp / "USER.CTL";
  // resize_file needs a file that exists. The bytes it adds read as zeros, so the listing has
  // 120000 empty users.
  WriteBytes(users, "");
  fs::resize_file(users, UserBytes);
  BoundedRun run = RunBounded({"users", users.string()}, temp / "err");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_LT(run.maxRssKb, MaxRssKb);

  gttest::GtDir dir;
  const fs::path group = dir / "SYSOP" / "GTMSGS" / "00001.MES";
  // Only these 7 bytes are written; the rest of the 100 MiB reads as zeros without a line break,
  // so it forms one single line.
  WriteBytes(group, "\x18SOM1\r\n");
  fs::resize_file(group, GroupBytes);
  run = RunBounded({"base", (dir / "SYSOP").string(), "16"}, temp / "err");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_LT(run.maxRssKb, MaxRssKb);

  // 107374182400 bytes is no multiple of 176 either, so the message expected below also shows that
  // the limit on the size is checked before the record length.
  constexpr std::uintmax_t HugeBytes = std::uintmax_t{100} << 30;  // 100 GiB
  fs::resize_file(users, HugeBytes);
  run = RunBounded({"users", users.string()}, temp / "err");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "gtview: " + users.string() +
                         ": 107374182400 bytes, more than a DOS file can hold (4294967295), so "
                         "it is no file of the host: too large to list\n");
  // The refusal must not cost memory either, whatever size the file claims to have.
  EXPECT_LT(run.maxRssKb, MaxRssKb);
}

// Paths from the command line reach standard error as text: a C1 control,
// as a byte and as a code point, and a bidi override are escaped.
TEST(Gtview, OutsideBytesOnStandardErrorAreText) {
  gttest::TempDir temp;
  // A lone byte 0x9B, which is not valid UTF-8, then U+009B as the pair C2 9B, then U+202E as E2
  // 80 AE. The literal is split where the next character is a digit that the hex escape would take
  // in.
  const std::string odd =
      "x\x9B"
      "2J\xC2\x9B"
      "1m\xE2\x80\xAEtxt";
  // No file of this name is created, because the message that it is missing is what repeats the
  // path.
  const gttest::ProgramResult result =
      gttest::RunProgram("gtview", {"users", (temp / odd).string()}, Utf8);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "gtview: " + temp.path().string() + "/x\\x9B2J\\u009B1m\\u202Etxt: no such file\n");
}

// The glyphs of a line of UTF-8 output.
std::size_t Glyphs(const std::string& row) {
  return static_cast<std::size_t>(
      std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Every listing fits 80 columns, whatever the data: fields that fill their
// whole width, a city that wraps at its blanks or, without one, where the
// column ends, body lines and rules longer than a row, the widest weekday
// and flags; what is wrapped is all there.
TEST(Gtview, ListingsFitEightyColumns) {
  gttest::TempDir temp;
  const std::string name(30, 'N');
  const std::vector<std::string> cities = {std::string(31, 'C'), "Saint-Jean-sur-Richelieu Quebec",
                                           ""};
  std::string users;
  for (const std::string& city : cities) users += gttest::UserRecordBytes(name, city, '\xDB', 255);
  WriteBytes(temp / "USER.CTL", users);
  auto list = gttest::RunProgram("gtview", {"users", (temp / "USER.CTL").string()}, Utf8);
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  for (const std::string& row : list.rows) EXPECT_LE(Glyphs(row), 80u) << row;
  // The city column starts after 56: record, user, status, level and the name.
  ASSERT_EQ(list.rows.size(), 6u) << list.out;
  EXPECT_EQ(list.rows[1], "1      0    255    \u2588     " + name + " " + std::string(24, 'C'));
  EXPECT_EQ(list.rows[2], std::string(56, ' ') + std::string(7, 'C'));
  EXPECT_EQ(Glyphs(list.rows[3]), 80u);  // wrapped at its blank
  EXPECT_EQ(list.rows[3].substr(list.rows[3].size() - 25), " Saint-Jean-sur-Richelieu");
  EXPECT_EQ(list.rows[4], std::string(56, ' ') + "Quebec");
  EXPECT_EQ(list.rows[5], "3      2    255    \u2588     " + name);

  const std::string field(30, 'F');
  std::string header = Header(7, field, field, field, 4, 255);
  WriteBytes(temp / "base" / "MESSAGE.CTL", header + Header(8, "A", "B", "C", 255, 255));
  const std::string rule = Repeated("\xC4", 79);
  std::string longLine;
  for (int i = 0; i < 20; ++i) longLine += "word" + std::to_string(i) + "  ";  // 150 bytes
  WriteBytes(temp / "base" / "GTMSGS" / "00001.MES",
             "\x18SOM6\r\n" + rule + "\r\n" + longLine + "\r\n\x18SOM7\r\nshort\r\n");
  auto base = gttest::RunProgram("gtview", {"base", (temp / "base").string(), "16"}, Utf8);
  EXPECT_EQ(base.exitStatus, 0) << base.err;
  for (const std::string& row : base.rows) EXPECT_LE(Glyphs(row), 80u) << row;
  // A body line goes on after "  : ", cut where the columns end, every blank kept.
  std::string rebuilt;
  for (const std::string& row : base.rows)
    if (row.rfind("  | ", 0) == 0 || row.rfind("  : ", 0) == 0) rebuilt += row.substr(4) + "|";
  EXPECT_EQ(rebuilt, Repeated("\u2500", 76) + "|" + Repeated("\u2500", 3) + "|" +
                         longLine.substr(0, 76) + "|" + longLine.substr(76) + "|short|");

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"nonsense"}}) {
    auto help = gttest::RunProgram("gtview", words, Utf8);
    for (const std::string& row : gttest::SplitDosLines(help.out + help.err))
      EXPECT_LE(Glyphs(row), 80u) << row;
  }
}

}  // namespace
