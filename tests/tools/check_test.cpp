// gtview check: each mistake in a GT directory gives its one line with the
// file and the fix, and the exit status by the worst; the demo directory is
// all ok; the check changes nothing, and holds up no one and is held up by no
// one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include "tests/reliability/small_disk.h"
#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"
#include "tests/support/immutable.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::WriteBytes;
using Env = std::map<std::string, std::string>;

// A GT directory ready for "quorvane 5 A B 3" in which every item is ok: the
// fixture's files, answers and the three outcome templates of questionnaire
// 5.
struct CheckDir : gttest::AnsweredGtDir {
  // The base class has already written the directory and the answers when this body runs, so just
  // the templates are added. Their three lines are the sender, the subject and one line of text,
  // the least that yields "1 line of text". Without them an untouched directory would already give
  // warnings, and a test that expects a single complaint would fail.
  CheckDir() {
    for (const char* ext : {"NON", "SOM", "ALL"})
      WriteBytes(dir / (std::string("ACCESS5.") + ext), DosLines({"Sysop Sam", "Hello", "Hi"}));
  }
  // Starts gtview as a new process with env as it stands at the call, so a test spoils files or
  // env first and then calls this. Nothing is kept from one call to the next, and one CheckDir can
  // be checked again after a repair.
  gttest::ProgramResult Check(const std::vector<std::string>& words = {"check", "5"}) const {
    return gttest::RunProgram("gtview", words, env);
  }
};

// The lines that are not "ok".
std::vector<std::string> Complaints(const gttest::ProgramResult& result) {
  // The status word is padded to five characters, so "ok   " lines up with "warn " and "FAIL ".
  // rfind with position 0 matches at the start of the row alone, so an "ok" further on in a
  // message does not hide it. The order of the rows is kept, and the tests that compare whole
  // lists depend on it.
  std::vector<std::string> lines;
  for (const std::string& row : result.rows)
    if (row.rfind("ok   ", 0) != 0) lines.push_back(row);
  return lines;
}

// A questionnaire word that quorvane refuses (error 64) is refused here too,
// and none of its files is looked for.
TEST(GtviewCheck, QuestionnaireWordThatIsNoFileNamePart) {
  // The words cover a backslash together with .., a colon, a slash and .. alone. Each gets a fresh
  // directory in which questionnaire 5 is sound, so a complaint can come from the word alone.
  for (const std::string word : {"..\\X", "5:", "A/B", ".."}) {
    CheckDir dir;
    const gttest::ProgramResult result = dir.Check({"check", word});
    EXPECT_EQ(result.exitStatus, 2) << word;
    // Comparing the whole list shows more than the refusal: had the templates of the refused word
    // been looked for, their "not found" warnings would be further entries and the comparison
    // would fail.
    EXPECT_EQ(
        Complaints(result),
        std::vector<std::string>{"FAIL questionnaire '" + word +
                                 "': not part of a DOS file name (a \\, /, :, .. or a control "
                                 "character; quorvane stops with error 64 at line 67)"})
        << word << "\n"
        << result.out;
  }
}

