// Hostile files: binary garbage in every text file the program reads, a line
// of a megabyte, NUL and Ctrl-Z bytes inside lines, LF-only and CR-only line
// ends, empty and truncated record files, templates too short. Each gives its
// documented answer (a failure code through the error trap, a stop of its
// own, or a normal run), never a crash or a hang, and changes no byte of a
// file that the answer does not name.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "tests/reliability/small_disk.h"
#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::GtDir;
using gttest::WriteBytes;

constexpr std::size_t Megabyte = 1 << 20;
// Zero-based position of the caller's level byte: two whole records of 176 bytes come first, then
// 134 bytes of the third, so 2 * 176 + 134 = 486.
constexpr std::size_t CallerLevelOffset = 2 * 176 + 134;  // JOHN SMITH is record 3

// Random bytes of every value but CR, LF and Ctrl-Z: one line of garbage.
std::string GarbageLine(std::size_t bytes, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so a case gets the same garbage on
  // each run and a failure can be repeated.
  std::mt19937 random(seed);
  std::string line;
  // Rejected bytes add nothing, so the loop runs on the length reached and not on a count of
  // draws. The line comes out exactly as long as asked, and NUL bytes stay in it.
  while (line.size() < bytes) {
    const char c = static_cast<char>(random() & 0xFF);
    if (c != '\r' && c != '\n' && c != '\x1A') line += c;
  }
  return line;
}

// Line i takes seed + i, so the lines differ from each other yet stay repeatable: GarbageLines(9,
// 60, 2) uses seeds 2 to 10.
std::vector<std::string> GarbageLines(int count, std::size_t bytes, unsigned seed) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back(GarbageLine(bytes, seed + static_cast<unsigned>(i)));
  return lines;
}

// A complete block for the caller: the header with the name, two answers and the closing full
// stop. Cases that attack another file keep it, so that their outcome does not come from the
// answers.
const std::string Answers = DosLines({"<< JOHN SMITH >>", "Yes", "Blue", "."});

