// gtview check: each mistake in a GT directory gives its one line with the
// file and the fix, and the exit status by the worst; the demo directory is
// all ok; the check changes nothing, and holds up no one and is held up by no
// one. (check_scenes_test.cpp: the directories and file kinds as a whole.)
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
#include "tests/tools/check_test.h"

namespace {

using namespace gtcheck;

// A questionnaire word that quorvane refuses (error 64) is refused here too,
// and none of its files is looked for.
TEST(GtviewCheck, QuestionnaireWordThatIsNoFileNamePart) {
  // The four words cover a backslash, a colon, a forward slash and a bare double dot, each of
  // which would turn the number's place in a name such as ANSWER5.BBS into a path. A new CheckDir
  // is made per word, so one word cannot affect the next.
  for (const std::string word : {"..\\X", "5:", "A/B", ".."}) {
    CheckDir dir;
    const gttest::ProgramResult result = dir.Check({"check", word});
    EXPECT_EQ(result.exitStatus, 2) << word;
    // Comparing the whole list proves both halves of the rule: the refusal is reported, and no
    // "not found" line for a file built from the word comes with it.
    EXPECT_EQ(
        Complaints(result),
        std::vector<std::string>{"FAIL questionnaire '" + word +
                                 "': not part of a DOS file name (a \\, /, :, .. or a control "
                                 "character; quorvane stops with error 64 at line 67)"})
        << word << "\n"
        << result.out;
  }
}

// Table test: a case spoils one thing in a fresh CheckDir, and the check must then complain of
// that thing alone. A new case therefore has to be chosen so that its mistake has no knock-on
// complaint, or the comparison at the end of the loop fails. The lambdas below may capture locals
// by reference because they run before this body returns.
TEST(GtviewCheck, EachMistakeGivesItsLineAndStatus) {
  struct Case {
    std::string name;
    // Runs before the check and may change files, the environment passed to gtview, or both.
    std::function<void(CheckDir&)> spoil;
    // The one line that is not ok; t stands for the folder of drive D:.
    std::function<std::string(const std::string& t)> line;
    // Follows the severity of the line: 2 where it begins with FAIL, 1 where it begins with warn.
    int exitStatus;
  };
  // Writes the whole nine-line configuration anew with one line replaced, so a case states just
  // its own mistake. It cannot make a shorter file or change two lines; cases that need that call
  // WriteConfig themselves.
  const auto config = [](CheckDir& c, int line, const std::string& text) {
    std::vector<std::string> lines = {"reserved one",  "reserved two",  "D:\\GT\\PUBLIC",
                                      "D:\\GT\\USERS", "D:\\GT\\SYSOP", "",
                                      "D:\\GT",        "Sysop Sam",     "16"};
    lines[static_cast<std::size_t>(line - 1)] = text;
    c.dir.WriteConfig(lines);
  };
  // For messages without a host path: it gives a function that ignores the folder. The inner
  // lambda takes text by value, since the parameter is gone once fixed returns.
  const auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const std::string cnf = "D:\\GT\\QUORVANE.CNF";
  // Offsets quoted in the expected messages count from 0: in D:\..\GT the two dots follow D, the
  // colon and the backslash, hence offset 3.
  const Case cases[] = {
      {"GTPATH unset", [](CheckDir& c) { c.env.erase("GTPATH"); },
       fixed("FAIL GTPATH is not set (set it to the GT directory, for example GTPATH='D:\\GT' "
             "with DOS_DRIVE_D=/srv/bbs)"),
       2},
      {"drive not mapped", [](CheckDir& c) { c.env.erase("DOS_DRIVE_D"); },
       fixed("FAIL GTPATH D:\\GT: drive D: is not mapped (set DOS_DRIVE_D)"), 2},
      {"drive mapped to nothing", [](CheckDir& c) { c.env["DOS_DRIVE_D"] = c.t + "/nowhere"; },
       [](const std::string& t) {
         // The folder "nowhere" is not created by the case, so the mapping itself is well formed
         // and just its target is missing.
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
         // Both the spoiling step and this line work out the relative path from the test's current
         // directory, so they agree as long as nothing changes directory between them.
         return "warn drive D: is " + fs::relative(t).string() +
                " (DOS_DRIVE_D), a relative path: it is " + t +
                " only from this directory, and quorvane finds it from the directory the host "
                "starts it in (set DOS_DRIVE_D=" +
                t + ")";
       },
       1},
      {"GTPATH relative", [](CheckDir& c) { c.env["GTPATH"] = fs::relative(c.t + "/GT").string(); },
       [](const std::string& t) {
         // The backslash after the relative path is not in the GTPATH that the case sets: the
         // message shows the path with its closing separator added.
         return "warn GTPATH " + fs::relative(t + "/GT").string() + "\\ is relative: it is " + t +
                "/GT only from this directory, and quorvane finds it from the directory the host "
                "starts it in (give it its drive letter, or the full path " +
                t + "/GT)";
       },
       1},
      {"sysop base line relative",
       [&](CheckDir& c) { config(c, 5, fs::relative(c.t + "/GT/SYSOP").string()); },
       [](const std::string& t) {
         // This lambda captures nothing, so the file name is written out instead of taken from
         // cnf. It is made a std::string because two literals cannot be joined with +.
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
         // D:\GTX is shown as the host path it maps to, the drive's folder followed by GTX, so the
         // reader can see which directory was looked for.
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
         // The link is given a complete, readable user file as its target, so that the place of
         // the target is the one thing wrong. A dangling link would test something else.
         const std::string out = CheckDir::Outside(c.t);
         fs::create_directories(out);
         fs::copy_file(c.dir / "USER.CTL", out + "/USER.CTL");
         // The order matters: the copy needs the original still there, and a symbolic link cannot
         // be created under a name that exists.
         fs::remove(c.dir / "USER.CTL");
         fs::create_symlink(out + "/USER.CTL", c.dir / "USER.CTL");
       },
       [](const std::string& t) {
         // Outside is asked again with the same folder, so the expected text names the directory
         // that the spoiling step used.
         const std::string out = CheckDir::Outside(t);
         return "FAIL D:\\GT\\USER.CTL: " + t + "/GT/USER.CTL is a symbolic link to " + out +
                "/USER.CTL, whose directory " + out +
                " lies outside the directories this run may use (drive D: (DOS_DRIVE_D) " + t +
                "), and no file is read through it (replace the link by the file itself, or "
                "map a drive for it: set DOS_DRIVE_X to a directory that holds it, and name it by "
                "that drive)";
       },
       2},
      {"header file with a hard link out of the trees",
       [](CheckDir& c) {
         fs::create_directories(CheckDir::Outside(c.t));
         // The existing file comes first and the new name second. Both names must be on one file
         // system, as hard links cannot cross from one to another; otherwise the call throws.
         fs::create_hard_link(c.dir / "SYSOP" / "MESSAGE.CTL",
                              CheckDir::Outside(c.t) + "/MESSAGE.CTL");
       },
       [](const std::string& t) {
         const std::string f = t + "/GT/SYSOP/MESSAGE.CTL";
         // The count of 2 is the name in the SYSOP base plus the one just made outside. The
         // advised copy and rename give the base's name an inode of its own, which drops the count
         // to 1.
         return "FAIL D:\\GT\\SYSOP\\MESSAGE.CTL: " + f +
                " has 2 hard links, 1 of them outside the directories this run may use, and is "
                "not written through them (give it a copy of its own: cp -p " +
                f + " " + f + ".own && mv " + f + ".own " + f + ")";
       },
       2},
      {"configuration missing", [](CheckDir& c) { fs::remove(c.dir / "QUORVANE.CNF"); },
       fixed("FAIL " + cnf +
             ": not found (quorvane stops without it: write a starting one with gtview init "
             "'D:\\GT')"),
       2},
      // A caller named by a first name alone: the search's reason beside the stop.
      {"caller of one word",
       [](CheckDir& c) { WriteBytes(c.dir / "GTUSER.BBS", DosLines({"1 JOHN"})); },
       fixed("warn D:\\GT\\USER.CTL: JOHN  of D:\\GT\\GTUSER.BBS is not in it (a run stops: \"I "
             "could not find JOHN 's record in the user file!\"); D:\\GT\\GTUSER.BBS: the caller "
             "JOHN has a first name only, and the user file is searched for \"JOHN \" with a blank "
             "after it, which no name field padded with NUL bytes holds (give the caller a last "
             "name on the host)"),
       1},
      {"configuration of eight lines",
       [](CheckDir& c) {
         // Written directly because config produces nine lines. The one left out is the last, the
         // host version.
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
         // The u with diaeresis is the two bytes C3 BC in UTF-8. Read as code page 437 they are
         // two box-drawing characters, U+251C and U+255D, which is how the expected message shows
         // the name.
         config(c, 8, "Sysop S\u00FCe");
         // The expected line holds those two characters in UTF-8, so the output has to be asked
         // for in that character set.
         c.env["GT_CHARSET"] = "utf-8";
       },
       [&](const std::string& t) {
         const std::string file = t + "/GT/QUORVANE.CNF";
         // The advised command goes through a second file because the shell empties the target of
         // > before iconv could read it. The && keeps the original in place if the conversion
         // fails.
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
         // Six lines, so the length is right, but record 9 does not exist in a user file of 4
         // records.
         WriteBytes(c.dir / "TRAK.BBS", DosLines({"1", "2", "3", "4", "5", "9"}));
       },
       fixed("warn D:\\GT\\TRAK.BBS: record 9 is beyond the 4 records of D:\\GT\\USER.CTL (the "
             "caller is not found)"),
       1},
      // The run takes TRAK.BBS's record whatever its name.
      {"quick index names another caller",
       [](CheckDir& c) {
         // Record 2 is within the 4 records, so the range is right and just the name differs; the
         // caller JOHN SMITH is record 3.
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
         return "FAIL sysop base D:\\GT\\SYSOP: no such directory " + t +
                "/GT/SYSOP (create it, or correct the path)";
       },
       2},
      {"public base is a file",
       [](CheckDir& c) {
         // The directory has to go first, since a file cannot be written under the name of an
         // existing directory.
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
         // The room is 32767 less the last number, so a last header of 32767 leaves none, although
         // the file holds just two headers: the numbers count, not the records.
         WriteBytes(c.dir / "SYSOP" / "MESSAGE.CTL",
                    gttest::HeaderRecord(1) + gttest::HeaderRecord(32767));
       },
       fixed("FAIL D:\\GT\\SYSOP\\MESSAGE.CTL: 2 headers, last number 32767, no room for another "
             "message before 32767 (posting fails with error 5: renumber the base with the "
             "host's tools)"),
       2},
      {"few numbers left",
       [](CheckDir& c) {
         // 32767 - 32700 = 67, few enough for a warning, where the sound directory's 32766 is
         // reported as ok.
         WriteBytes(c.dir / "SYSOP" / "MESSAGE.CTL", gttest::HeaderRecord(32700));
       },
       fixed("warn D:\\GT\\SYSOP\\MESSAGE.CTL: 1 header, last number 32700, room for only 67 "
             "more messages (renumber the base with the host's tools soon)"),
       1},
      {"header file cut short",
       [](CheckDir& c) {
         // One whole 128-byte header and two stray bytes: the header still counts, so this is a
         // warning, unlike a file with no header.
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
         // The umlaut and the sharp s are two bytes each in UTF-8, which is what tells this text
         // from code page 437; the first two lines are plain ASCII.
         WriteBytes(c.dir / "ACCESS5.SOM", DosLines({"Sysop Sam", "Hallo", "Gr\u00FC\u00DFe!"}));
       },
       [](const std::string& t) {
         const std::string file = t + "/GT/ACCESS5.SOM";
         return "warn D:\\GT\\ACCESS5.SOM: UTF-8 text, but the host reads code page 437 "
                "(convert it: iconv -f UTF-8 -t CP437 " +
                file + " > " + file + ".437 && mv " + file + ".437 " + file + ")";
       },
       1},
      {"template with a byte-order mark",
       [](CheckDir& c) {
         // Apart from the mark the text is ASCII, so the mark alone must cause the complaint. The
         // last hex escape ends at the S because S is no hex digit; a sender starting with A to F
         // would need the literal split there.
         WriteBytes(c.dir / "ACCESS5.ALL", DosLines({"\xEF\xBB\xBFSysop Sam", "Hello", "Hi"}));
       },
       [](const std::string& t) {
         const std::string file = t + "/GT/ACCESS5.ALL";
         // tail -c +4 starts at the fourth byte and so drops the three bytes of the mark, for
         // which code page 437 has no character.
         return "warn D:\\GT\\ACCESS5.ALL: UTF-8 text that begins with a byte-order mark (the "
                "host shows it as three characters before the sender), but the host reads code "
                "page 437 (convert it without the mark: tail -c +4 " +
                file + " | iconv -f UTF-8 -t CP437 > " + file + ".437 && mv " + file + ".437 " +
                file + ")";
       },
       1},
      // A stopped move that a run could not finish, set aside (in any case).
      {"a stopped move set aside",
       [](CheckDir& c) { WriteBytes(c.dir / "answer5.j07", "QVMOVE\r\n"); },
       fixed("warn D:\\GT\\answer5.j07: a stopped move of the answer file that a run could not "
             "finish from what the files show, set aside with nothing removed (the error log "
             "says when; compare it with D:\\GT\\ANSWER5.SAV, whose lines may be there twice, "
             "then remove it)"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so a case starts from a sound directory and environment whatever the
    // one before it removed.
    CheckDir dir;
    c.spoil(dir);
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
    // The exact list is compared, so a second complaint fails the case just as a missing one does.
    // The line is built here because the folder's name is known once dir exists.
    EXPECT_EQ(Complaints(result), std::vector<std::string>{c.line(dir.t)}) << result.out;
    // Complaints belong in the report itself; standard error stays empty even when the status is
    // 2.
    EXPECT_EQ(result.err, "");
  }
}

// DOS_DRIVE_X names a directory of this machine as quorvane takes it, spelt
// as it stands: one that is there only in other letter case is no drive, and

// A Linux GTPATH: every path of this machine in the lines has one kind of
// separator, the names formed in the GT directory too.
TEST(GtviewCheck, LinuxGtPathSpeltOneWay) {
  CheckDir dir;
  dir.env["GTPATH"] = dir.t + "/GT";
  const gttest::ProgramResult result = dir.Check();
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  const std::string gt = dir.t + "/GT/";
  // Besides checking the spelling, this shows that host paths do appear in the rows, so the loop
  // below has something to examine.
  EXPECT_NE(std::find(result.rows.begin(), result.rows.end(),
                      "ok   " + gt + "GTUSER.BBS: the caller is JOHN SMITH"),
            result.rows.end())
      << result.out;
  for (const std::string& row : result.rows) {
    // A blank followed by a slash marks the start of a host path. Searching on from at + 1 finds
    // further paths in the same row.
    for (std::size_t at = row.find(" /"); at != std::string::npos; at = row.find(" /", at + 1)) {
      // In "ok   /a/GT/GT.CNF: present" the match is at 4, so the word starts at 5 and runs to the
      // blank after the colon. When the path ends the row, find gives npos and substr stops at the
      // end of the row.
      const std::string word = row.substr(at + 1, row.find(' ', at + 1) - at - 1);
      // A backslash here would mean that a name was joined to the Linux directory with the DOS
      // separator.
      EXPECT_EQ(word.find('\\'), std::string::npos) << row;
    }
  }
}

// GTPATH one level too high or too low: the directory beside it that holds
// QUORVANE.CNF is named with the GTPATH to set.
TEST(GtviewCheck, ConfigurationBesideTheGtPath) {
  struct Case {
    std::string gtPath;  // t stands for the folder of drive D:
    std::string line;
  };
  // The first case sets GTPATH one level too high, the second one too low; they also cover both
  // spellings, the Linux path and the DOS path, which the advice repeats in kind.
  const Case cases[] = {
      {"t",
       "FAIL t/QUORVANE.CNF: not found, but t/GT holds one (quorvane stops without it: set "
       "GTPATH=t/GT)"},
      {"D:\\GT\\SYSOP",
       "FAIL D:\\GT\\SYSOP\\QUORVANE.CNF: not found, but D:\\GT holds one "
       "(quorvane stops without it: set GTPATH='D:\\GT')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gtPath);
    CheckDir dir;
    // Puts the real folder in place of a t that stands alone: at the start or after a blank or an
    // equals sign, and before the end, a slash or a closing bracket. The t in "not" or "stops"
    // fails the first test and stays.
    const auto withT = [&dir](std::string text) {
      for (std::size_t at = text.find('t'); at != std::string::npos; at = text.find('t', at + 1))
        if ((at == 0 || text[at - 1] == ' ' || text[at - 1] == '=') &&
            (at + 1 == text.size() || text[at + 1] == '/' || text[at + 1] == ')')) {
          text.replace(at, 1, dir.t);
          // Moves to the last inserted character, so the search goes on just behind the folder's
          // name and does not look for a t inside it. With a folder of 10 characters put in at 5,
          // at becomes 14 and the next search starts at 15.
          at += dir.t.size() - 1;
        }
      return text;
    };
    dir.env["GTPATH"] = withT(c.gtPath);
    const gttest::ProgramResult result = dir.Check();
    EXPECT_EQ(result.exitStatus, 2);
    const std::vector<std::string> complaints = Complaints(result);
    // The line is searched for among the complaints, not compared with the whole list, so further
    // complaints that follow from the wrong directory are allowed.
    EXPECT_NE(std::find(complaints.begin(), complaints.end(), withT(c.line)), complaints.end())
        << result.out;
  }
}

// On a terminal every item fits 80 columns, wrapped at its blanks with the
// lines after the first under its text; joined again they are the items as
// a pipe gets them, one line each.
TEST(GtviewCheck, ItemsWrappedOnATerminal) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "script is not installed";
  CheckDir dir;
  // A missing directory gives a FAIL item that includes a host path, and makes the status 2, which
  // the run under script must pass on.
  fs::remove_all(dir.dir / "SYSOP" / "GTMSGS");
  // The reference: the same check with its output captured by the test and not shown on a
  // terminal.
  const gttest::ProgramResult piped = dir.Check();
  // Starting in the drive's folder puts the file "shown" there, beside the GT directory and not in
  // it.
  std::string command = "cd " + dir.t + " && env";
  // The single quotes keep the shell from taking the backslashes in values such as D:\GT as
  // escapes.
  for (const auto& [name, value] : dir.env) command += " " + name + "='" + value + "'";
  // script runs gtview on a pseudo-terminal, which makes it wrap. With -e script returns the
  // status of the command, and -q leaves out its own start and end messages; the typescript goes
  // to /dev/null because the redirected output is what is read.
  command += " script -qec '" + gttest::BinaryPath("gtview") + " check 5' /dev/null > shown";
  // system returns a wait status with the exit code in its second byte: exit 2 arrives as 512, and
  // 512 >> 8 is 2.
  ASSERT_EQ(std::system(command.c_str()) >> 8, 2);
  std::vector<std::string> joined;
  // A terminal turns a newline into carriage return and newline, so the captured output is split
  // as DOS lines.
  for (std::string row : gttest::SplitDosLines(gttest::ReadBytes(fs::path(dir.t) / "shown"))) {
    EXPECT_LE(row.size(), 80u) << row;
    // Five blanks are the width of the label column, as in "ok   " or "FAIL ", so a row starting
    // with them continues the item above. They are cut off and one blank is put back for the one
    // at which the item was broken.
    if (row.rfind("     ", 0) == 0 && !joined.empty())
      joined.back() += " " + row.substr(5);
    else
      joined.push_back(row);
  }
  EXPECT_EQ(joined, piped.rows);
  // Without this the test could pass with nothing wrapped: more rows on the terminal than in the
  // pipe prove that at least one item was broken.
  EXPECT_GT(gttest::SplitDosLines(gttest::ReadBytes(fs::path(dir.t) / "shown")).size(),
            piped.rows.size());
}

}  // namespace