// A table of single mistakes, each made in a sound directory of its own. The full text of the
// complaint is compared, so a change of wording in gtview has to be made here too.
TEST(GtviewCheck, EachMistakeGivesItsLineAndStatus) {
  // Both the damage and the expected line are functions because the temporary folder has a new
  // path in each case, known when the loop has built its directory and not when the table is.
  struct Case {
    std::string name;
    // May change the files, the env member or both; it runs before gtview starts, so the child
    // sees either kind of change.
    std::function<void(CheckDir&)> spoil;
    // The one line that is not ok; t stands for the folder of drive D:.
    std::function<std::string(const std::string& t)> line;
    // 2 goes with a FAIL line and 1 with a warn line. With one complaint per case, the first word
    // of the expected line and this number must agree.
    int exitStatus;
  };
  const auto config = [](CheckDir& c, int line, const std::string& text) {
    std::vector<std::string> lines = {"reserved one",  "reserved two",  "D:\\GT\\PUBLIC",
                                      "D:\\GT\\USERS", "D:\\GT\\SYSOP", "",
                                      "D:\\GT",        "Sysop Sam",     "16"};
    lines[static_cast<std::size_t>(line - 1)] = text;
    c.dir.WriteConfig(lines);
  };
  // Turns a text without the temporary path into the function that the table needs. The inner
  // lambda copies the text, because the parameter is gone by the time the loop calls it.
  const auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const std::string cnf = "D:\\GT\\QUORVANE.CNF";
  const Case cases[] = {
      {"GTPATH unset", [](CheckDir& c) { c.env.erase("GTPATH"); },
       fixed("FAIL GTPATH is not set (set it to the GT directory, for example GTPATH='D:\\GT' "
             "with DOS_DRIVE_D=/srv/bbs)"),
       2},
      {"drive not mapped", [](CheckDir& c) { c.env.erase("DOS_DRIVE_D"); },
       fixed("FAIL GTPATH D:\\GT: drive D: is not mapped (set DOS_DRIVE_D)"), 2},
      {"drive mapped to nothing", [](CheckDir& c) { c.env["DOS_DRIVE_D"] = c.t + "/nowhere"; },
       [](const std::string& t) {
         // The folder nowhere is not created, so the variable is set but names nothing. That is a
         // different message from the case above, where the variable is absent.
         return "FAIL GTPATH D:\\GT: drive D: is " + t +
                "/nowhere, which does not exist (set DOS_DRIVE_D to the directory that is "
                "drive D:)";
       },
       2},
      // quorvane runs in the directory the host starts it in, not in this
      // one: a relative path is found here but may not be there.
      {"drive mapped by a relative path",
       [](CheckDir& c) { c.env["DOS_DRIVE_D"] = fs::relative(c.t).string(); },
       [](const std::string& t) {
         // fs::relative works from the test's current directory, both here and where the case sets
         // env, so the two texts are equal as long as nothing changes directory in between. The
         // path does lead to the files from here, which is why this is a warning and not a FAIL.
         return "warn drive D: is " + fs::relative(t).string() +
                " (DOS_DRIVE_D), a relative path: it is " + t +
                " only from this directory, and quorvane finds it from the directory the host "
                "starts it in (set DOS_DRIVE_D=" +
                t + ")";
       },
       1},
      {"GTPATH relative", [](CheckDir& c) { c.env["GTPATH"] = fs::relative(c.t + "/GT").string(); },
       [](const std::string& t) {
         // The relative path keeps its forward slashes, and the backslash after it is the one
         // gtview puts at the end of a directory. The absolute path that follows is a host path
         // and has none.
         return "warn GTPATH " + fs::relative(t + "/GT").string() + "\\ is relative: it is " + t +
                "/GT only from this directory, and quorvane finds it from the directory the host "
                "starts it in (give it its drive letter, or the full path " +
                t + "/GT)";
       },
       1},
      {"sysop base line relative",
       [&](CheckDir& c) { config(c, 5, fs::relative(c.t + "/GT/SYSOP").string()); },
       [](const std::string& t) {
         // The path is written out because this lambda captures nothing and so cannot use cnf. The
         // std::string around it is needed as well: two plain literals cannot be joined with +.
         return "warn " + std::string("D:\\GT\\QUORVANE.CNF") + " line 5, sysop base, " +
                fs::relative(t + "/GT/SYSOP").string() +
                "\\ has no drive letter: quorvane finds it from the directory the host starts "
                "it in (give it its drive letter, as in D:\\GT\\SYSOP)";
       },
       1},
      {"GTPATH with a trailing blank", [](CheckDir& c) { c.env["GTPATH"] = "D:\\GT "; },
       fixed("FAIL GTPATH 'D:\\GT ' begins or ends with a blank, which becomes part of the "
             "directory name (remove the blank)"),
       2},
      {"GT directory missing", [](CheckDir& c) { c.env["GTPATH"] = "D:\\GTX"; },
       [](const std::string& t) {
         // The message gives both forms of the name, the DOS path as it was set and the host
         // directory it leads to, so D:\GTX is t + "/GTX".
         return "FAIL GTPATH D:\\GTX: no such directory " + t +
                "/GTX (create it, or correct the path)";
       },
       2},
      {"GTPATH climbing above its drive's root",
       [](CheckDir& c) { c.env["GTPATH"] = "D:\\..\\GT"; },
       fixed("FAIL GTPATH D:\\..\\GT: the .. at offset 3 climbs above the root of drive D:, which "
             "no DOS path can (remove it, or name the directory from the root)"),
       2},
      {"a base line climbing above its drive's root",
       [=](CheckDir& c) { config(c, 5, "D:\\..\\escbase"); },
       fixed("FAIL sysop base D:\\..\\escbase: the .. at offset 3 climbs above the root of drive "
             "D:, which no DOS path can (remove it, or name the directory from the root)"),
       2},
      {"a NUL at the end of a base line",
       [=](CheckDir& c) { config(c, 4, std::string("D:\\GT\\USERS\0", 12)); },
       fixed("FAIL " + cnf +
             " line 4, user base, holds a NUL byte, which no DOS path may hold (a run that uses "
             "it fails with error 64: remove the byte)"),
       2},
      {"user file a symbolic link out of the trees",
       [](CheckDir& c) {
         // OUT lies beside GT, so it is outside the directories that gtview accepts but still
         // inside the temporary folder and removed with it. The rename has to come before the
         // link, since a symbolic link cannot be created under a name that is in use.
         fs::create_directories(c.t + "/OUT");
         fs::rename(c.dir / "USER.CTL", c.t + "/OUT/USER.CTL");
         fs::create_symlink(c.t + "/OUT/USER.CTL", c.dir / "USER.CTL");
       },
       [](const std::string& t) {
         return "FAIL D:\\GT\\USER.CTL: " + t + "/GT/USER.CTL is a symbolic link to " + t +
                "/OUT/USER.CTL, outside the GT directory, the message bases and the user file's "
                "directory, and no file is written through it (replace the link by the file "
                "itself, or name the file's own place in QUORVANE.CNF)";
       },
       2},
      {"header file with a hard link out of the trees",
       [](CheckDir& c) {
         // A hard link needs both names on one file system, which the temporary folder gives. The
         // file then has two names, one in SYSOP and one in OUT, hence "2 hard links, 1 of them
         // outside" in the message.
         fs::create_directories(c.t + "/OUT");
         fs::create_hard_link(c.dir / "SYSOP" / "MESSAGE.CTL", c.t + "/OUT/MESSAGE.CTL");
       },
       [](const std::string& t) {
         // The suggested command names the file five times. cp makes a separate file and mv puts
         // it under the old name, so the name in SYSOP no longer shares its contents with the one
         // in OUT.
         const std::string f = t + "/GT/SYSOP/MESSAGE.CTL";
         return "FAIL D:\\GT\\SYSOP\\MESSAGE.CTL: " + f +
                " has 2 hard links, 1 of them outside the GT directory, the message bases and "
                "the user file's directory, and is not written through them (give it a copy of "
                "its own: cp -p " +
                f + " " + f + ".own && mv " + f + ".own " + f + ")";
       },
       2},
      {"configuration missing", [](CheckDir& c) { fs::remove(c.dir / "QUORVANE.CNF"); },
       fixed("FAIL " + cnf + ": not found (write its nine lines; quorvane stops without it)"), 2},
      {"configuration of eight lines",
       [](CheckDir& c) {
         // The line left out is the ninth, the host version; the eight before it are sound, so the
         // count is the one thing to complain of.
         c.dir.WriteConfig({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "",
                            "D:\\GT", "Sysop Sam"});
       },
       fixed("FAIL " + cnf +
             ": 8 lines, nine are needed (quorvane stops: \"Your Configuration file is too "
             "short\")"),
       2},
      {"public base empty", [&](CheckDir& c) { config(c, 3, ""); },
       fixed("FAIL " + cnf +
             " line 3, public base, is empty (name its directory; quorvane stops unless lines "
             "3, 4 and 5 all do)"),
       2},
      {"sysop base with a trailing blank", [&](CheckDir& c) { config(c, 5, "D:\\GT\\SYSOP "); },
       fixed("FAIL " + cnf +
             " line 5, sysop base, 'D:\\GT\\SYSOP ' begins or ends with a blank, which becomes "
             "part of the directory name (remove the blank)"),
       2},
      {"host version with a trailing blank", [&](CheckDir& c) { config(c, 9, "16 "); },
       fixed("FAIL " + cnf +
             " line 9: host version '16 ' has no body rule, so every message fails with error 5 "
             "(write 15, 16, 17 or 18 and nothing else)"),
       2},
      {"host version refused", [&](CheckDir& c) { config(c, 9, "19"); },
       fixed("FAIL " + cnf +
             " line 9: host version 19 is refused (quorvane stops: write the host's version, 15 "
             "to 18)"),
       2},
      {"LAN with a blank", [&](CheckDir& c) { config(c, 6, "LAN "); },
       fixed("warn " + cnf +
             " line 6 'LAN ' is not the word LAN: LAN mode is off (remove the blanks to turn it "
             "on)"),
       1},
      {"LAN user file beyond an unmapped drive",
       [&](CheckDir& c) {
         std::vector<std::string> lines = {
             "1",         "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "lan", "F:\\NET",
             "Sysop Sam", "16"};
         c.dir.WriteConfig(lines);
       },
       fixed("FAIL F:\\NET: drive F: is not mapped (set DOS_DRIVE_F)"), 2},
      {"LAN user file directory empty",
       [&](CheckDir& c) {
         c.dir.WriteConfig({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "LAN", "",
                            "Sysop Sam", "16"});
       },
       fixed("FAIL " + cnf +
             " line 7, user file directory, is empty in LAN mode: quorvane looks for "
             "\\USER.CTL at the root of the file system (name the directory that holds the "
             "shared USER.CTL, for example D:\\GT)"),
       2},
      {"sysop name in UTF-8",
       [&](CheckDir& c) {
         // In UTF-8 the u with two dots is the bytes C3 BC. Read as code page 437 they are two
         // box-drawing characters, U+251C and U+255D, which the expected line shows in place of
         // the one letter. GT_CHARSET is set so that the row can be compared as UTF-8 text.
         config(c, 8, "Sysop S\u00FCe");
         c.env["GT_CHARSET"] = "utf-8";
       },
       [&](const std::string& t) {
         // The command goes through a second file ending in .437, because a shell empties the
         // target of > before iconv starts: converting straight onto the same file would leave
         // nothing to read.
         const std::string file = t + "/GT/QUORVANE.CNF";
         return "warn " + cnf +
                " line 8, sysop, 'Sysop S\u251C\u255De' is UTF-8 text, but the host reads code "
                "page 437, so the reports are addressed to that (convert the file: iconv -f "
                "UTF-8 -t CP437 " +
                file + " > " + file + ".437 && mv " + file + ".437 " + file + ")";
       },
       1},
      {"sysop name empty", [&](CheckDir& c) { config(c, 8, ""); },
       fixed("warn " + cnf +
             " line 8, sysop, is empty: the reports are addressed to no one (write the sysop's "
             "name)"),
       1},
      {"GT.CNF missing", [](CheckDir& c) { fs::remove(c.dir / "GT.CNF"); },
       fixed("FAIL D:\\GT\\GT.CNF: not found (quorvane stops without it; it need only exist)"), 2},
      {"no caller", [](CheckDir& c) { fs::remove(c.dir / "GTUSER.BBS"); },
       fixed("warn D:\\GT\\GTUSER.BBS: not found (the host writes it for each caller; a run "
             "without it stops)"),
       1},
      {"quick index too short",
       [](CheckDir& c) {
         WriteBytes(c.dir / "TRAK.BBS", DosLines({"1", "2", "3"}));
       },
       fixed("FAIL D:\\GT\\TRAK.BBS: fewer than six lines (a run fails with error 62: remove it, "
             "or let the host write it)"),
       2},
      {"quick index beyond the user file",
       [](CheckDir& c) {
         // Six lines are enough, but the fixture's user file has 4 records, so number 9 points
         // past its end. The last line is the one that counts here; the first five are fillers.
         WriteBytes(c.dir / "TRAK.BBS", DosLines({"1", "2", "3", "4", "5", "9"}));
       },
       fixed("warn D:\\GT\\TRAK.BBS: record 9 is beyond the 4 records of D:\\GT\\USER.CTL (the "
             "caller is not found)"),
       1},
      // The run takes TRAK.BBS's record whatever its name.
      {"quick index names another caller",
       [](CheckDir& c) {
         // Record 2 exists, so the number itself is fine; what differs is the name in it. JOHN
         // SMITH is record 3, the number that the test of a sound directory uses.
         WriteBytes(c.dir / "TRAK.BBS", DosLines({"1", "2", "3", "4", "5", "2"}));
       },
       fixed("warn D:\\GT\\TRAK.BBS: line 6 names record 2, 'MARY JONES', not the caller JOHN "
             "SMITH of D:\\GT\\GTUSER.BBS (a run shows JOHN SMITH but raises the level of record "
             "2: the host writes both files for one caller, so one of them is left from another "
             "call)"),
       1},
      {"user file missing", [](CheckDir& c) { fs::remove(c.dir / "USER.CTL"); },
       fixed("FAIL D:\\GT\\USER.CTL: not found (quorvane stops without the host's user file)"), 2},
      {"user file cut short",
       [](CheckDir& c) { WriteBytes(c.dir / "USER.CTL", c.dir.Users() + "0123456789"); },
       fixed("warn D:\\GT\\USER.CTL: 10 bytes after the last whole 176-byte record are ignored "
             "(the file is cut short or is not a user file)"),
       1},
      {"caller not in the user file", [](CheckDir& c) { c.dir.WriteCaller("1 NOBODY HERE"); },
       fixed("warn D:\\GT\\USER.CTL: NOBODY HERE of D:\\GT\\GTUSER.BBS is not in it (a run stops: "
             "\"I could not find NOBODY HERE's record in the user file!\")"),
       1},
      {"sysop base missing", [](CheckDir& c) { fs::remove_all(c.dir / "SYSOP"); },
       [](const std::string& t) {
         // Removing the base takes its MESSAGE.CTL and GTMSGS along, yet one line is expected: the
         // check must not go on to complain of things inside a base that is not there.
         return "FAIL sysop base D:\\GT\\SYSOP: no such directory " + t +
                "/GT/SYSOP (create it, or correct the path)";
       },
       2},
      {"public base is a file",
       [](CheckDir& c) {
         // The directory has to go first, as a file cannot be written under a name that a
         // directory holds.
         fs::remove_all(c.dir / "PUBLIC");
         WriteBytes(c.dir / "PUBLIC", "x");
       },
       [](const std::string& t) {
         return "FAIL public base D:\\GT\\PUBLIC: " + t +
                "/GT/PUBLIC is a file, not a directory (correct the path)";
       },
       2},
      {"GTMSGS missing", [](CheckDir& c) { fs::remove_all(c.dir / "SYSOP" / "GTMSGS"); },
       [](const std::string& t) {
         // MESSAGE.CTL stays in the base, so its item is still ok and the complaint is about the
         // message directory alone.
         return "FAIL D:\\GT\\SYSOP\\GTMSGS: no such directory " + t +
                "/GT/SYSOP/GTMSGS (create it, or correct the path)";
       },
       2},
      {"header file missing", [](CheckDir& c) { fs::remove(c.dir / "USERS" / "MESSAGE.CTL"); },
       fixed("FAIL D:\\GT\\USERS\\MESSAGE.CTL: not found (posting to the user base fails with "
             "error 63: the base needs its header file with at least one header)"),
       2},
      {"header file empty", [](CheckDir& c) { WriteBytes(c.dir / "USERS" / "MESSAGE.CTL", ""); },
       fixed("FAIL D:\\GT\\USERS\\MESSAGE.CTL: no header (posting to the user base fails with "
             "error 63: the base needs at least one header)"),
       2},
      {"no number left",
       [](CheckDir& c) {
         // Room is counted from the last number up to 32767 and gaps do not help: with headers 1
         // and 32767, the numbers 2 to 32766 are unused and there is still no room.
         WriteBytes(c.dir / "SYSOP" / "MESSAGE.CTL",
                    gttest::HeaderRecord(1) + gttest::HeaderRecord(32767));
       },
       fixed("FAIL D:\\GT\\SYSOP\\MESSAGE.CTL: 2 headers, last number 32767, no room for another "
             "message before 32767 (posting fails with error 5: renumber the base with the "
             "host's tools)"),
       2},
      {"few numbers left",
       [](CheckDir& c) {
         // 32767 - 32700 = 67 more messages. Posting still works at this point, so it is a
         // warning, while no room at all is a FAIL.
         WriteBytes(c.dir / "SYSOP" / "MESSAGE.CTL", gttest::HeaderRecord(32700));
       },
       fixed("warn D:\\GT\\SYSOP\\MESSAGE.CTL: 1 header, last number 32700, room for only 67 "
             "more messages (renumber the base with the host's tools soon)"),
       1},
      {"header file cut short",
       [](CheckDir& c) {
         // One whole record and two bytes make 130 bytes: 130 / 128 is 1 header, remainder 2. The
         // header that counts is intact, so this is a warning.
         WriteBytes(c.dir / "PUBLIC" / "MESSAGE.CTL", gttest::HeaderRecord(1) + "xx");
       },
       fixed("warn D:\\GT\\PUBLIC\\MESSAGE.CTL: 2 bytes after the last whole 128-byte record are "
             "ignored (the next header is written over them)"),
       1},
      {"outcome template missing", [](CheckDir& c) { fs::remove(c.dir / "ACCESS5.NON"); },
       fixed("warn D:\\GT\\ACCESS5.NON: not found (a caller who gave no answers gets no private "
             "message: write one, line 1 the sender, line 2 the subject, then the text)"),
       1},
      {"template of one line",
       [](CheckDir& c) { WriteBytes(c.dir / "ACCESS5.ALL", DosLines({"Sysop Sam"})); },
       fixed("FAIL D:\\GT\\ACCESS5.ALL: fewer than two lines (posting it fails with error 62: "
             "line 1 the sender, line 2 the subject, then the text)"),
       2},
      {"template in UTF-8",
       [](CheckDir& c) {
         // The file holds C3 BC C3 9F for the two special letters, a valid UTF-8 sequence. The
         // same word in code page 437 has the single bytes 81 and E1, which are not valid UTF-8.
         WriteBytes(c.dir / "ACCESS5.SOM", DosLines({"Sysop Sam", "Hallo", "Gr\u00FC\u00DFe!"}));
       },
       [](const std::string& t) {
         const std::string file = t + "/GT/ACCESS5.SOM";
         // Unlike the sysop line of the configuration, the message does not quote the text, so no
         // character set has to be chosen for the comparison.
         return "warn D:\\GT\\ACCESS5.SOM: UTF-8 text, but the host reads code page 437 "
                "(convert it: iconv -f UTF-8 -t CP437 " +
                file + " > " + file + ".437 && mv " + file + ".437 " + file + ")";
       },
       1},
      {"template with a byte-order mark",
       [](CheckDir& c) {
         // Apart from the three bytes of the mark the text is plain ASCII, so the mark alone must
         // be enough for the warning.
         WriteBytes(c.dir / "ACCESS5.ALL", DosLines({"\xEF\xBB\xBFSysop Sam", "Hello", "Hi"}));
       },
       [](const std::string& t) {
         const std::string file = t + "/GT/ACCESS5.ALL";
         // tail -c +4 starts at the fourth byte and so leaves out the three bytes of the mark, for
         // which code page 437 has no character.
         return "warn D:\\GT\\ACCESS5.ALL: UTF-8 text that begins with a byte-order mark (the "
                "host shows it as three characters before the sender), but the host reads code "
                "page 437 (convert it without the mark: tail -c +4 " +
                file + " | iconv -f UTF-8 -t CP437 > " + file + ".437 && mv " + file + ".437 " +
                file + ")";
       },
       1},
  };
  // Every case runs even when an earlier one fails, since the checks below are EXPECTs; the trace
  // tells which case a failure belongs to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps one case's damage out of the next. The spoiling comes before
    // the run, and env is passed at the moment of the call.
    CheckDir dir;
    c.spoil(dir);
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
    // A list of exactly one entry rejects a missing complaint, a wrong one and any further one.
    // The last of these matters most for mistakes that could show up again in later items.
    EXPECT_EQ(Complaints(result), std::vector<std::string>{c.line(dir.t)}) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// DOS_DRIVE_X names a directory of this machine as quorvane takes it, spelt
// as it stands: one that is there only in other letter case is no drive, and
// a relative one is named as relative whatever its form.
TEST(GtviewCheck, DriveDirectoryIsTakenAsItIsSpelt) {
  // The folder's path is put in capitals, as in /tmp/x becoming /TMP/X. This needs a file system
  // that tells the cases apart and a path with at least one small letter.
  CheckDir upper;
  std::string shouted = upper.t;
  // toupper is undefined for negative values, and a plain char may be negative for bytes above 7F,
  // hence the cast to unsigned char.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.env["DOS_DRIVE_D"] = shouted;
  const gttest::ProgramResult result = upper.Check();
  EXPECT_EQ(result.exitStatus, 2) << result.out;
  // Stops here when gtview printed nothing, as rows[0] would then read past the end of an empty
  // vector.
  ASSERT_FALSE(result.rows.empty());
  EXPECT_EQ(result.rows[0], "FAIL GTPATH D:\\GT: drive D: is " + shouted +
                                ", which does not exist (set DOS_DRIVE_D to the directory that "
                                "is drive D:)")
      << result.out;

  // The path goes into GT and out again, so it leads to the same folder as dotted.t and the files
  // are found. It must still be called relative and be printed with its /GT/.. as given.
  CheckDir dotted;
  const std::string relative = fs::relative(dotted.t).string() + "/GT/..";
  dotted.env["DOS_DRIVE_D"] = relative;
  const gttest::ProgramResult warned = dotted.Check();
  EXPECT_EQ(warned.exitStatus, 1) << warned.out;
  ASSERT_FALSE(warned.rows.empty());
  // rfind at position 0 compares the beginning only. The rest of the row names the absolute
  // directory, and its spelling for a path with .. is left open.
  EXPECT_EQ(
      warned.rows[0].rfind("warn drive D: is " + relative + " (DOS_DRIVE_D), a relative path", 0),
      0u)
      << warned.out;
}

// The command that a warning gives for a UTF-8 file does convert it: run as
// it stands, it leaves code page 437, and the check is then all ok.
TEST(GtviewCheck, SuggestedConversionsWork) {
  // lines replace the whole file, and line is what must stand in it after the conversion, already
  // in code page 437 bytes.
  struct Case {
    std::string name;
    std::string file;  // in the GT directory
    std::vector<std::string> lines;
    std::string line;  // the line that holds the converted text, as CP437
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<std::string> config = {
      "1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "", "D:\\GT", "Sysop S\u00FCe",
      "16"};
  std::vector<std::string> configWithMark = config;
  configWithMark[0] = bom + configWithMark[0];
  // The expected bytes are split into two literals before the e because a \x escape takes all hex
  // digits that follow: "\xE1e" would be read as one number too large for a char. The two letters
  // are 81 and E1 in code page 437.
  const Case cases[] = {
      {"template",
       "ACCESS5.SOM",
       {"Sysop Sam", "Hallo", "Gr\u00FC\u00DFe!"},
       "Gr\x81\xE1"
       "e!"},
      {"template with a mark",
       "ACCESS5.SOM",
       {bom + "Sysop Sam", "Hallo", "Gr\u00FC\u00DFe!"},
       "Gr\x81\xE1"
       "e!"},
      {"template of ASCII with a mark", "ACCESS5.ALL", {bom + "Sysop Sam", "Hello", "Hi"}, "Hello"},
      {"configuration", "QUORVANE.CNF", config,
       "Sysop S\x81"
       "e"},
      {"configuration with a mark", "QUORVANE.CNF", configWithMark,
       "Sysop S\x81"
       "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckDir dir;
    WriteBytes(dir.dir / c.file, DosLines(c.lines));
    const std::vector<std::string> complaints = Complaints(dir.Check());
    // An ASSERT, because the next statement takes complaints[0].
    ASSERT_EQ(complaints.size(), 1u);
    const std::string& warning = complaints[0];
    // The search starts at "(convert " because the row has earlier colons, after the drive letter
    // and after the file name. If that word is missing, the inner find gives npos, the outer one
    // then gives npos too, and the ASSERT reports the row.
    const std::size_t start = warning.find(": ", warning.find("(convert "));
    ASSERT_NE(start, std::string::npos) << warning;
    // start is the colon, so the command begins 2 further on. Taking off those 2 and the closing
    // bracket leaves size - start - 3 characters: in a row of 100 characters with the colon at 40
    // the command is characters 42 to 98, 57 in all.
    const std::string command = warning.substr(start + 2, warning.size() - start - 3);
    // Run through the shell, since the command uses a redirection, && and in some cases a pipe.
    // Its paths are full host paths, so the current directory does not matter.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const gttest::ProgramResult after = dir.Check();
    EXPECT_EQ(after.exitStatus, 0) << after.out;
    const std::string bytes = gttest::ReadBytes(dir.dir / c.file);
    // The CR LF on both sides shows that the whole line was converted and that the DOS line ends
    // came through. It also means that line cannot be the first of the file, which is why the
    // ASCII case looks for "Hello".
    EXPECT_NE(bytes.find("\r\n" + c.line + "\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find(bom), std::string::npos);
  }
}

// The same directory untouched, and text in code page 437 (not UTF-8), are
// all ok; the lines say what a run will do.
TEST(GtviewCheck, SoundDirectoryIsAllOk) {
  CheckDir dir;
  // A lone 81 is not valid UTF-8, so this text must be taken as code page 437 and raise no
  // warning. ACCESS5.PUB is an extra: the other tests go without it and get no complaint.
  WriteBytes(dir.dir / "ACCESS5.PUB", DosLines({"Sysop Sam", "Welcome", "M\x81nchen \xC4\xC4"}));
  // Record 3 is the caller's own, so the index and GTUSER.BBS agree.
  WriteBytes(dir.dir / "TRAK.BBS", DosLines({"1", "2", "3", "4", "5", "3"}));
  const gttest::ProgramResult result = dir.Check();
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(Complaints(result), std::vector<std::string>{}) << result.out;
  const std::vector<std::string> expected = {
      "ok   drive D: is " + dir.t + " (DOS_DRIVE_D)",
      "ok   GTPATH D:\\GT\\ is " + dir.t + "/GT",
      "ok   D:\\GT\\QUORVANE.CNF: nine lines",
      "ok   D:\\GT\\QUORVANE.CNF line 3, public base: D:\\GT\\PUBLIC\\",
      "ok   D:\\GT\\QUORVANE.CNF line 4, user base: D:\\GT\\USERS\\",
      "ok   D:\\GT\\QUORVANE.CNF line 5, sysop base: D:\\GT\\SYSOP\\",
      "ok   D:\\GT\\QUORVANE.CNF line 6: LAN mode off",
      "ok   D:\\GT\\QUORVANE.CNF line 8, sysop: Sysop Sam",
      "ok   D:\\GT\\QUORVANE.CNF line 9: host version 16, ten messages to a group file",
      "ok   D:\\GT\\GT.CNF: present",
      "ok   D:\\GT\\GTUSER.BBS: the caller is JOHN SMITH",
      "ok   D:\\GT\\TRAK.BBS: quick index, record 3",
      "ok   D:\\GT\\USER.CTL: 4 records, the quick index's record 3 has level A, writable",
      "ok   D:\\GT\\PUBLIC\\MESSAGE.CTL: 1 header, last number 1, room for 32766 more",
      "ok   D:\\GT\\PUBLIC\\GTMSGS: message 2 goes to 00001.MES",
      "ok   D:\\GT\\USERS\\MESSAGE.CTL: 1 header, last number 1, room for 32766 more",
      "ok   D:\\GT\\USERS\\GTMSGS: message 2 goes to 00001.MES",
      "ok   D:\\GT\\SYSOP\\MESSAGE.CTL: 1 header, last number 1, room for 32766 more",
      "ok   D:\\GT\\SYSOP\\GTMSGS: message 2 goes to 00001.MES",
      "ok   D:\\GT\\QUORVANE.LOG: not present, created by the first run that logs",
      "ok   D:\\GT\\QUORVANE.ERR: not present, created by the first run that logs",
      "ok   D:\\GT\\ANSWER5.BBS: 1 answer block",
      "ok   D:\\GT\\ANSWER5.SAV: not present, created by the first run with all answers",
      "ok   D:\\GT\\ACCESS5.NON: from 'Sysop Sam', subject 'Hello', 1 line of text",
      "ok   D:\\GT\\ACCESS5.SOM: from 'Sysop Sam', subject 'Hello', 1 line of text",
      "ok   D:\\GT\\ACCESS5.ALL: from 'Sysop Sam', subject 'Hello', 1 line of text",
      "ok   D:\\GT\\ACCESS5.PUB: from 'Sysop Sam', subject 'Welcome', 1 line of text",
  };
  // Compares the rows in full, so a new item in the check, or a change of order, has to be entered
  // in the list above.
  EXPECT_EQ(result.rows, expected);
}

// Without N every questionnaire with a file in the GT directory is checked,
// 5 before 12, whatever the case of the names; with none there is a warning.
TEST(GtviewCheck, WithoutQuestionnaireChecksEveryOneFound) {
  CheckDir dir;
  // The name is in small letters, yet the rows below show it in capitals. Two lines, a sender and
  // a subject without text, are enough for an ok.
  WriteBytes(dir.dir / "access12.pub", DosLines({"Sysop Sam", "Welcome"}));
  const gttest::ProgramResult all = dir.Check({"check"});
  std::vector<std::string> questionnaireLines;
  // A row starts with five characters of status, so the drive letter is at 5 and its colon at 6.
  // Searching from 8 skips that one and finds the colon after the file name, which cuts "ok
  // D:\GT\ANSWER5.BBS: 1 answer block" down to the status and the path.
  for (const std::string& row : all.rows)
    if (row.find("ANSWER") != std::string::npos || row.find("ACCESS") != std::string::npos)
      questionnaireLines.push_back(row.substr(0, row.find(':', 8)));
  // 5 before 12 is the order of numbers; sorted as text, 12 would come first. One file is enough
  // for a questionnaire to count, and the three outcome templates that 12 lacks are then warnings,
  // which make the exit status 1.
  EXPECT_EQ(
      questionnaireLines,
      (std::vector<std::string>{
          "ok   D:\\GT\\ANSWER5.BBS", "ok   D:\\GT\\ANSWER5.SAV", "ok   D:\\GT\\ACCESS5.NON",
          "ok   D:\\GT\\ACCESS5.SOM", "ok   D:\\GT\\ACCESS5.ALL", "ok   D:\\GT\\ACCESS5.PUB",
          "ok   D:\\GT\\ANSWER12.BBS", "ok   D:\\GT\\ANSWER12.SAV", "warn D:\\GT\\ACCESS12.NON",
          "warn D:\\GT\\ACCESS12.SOM", "warn D:\\GT\\ACCESS12.ALL", "ok   D:\\GT\\ACCESS12.PUB"}))
      << all.out;
  EXPECT_EQ(all.exitStatus, 1);

  // Both questionnaires must lose all their files, or the one left would still be found. The names
  // are as they stand on disk, hence access12.pub in small letters; ANSWER5.SAV was not created in
  // this test.
  for (const char* name :
       {"ANSWER5.BBS", "ACCESS5.NON", "ACCESS5.SOM", "ACCESS5.ALL", "access12.pub"})
    fs::remove(dir.dir / name);
  const gttest::ProgramResult none = dir.Check({"check"});
  EXPECT_EQ(Complaints(none),
            std::vector<std::string>{
                "warn D:\\GT\\: no questionnaire's files (ANSWER<N>.BBS, ACCESS<N>.ALL, ...) to "
                "check (give the questionnaire: gtview check N)"});
  EXPECT_EQ(none.exitStatus, 1);
  // Status 2 is also that of a FAIL, so this shows that the extra word is refused but not with
  // which text.
  EXPECT_EQ(dir.Check({"check", "5", "6"}).exitStatus, 2);  // a wrong command line
}

// The directory that scripts/demo runs on is ready for its run.
TEST(GtviewCheck, DemoDirectoryIsAllOk) {
  gttest::TempDir temp;
  const std::string make =
      std::string(GT_SOURCE_DIR) + "/scripts/make-demo-dir '" + temp.path().string() + "'";
  // The script fills the temporary folder, and without its files the checks below would mean
  // nothing, so a failure ends the test.
  ASSERT_EQ(std::system(make.c_str()), 0);
  const Env env = {{"DOS_DRIVE_D", temp.path().string()}, {"GTPATH", "D:\\GT"}};
  // Both forms are tried, as without a number the questionnaires have to be found first. The inner
  // vectors are spelt out so that the braces make a list of vectors and not one vector of words.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"check", "5"}}) {
    const gttest::ProgramResult result = gttest::RunProgram("gtview", words, env);
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(Complaints(result), std::vector<std::string>{}) << result.out;
    // A list without complaints is also what an empty output gives; the minimum number of rows
    // shows that the items were really checked.
    EXPECT_GE(result.rows.size(), 25u) << result.out;
  }
}

// Every file, its bytes, mode and modification time, and every directory.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // Keyed by the path relative to dir in a sorted map, so two snapshots compare equal whatever
  // order the file system lists the entries in.
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symbolic link itself and not its target, so a link put in place of a file
    // would show in the mode.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string& s = state[fs::relative(entry.path(), dir).generic_string()];
    // The nanoseconds let a rewrite with the same bytes show. A directory's own time changes when
    // an entry is made or removed in it, so a temporary file that is gone again can show too. The
    // access time is left out, since reading may move it.
    s = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (entry.is_regular_file()) s += " " + gttest::ReadBytes(entry.path());
  }
  return state;
}

// The check creates, changes and locks nothing: the directory is the same
// afterwards, and while another node holds every file deny-all and locked
// as a whole the check neither waits nor reads anything differently.
TEST(GtviewCheck, ChangesNothingAndWaitsForNoOne) {
  CheckDir dir;
  // These two files are not in the fixture. They are made before the first snapshot so that the
  // other node has something to open and the check has existing files that it must leave alone.
  WriteBytes(dir.dir / "QUORVANE.LOG", DosLines({"old line"}));
  WriteBytes(dir.dir / "ANSWER5.SAV", DosLines({"old answers"}));
  const auto before = Snapshot(dir.dir.temp.path());
  // The run without another node gives the reference: its output is what the run under locks must
  // match.
  const gttest::ProgramResult alone = dir.Check();
  EXPECT_EQ(alone.exitStatus, 0) << alone.out;
  EXPECT_EQ(Snapshot(dir.dir.temp.path()), before);

  const Env env = dir.env;
  // Gives dos::File::Open the drive mapping of this directory, so that D: leads to the temporary
  // folder without changing the test's own environment. A name that is not in the map comes back
  // as unset, not as an empty value.
  const dos::Environment lookup = [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The lambda runs in the child, and the files it puts into the vector stay open and locked until
  // Release. The list covers the configuration, the user file, the caller, the answers, one
  // template, the log and the three header files.
  gttest::Holder node([&](std::vector<dos::File>& files) {
    for (const char* path : {"D:\\GT\\QUORVANE.CNF", "D:\\GT\\USER.CTL", "D:\\GT\\GTUSER.BBS",
                             "D:\\GT\\ANSWER5.BBS", "D:\\GT\\ANSWER5.SAV", "D:\\GT\\ACCESS5.ALL",
                             "D:\\GT\\QUORVANE.LOG", "D:\\GT\\SYSOP\\MESSAGE.CTL",
                             "D:\\GT\\USERS\\MESSAGE.CTL", "D:\\GT\\PUBLIC\\MESSAGE.CTL"}) {
      files.push_back(dos::File::Open(path, dos::Mode::Random, dos::Share::DenyAll, lookup));
      // Locks from byte 0 over the largest length that 32 bits can hold, so the lock reaches far
      // beyond the end of these small files.
      files.back().Lock(0, 0xFFFFFFFFu);
    }
  });
  const gttest::ProgramResult held = dir.Check();
  EXPECT_EQ(held.exitStatus, 0) << held.out;
  // Equal output means that the counts, levels and names were all read through the locks, not just
  // that the run came to an end.
  EXPECT_EQ(held.out, alone.out);
  // Release returns when the child has ended, so the last snapshot is taken with no other node at
  // work.
  node.Release();
  EXPECT_EQ(Snapshot(dir.dir.temp.path()), before);
}

// A FIFO in place of a file that a run writes is refused by the run (75), so
// the check names it on that file's item, never "writable" or "not present".
TEST(GtviewCheck, FifoInPlaceOfAWrittenFile) {
  // Some of these exist in the fixture and some, such as QUORVANE.LOG, do not. fs::remove simply
  // returns false for a missing file, so one loop serves both.
  for (const std::string file : {"USER.CTL", "QUORVANE.LOG", "QUORVANE.ERR", "ANSWER5.SAV",
                                 "SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES"}) {
    SCOPED_TRACE(file);
    CheckDir dir;
    fs::remove(dir.dir / file);
    ASSERT_EQ(::mkfifo((dir.dir / file).c_str(), 0600), 0);
    std::string dosPath = "D:\\GT\\" + file;
    // The DOS name has backslashes throughout: SYSOP/MESSAGE.CTL becomes D:\GT\SYSOP\MESSAGE.CTL.
    // The message also gives the host path, which keeps the slashes.
    std::replace(dosPath.begin(), dosPath.end(), '/', '\\');
    // Opening a FIFO for reading normally waits until someone opens it for writing, and no one
    // does here, so a check that opened it that way would hang the test.
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2) << result.out;
    const std::string line =
        "FAIL " + dosPath + ": " + dir.t + "/GT/" + file + " is a FIFO, not a file (remove it)";
    const std::vector<std::string> complaints = Complaints(result);
    // Looks for the line among the complaints instead of comparing the whole list, so other items
    // may complain as well when they depend on the replaced file.
    EXPECT_NE(std::find(complaints.begin(), complaints.end(), line), complaints.end())
        << result.out;
  }
}

// Root may write a file whatever its permission bits: what refuses it is an
// immutable file or a read-only mount, and the check finds both without
// writing.
TEST(GtviewCheck, FilesThatCannotBeWritten) {
  {
    CheckDir dir;
    const std::string users = dir.t + "/GT/USER.CTL";
    // Declared after dir so that it is destroyed before it: the file must be changeable again when
    // the temporary folder is deleted, or the deletion would fail.
    gttest::Immutable guard(dir.dir / "USER.CTL");
    // GTEST_SKIP leaves the whole test, so where chattr does not work the read-only part below is
    // not run either.
    if (!guard.ok()) GTEST_SKIP() << "chattr +i is not available here";
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(Complaints(result),
              std::vector<std::string>{"FAIL D:\\GT\\USER.CTL: " + users +
                                       " cannot be written: immutable or append-only (lsattr " +
                                       users + "; chattr -i -a " + users + ")"})
        << result.out;
  }
  {
    CheckDir dir;
    // 4 << 20 is 4194304 bytes, 4 MiB. The rows expected below complain of writing and not of
    // missing files, so the fixture's files have to be visible on the mounted disk. As with the
    // guard above, the order of declaration makes the disk go before the folder under it.
    gttest::SmallDisk disk(dir.dir.root, 4 << 20);
    // The remount is tried only when the mount succeeded, and either failure skips the rest.
    if (!disk.mounted() || !disk.RemountReadOnly()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2);
    const std::string gt = dir.t + "/GT";
    // Takes two paths because they can differ: the DOS name of the file that a run would write,
    // and the host file or directory that refuses it.
    const auto readOnly = [](const std::string& dos, const std::string& host) {
      return "FAIL " + dos + ": " + host +
             " cannot be written: read-only file system (mount it read-write)";
    };
    // For a file that is there, such as USER.CTL, the row names the file itself; for one still to
    // be created, such as 00001.MES or QUORVANE.LOG, it names the directory. ANSWER5.BBS exists,
    // but its row names the directory too. The configuration, the caller file and the templates
    // have no row here, so a read-only disk is no complaint for them.
    EXPECT_EQ(Complaints(result),
              (std::vector<std::string>{
                  readOnly("D:\\GT\\USER.CTL", gt + "/USER.CTL"),
                  readOnly("D:\\GT\\PUBLIC\\MESSAGE.CTL", gt + "/PUBLIC/MESSAGE.CTL"),
                  readOnly("D:\\GT\\PUBLIC\\GTMSGS\\00001.MES", gt + "/PUBLIC/GTMSGS"),
                  readOnly("D:\\GT\\USERS\\MESSAGE.CTL", gt + "/USERS/MESSAGE.CTL"),
                  readOnly("D:\\GT\\USERS\\GTMSGS\\00001.MES", gt + "/USERS/GTMSGS"),
                  readOnly("D:\\GT\\SYSOP\\MESSAGE.CTL", gt + "/SYSOP/MESSAGE.CTL"),
                  readOnly("D:\\GT\\SYSOP\\GTMSGS\\00001.MES", gt + "/SYSOP/GTMSGS"),
                  readOnly("D:\\GT\\QUORVANE.LOG", gt),
                  readOnly("D:\\GT\\QUORVANE.ERR", gt),
                  readOnly("D:\\GT\\ANSWER5.BBS", gt),
                  readOnly("D:\\GT\\ANSWER5.SAV", gt),
              }))
        << result.out;
  }
}

}  // namespace