// One row of the test table. The first four fields are given in each case; the check may be left
// out.
struct HostileCase {
  // Also becomes the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores, or GoogleTest rejects it.
  std::string name;
  // Runs after the standard files are written and before the first snapshot, so it may replace any
  // of them and its own writes do not count as changes.
  std::function<void(GtDir&)> setup;
  std::vector<std::string> rows;  // each found in some row of the screen
  // This permits changes but does not demand them: a listed file that stays the same passes too.
  // An empty set forbids even a new error log.
  std::set<std::string> changed;  // the files that may change; every other stays as it was
  std::function<void(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after)>
      check = nullptr;  // what the changed files must hold, when it says more
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileCase. Without it, a failing case would print the parameter as a dump of its raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileFile : public ::testing::TestWithParam<HostileCase> {};

// Builds a fresh directory, lets the case spoil it, runs the program once in process, then
// compares the screen with the expected texts and the directory with its snapshot.
TEST_P(HostileFile, GivesTheDocumentedAnswer) {
  const HostileCase& c = GetParam();
  GtDir dir;
  WriteBytes(dir / "ANSWER5.BBS", Answers);
  WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@ from @CITY@"}));
  // Must follow the two writes above, which would otherwise overwrite a hostile answer file or
  // template.
  c.setup(dir);
  const auto before = gttest::FilesUnder(dir.root);

  gttest::InProcessRun run(dir);
  // The 5 selects ANSWER5.BBS and ACCESS5.ALL written above, and the B is the level that
  // OnlyTheLevelChanged expects in the caller's record.
  run.Run("5 A B 3");
  std::string screen;
  for (int row = 1; row <= 25; ++row) screen += run.Row(row) + "\n";
  for (const std::string& text : c.rows) {
    bool found = false;
    // A text must lie within a single row, in any order among the others. A message that spans two
    // rows therefore needs two entries, as in ConfigOneGarbageLine.
    for (int row = 1; row <= 25; ++row)
      found = found || run.Row(row).find(text) != std::string::npos;
    EXPECT_TRUE(found) << "no row holds \"" << text << "\":\n" << screen;
  }
  const auto after = gttest::FilesUnder(dir.root);
  // The union of both snapshots, so that a file the run deleted is examined as well as one it
  // created.
  std::set<std::string> names;
  for (const auto& [name, bytes] : before) names.insert(name);
  for (const auto& [name, bytes] : after) names.insert(name);
  for (const std::string& name : names) {
    if (c.changed.count(name)) continue;
    // A map's count is 0 or 1, so unequal counts mean that the file was created or deleted. For a
    // new QUORVANE.ERR they are 0 and 1, and the comparison stops there, before at() could throw
    // on the missing name.
    const bool same = before.count(name) == after.count(name) &&
                      (!before.count(name) || before.at(name) == after.at(name));
    EXPECT_TRUE(same) << name << " changed";
  }
  // An empty std::function tests false, so cases without a check end with the comparison above.
  if (c.check) c.check(before, after);
  // HasFailure also covers the expectations inside the check, whose messages do not carry the
  // screen.
  if (::testing::Test::HasFailure()) std::cerr << screen;
}

// Rows are searched for this exact text, so the blanks count, with two before the location:
// ErrorLine(62, 125) gives "Error # 62 has occured on line  125."
std::string ErrorLine(int code, int location) {
  return "Error # " + std::to_string(code) + " has occured on line  " + std::to_string(location) +
         ".";
}

const std::string Thanks = "Thanks for using Quorvane";
// What a run to the end may touch. QUORVANE.ERR is left out on purpose of the comparison: a run
// that shows the closing line but also logs an error fails.
const std::set<std::string> NormalRun = {"USER.CTL",           "ANSWER5.BBS",
                                         "ANSWER5.SAV",        "QUORVANE.LOG",
                                         "SYSOP/MESSAGE.CTL",  "SYSOP/GTMSGS/00001.MES",
                                         "USERS/MESSAGE.CTL",  "USERS/GTMSGS/00001.MES",
                                         "PUBLIC/MESSAGE.CTL", "PUBLIC/GTMSGS/00001.MES"};
// For runs that stop at the first post. The sysop base is not listed, so a failed post that leaves
// any trace in it fails the test.
const std::set<std::string> UpToTheMessages = {"USER.CTL", "ANSWER5.BBS", "ANSWER5.SAV",
                                               "QUORVANE.LOG", "QUORVANE.ERR"};

// Takes the first set by value, so the shared constant passed in stays unchanged; names in both
// sets are kept once.
std::set<std::string> With(std::set<std::string> names, const std::set<std::string>& more) {
  names.insert(more.begin(), more.end());
  return names;
}

void WriteFile(GtDir& dir, const std::string& name, const std::string& bytes) {
  WriteBytes(dir / name, bytes);
}

const std::vector<std::string> StandardConfig = {"reserved one",  "reserved two",  "D:\\GT\\PUBLIC",
                                                 "D:\\GT\\USERS", "D:\\GT\\SYSOP", "",
                                                 "D:\\GT",        "Sysop Sam",     "16"};

// The end goes after the last line too: {"a", "b"} with "\n" gives "a\nb\n".
std::string Joined(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// Only the caller's level byte changed, to B.
void OnlyTheLevelChanged(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  // Patches a copy of the old file and compares it whole, so the length and any part record at the
  // end must survive as well. The index is not range-checked: use this only where USER.CTL held
  // more than 486 bytes before the run.
  std::string users = before.at("USER.CTL");
  users[CallerLevelOffset] = 'B';
  EXPECT_TRUE(after.at("USER.CTL") == users);
}

// The permitted files show how far a run gets. A bad ACCESS5.ALL fails with the sysop's message
// already posted, so that base is added; a bad ACCESS5.PUB fails later still, so the USERS base is
// added too.
std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases = {
      // QUORVANE.CNF
      {"ConfigOneGarbageLine",
       [](GtDir& d) { WriteFile(d, "QUORVANE.CNF", GarbageLine(4096, 1)); },
       {"Your Configuration file is too short.  Please check the documentation and",
        "compare it with your QUORVANE.CNF file."},
       {}},
      // Line 9 is no known host version: posting fails before the base is touched.
      {"ConfigGarbageLines",
       [](GtDir& d) { WriteFile(d, "QUORVANE.CNF", DosLines(GarbageLines(9, 60, 2))); },
       {ErrorLine(5, 3080), "Please inform author."},
       UpToTheMessages},
      {"ConfigMegabyteLine",
       [](GtDir& d) {
         // Only the first, reserved line is replaced in this copy; the other eight stay valid, so
         // the length alone causes the failure.
         auto lines = StandardConfig;
         lines[0] = std::string(Megabyte, 'R');
         WriteFile(d, "QUORVANE.CNF", DosLines(lines));
       },
       // Longer than the host's string limit: out of string space.
       {ErrorLine(14, 79), "Please inform author."},
       {"QUORVANE.ERR"}},
      {"ConfigLfOnly",
       [](GtDir& d) { WriteFile(d, "QUORVANE.CNF", Joined(StandardConfig, "\n")); },
       {Thanks},
       NormalRun},
      {"ConfigCrOnly",
       [](GtDir& d) { WriteFile(d, "QUORVANE.CNF", Joined(StandardConfig, "\r")); },
       {Thanks},
       NormalRun},
      {"ConfigCtrlZEndsTheText",
       [](GtDir& d) {
         // All nine lines stand before the Ctrl-Z, so the run must end normally, with the 500
         // bytes behind it ignored.
         WriteFile(d, "QUORVANE.CNF", DosLines(StandardConfig) + "\x1A" + GarbageLine(500, 3));
       },
       {Thanks},
       NormalRun},
      {"ConfigCtrlZBeforeLineNine",
       [](GtDir& d) {
         auto lines = StandardConfig;
         lines[7] = "Sysop\x1ASam";
         WriteFile(d, "QUORVANE.CNF", DosLines(lines));
       },
       {"Your Configuration file is too short."},
       {}},
      // GTUSER.BBS
      {"CallerGarbage",
       [](GtDir& d) { WriteFile(d, "GTUSER.BBS", GarbageLine(300, 4)); },
       {ErrorLine(5, 169)},
       {"QUORVANE.ERR"}},
      {"CallerMegabyteLine",
       [](GtDir& d) { d.WriteCaller("1 " + std::string(Megabyte, 'Q') + " SMITH"); },
       {ErrorLine(14, 125), "Please inform author."},
       {"QUORVANE.ERR"}},
      {"CallerNul",
       [](GtDir& d) { d.WriteCaller(std::string("1 JOHN\0 SMITH", 13)); },
       {"I could not find JOHN" + std::string(1, '\0') + " SMITH's record in the user file!"},
       {"QUORVANE.ERR"}},
      {"CallerCtrlZEndsTheText",
       [](GtDir& d) { WriteFile(d, "GTUSER.BBS", "1 JOHN SMITH\x1A" + GarbageLine(100, 5)); },
       {Thanks},
       NormalRun},
      {"CallerLfOnly",
       [](GtDir& d) { WriteFile(d, "GTUSER.BBS", "1 JOHN SMITH\n"); },
       {Thanks},
       NormalRun},
      {"CallerCrOnly",
       [](GtDir& d) { WriteFile(d, "GTUSER.BBS", "1 JOHN SMITH\r"); },
       {Thanks},
       NormalRun},
      {"CallerEmpty",
       [](GtDir& d) { WriteFile(d, "GTUSER.BBS", ""); },
       {ErrorLine(62, 125)},
       {"QUORVANE.ERR"}},
      // TRAK.BBS
      {"TrackOneGarbageLine",
       [](GtDir& d) { WriteFile(d, "TRAK.BBS", GarbageLine(1000, 6)); },
       {ErrorLine(62, 83)},
       {"QUORVANE.ERR"}},
      // Line 6 has no leading number: a quick-index record below 1.
      {"TrackGarbageLines",
       [](GtDir& d) { WriteFile(d, "TRAK.BBS", DosLines(GarbageLines(8, 70, 7))); },
       {ErrorLine(63, 156)},
       {"QUORVANE.ERR"}},
      // The answer file
      // No header of the caller: outcome none; the master file is opened (and so
      // created) with the answer file, and the report still goes to the sysop.
      {"AnswersGarbage",
       [](GtDir& d) { WriteFile(d, "ANSWER5.BBS", DosLines(GarbageLines(50, 70, 8))); },
       {"Request declined.", "No answers found to Q# 5", Thanks},
       {"ANSWER5.SAV", "QUORVANE.LOG", "SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES"},
       [](const auto&, const auto& after) { EXPECT_EQ(after.at("ANSWER5.SAV"), ""); }},
      {"AnswersMegabyteLine",
       [](GtDir& d) {
         // The header matches, so the long line is met inside the caller's block. USER.CTL is not
         // in the permitted set: the level must not have been changed by then.
         WriteFile(d, "ANSWER5.BBS",
                   DosLines({"<< JOHN SMITH >>", std::string(Megabyte, 'Y'), "."}));
       },
       {ErrorLine(14, 3003), "Please inform author."},
       {"QUORVANE.ERR", "ANSWER5.SAV"},
       [](const auto&, const auto& after) { EXPECT_EQ(after.at("ANSWER5.SAV"), ""); }},
      {"AnswersCtrlZInsideTheBlock",
       [](GtDir& d) {
         // The text ends after "Bl", before the closing full stop, so the block is incomplete and
         // neither the answer file nor the user file may change.
         WriteFile(d, "ANSWER5.BBS", DosLines({"<< JOHN SMITH >>", "Yes", "Bl\x1Aue", "."}));
       },
       {ErrorLine(62, 3003)},
       {"QUORVANE.ERR", "ANSWER5.SAV"},
       [](const auto&, const auto& after) { EXPECT_EQ(after.at("ANSWER5.SAV"), ""); }},
      {"AnswersNulInsideALine",
       [](GtDir& d) {
         // The explicit length of 4 is needed: built from the bare literal, the string would end
         // at the NUL and hold only "Y".
         WriteFile(d, "ANSWER5.BBS", DosLines({"<< JOHN SMITH >>", std::string("Y\0es", 4), "."}));
       },
       {Thanks},
       NormalRun,
       OnlyTheLevelChanged},
      {"AnswersLfOnly",
       [](GtDir& d) { WriteFile(d, "ANSWER5.BBS", "<< JOHN SMITH >>\nYes\nBlue\n.\n"); },
       {Thanks},
       NormalRun,
       OnlyTheLevelChanged},
      {"AnswersCrOnly",
       [](GtDir& d) { WriteFile(d, "ANSWER5.BBS", "<< JOHN SMITH >>\rYes\rBlue\r.\r"); },
       {Thanks},
       NormalRun,
       OnlyTheLevelChanged},
      // USER.CTL
      {"UsersEmpty",
       [](GtDir& d) { WriteFile(d, "USER.CTL", ""); },
       {"I could not find JOHN SMITH's record in the user file!"},
       {"QUORVANE.ERR"}},
      {"UsersTruncatedInTheCallersRecord",
       [](GtDir& d) { WriteFile(d, "USER.CTL", d.Users().substr(0, 2 * 176 + 100)); },
       {"I could not find JOHN SMITH's record in the user file!"},
       {"QUORVANE.ERR"}},
      {"UsersWithAPartRecordAtTheEnd",
       [](GtDir& d) { WriteFile(d, "USER.CTL", d.Users() + GarbageLine(50, 9)); },
       {Thanks},
       NormalRun,
       OnlyTheLevelChanged},
      {"UsersGarbage",
       [](GtDir& d) { WriteFile(d, "USER.CTL", GarbageLine(4 * 176, 10)); },
       {"I could not find JOHN SMITH's record in the user file!"},
       {"QUORVANE.ERR"}},
      // MESSAGE.CTL of the sysop base
      {"HeadersEmpty",
       [](GtDir& d) { WriteFile(d, "SYSOP/MESSAGE.CTL", ""); },
       {ErrorLine(63, 3081)},
       UpToTheMessages},
      {"HeadersShorterThanARecord",
       [](GtDir& d) { WriteFile(d, "SYSOP/MESSAGE.CTL", std::string(50, '\x01')); },
       {ErrorLine(63, 3081)},
       UpToTheMessages},
      {"HeadersOfOddLength",
       [](GtDir& d) {
         // One whole record of 128 bytes plus 50 odd ones, 178 in all. Byte 1 is set to 1 here,
         // and the check expects 2 at the same place in the new record.
         std::string h(128, '\0');
         h[1] = 1;
         WriteFile(d, "SYSOP/MESSAGE.CTL", h + std::string(50, '\x7F'));
       },
       {Thanks},
       NormalRun,
       [](const auto& before, const auto& after) {
         // The new record follows the last whole one, over the odd bytes.
         const std::string& headers = after.at("SYSOP/MESSAGE.CTL");
         // 256 is two whole records. Appending at the old end would give 178 + 128 = 306. The
         // assertion leaves the lambda on a mismatch, before the lines below index into a shorter
         // string.
         ASSERT_EQ(headers.size(), 256u);
         EXPECT_EQ(headers.substr(0, 128), before.at("SYSOP/MESSAGE.CTL").substr(0, 128));
         EXPECT_EQ(headers[128 + 1], 2);
       }},
      // Templates
      {"TemplateOfNoLine",
       [](GtDir& d) { WriteFile(d, "ACCESS5.ALL", ""); },
       {ErrorLine(62, 3132)},
       With(UpToTheMessages, {"SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES"})},
      {"TemplateOfOneLine",
       [](GtDir& d) { WriteFile(d, "ACCESS5.ALL", DosLines({"Sysop Sam"})); },
       {ErrorLine(62, 3132)},
       With(UpToTheMessages, {"SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES"})},
      {"TemplateGarbage",
       [](GtDir& d) { WriteFile(d, "ACCESS5.ALL", DosLines(GarbageLines(6, 70, 11))); },
       {Thanks},
       NormalRun},
      {"AnnouncementTemplateOfNoLine",
       [](GtDir& d) { WriteFile(d, "ACCESS5.PUB", ""); },
       {ErrorLine(62, 6004)},
       With(UpToTheMessages, {"SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES", "USERS/MESSAGE.CTL",
                              "USERS/GTMSGS/00001.MES"})},
      {"AnnouncementTemplateOfOneLine",
       [](GtDir& d) { WriteFile(d, "ACCESS5.PUB", DosLines({"Sysop Sam"})); },
       {ErrorLine(62, 6004)},
       With(UpToTheMessages, {"SYSOP/MESSAGE.CTL", "SYSOP/GTMSGS/00001.MES", "USERS/MESSAGE.CTL",
                              "USERS/GTMSGS/00001.MES"})},
      {"AnnouncementTemplateGarbage",
       [](GtDir& d) { WriteFile(d, "ACCESS5.PUB", DosLines(GarbageLines(6, 70, 12))); },
       {Thanks},
       NormalRun},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFile, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                           // Names the tests by case instead of by index, so that one can be
                           // picked with a filter and stays the same when cases are added before
                           // it.
                           return param.param.name;
                         });

}  // namespace
