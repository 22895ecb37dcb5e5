// The message stage: which messages an option posts, the report's lines, the
// private message and the announcement from their templates, all read back
// from the bases' bytes.
#include "upgrade/messages.h"

#include <gtest/gtest.h>

#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"

namespace {

using gttest::DosLines;
using gttest::HeaderRecord;
using gttest::PostedMessage;
using gttest::ReadBytes;
using gttest::WriteBytes;
using Lines = std::vector<std::string>;

// The report's divider, 79 bytes of value C4. A report has it under its title, before the copy of
// the answers or the end, and once more before the banner when the answers are copied.
const std::string Rule(79, '\xC4');
// The last line of the report. Its 25 spaces centre the 28 characters of text under the 79-byte
// rule, leaving 26 columns free on the right.
const std::string Banner = std::string(25, ' ') + "Quorvane v2.00 of 5/22/1994.";

// The run as the answer stage leaves it for JOHN SMITH, questionnaire 5, A to
// B, all answers; three bases whose last messages are 41, 7 and 100.
class Stage : public ::testing::Test {
 protected:
  // The order of these members matters, as C++ builds them in the order of declaration: the run
  // takes the folder and the context is made by the run, so moving one up would use an object
  // before it is built. They are destroyed in reverse, the folder last.
  gttest::GtDir dir;
  gttest::InProcessRun r{dir};
  upgrade::RunContext context = r.MakeContext();
  upgrade::RunState run;

  // Sets up a run with option 3 that has no template file yet. A test changes the fields it is
  // about, writes the templates it needs and only then calls SendMessages.
  Stage() {
    run.questionnaire = "5";
    run.startLevel = "A";
    run.upgradeLevel = "B";
    run.option = "3";
    run.wordCount = 4;
    run.weekdayCode = 3;
    run.gtPath = "D:\\GT\\";
    run.publicBaseDir = "D:\\GT\\PUBLIC\\";
    run.userBaseDir = "D:\\GT\\USERS\\";
    run.sysopBaseDir = "D:\\GT\\SYSOP\\";
    run.sysopName = "Sysop Sam";
    // Posted gives this same value to the reader, so a base is read back under the version the run
    // was told of.
    run.hostVersion = "16";
    run.firstName = "JOHN";
    run.lastName = "SMITH";
    run.fullName = "JOHN SMITH";
    run.city = "Springfield";
    run.outcome = upgrade::OutcomeAll;
    run.templatePath = "D:\\GT\\ACCESS5.ALL";
    run.answerLines = {"<< JOHN SMITH >>", "Yes", "Blue", "."};
    // A base starts with only this record. New messages count on from its number, so the first
    // ones posted become 42, 8 and 100 + 1 = 101.
    WriteBytes(dir / "SYSOP" / "MESSAGE.CTL", HeaderRecord(41));
    WriteBytes(dir / "USERS" / "MESSAGE.CTL", HeaderRecord(7));
    WriteBytes(dir / "PUBLIC" / "MESSAGE.CTL", HeaderRecord(100));
  }
  void Template(const std::string& name, const Lines& lines) {
    WriteBytes(dir / name, DosLines(lines));
  }
  void StandardTemplate() {
    Template("ACCESS5.ALL", {"Robot @FIRST@", "Welcome @FIRST@", "Hi @FIRST@ from @CITY@",
                             "@FIRST@@FIRST@ @first@", "", "Bye"});
  }
  // The messages this stage added to a base.
  std::vector<PostedMessage> Posted(const std::string& base) {
    // The first record read back is the one the constructor wrote, not a message, so it is
    // dropped. The erase needs that record to be there, as erasing from an empty vector is
    // undefined.
    auto all = gttest::ReadBase(dir / base, run.hostVersion);
    all.erase(all.begin());
    return all;
  }
  // Returns the body of the one report in the sysop's base. Any other count is recorded as a
  // failure and gives an empty body; ADD_FAILURE is used because the ASSERT macros work only in
  // functions that return void.
  Lines ReportBody() {
    auto posted = Posted("SYSOP");
    if (posted.size() != 1) {
      ADD_FAILURE() << posted.size() << " reports";
      return {};
    }
    return posted[0].body;
  }
  // Compares whole lines, so a different name, level or full stop counts as a missing line.
  static bool Has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The part of a screen row from offset 41 on, where the progress texts stand. The size check is
  // needed because substr throws when the offset lies beyond the end of a shorter row.
  std::string Progress(int row) { return r.Row(row).size() > 41 ? r.Row(row).substr(41) : ""; }
};

// Option 1 posts the report alone, even though a template for the private message is present.
TEST_F(Stage, ReportForAllAnswersLineByLine) {
  run.option = "1";
  StandardTemplate();
  upgrade::SendMessages(context, run);
  auto posted = Posted("SYSOP");
  ASSERT_EQ(posted.size(), 1u);
  const PostedMessage& m = posted[0];
  EXPECT_EQ(gttest::Summary(m), "42 | Quorvane | Sysop Sam | Questionnaire Activity | 1");
  EXPECT_EQ(m.date, " 5-02-94");
  EXPECT_EQ(m.time, " 9:07");
  // The weekday is run.weekdayCode as the fixture set it, not one worked out from the date.
  EXPECT_EQ(m.weekday, 3);
  EXPECT_EQ(m.body, (Lines{"Quorvane - Questionnaire Activity Report:", Rule,
                           "JOHN SMITH answered all of questionnaire 5.",
                           "JOHN SMITH's access level was changed from A to B.", "", Rule,
                           "Here is a copy of JOHN's responses to Questionnaire 5:", "",
                           "   << JOHN SMITH >>", "   Yes", "   Blue", Rule, Banner}));
  // The group file holds exactly the start line and these lines.
  EXPECT_EQ(ReadBytes(dir / "SYSOP" / "GTMSGS" / "00005.MES"), "\x18SOM1\r\n" + DosLines(m.body));
  EXPECT_TRUE(Posted("USERS").empty());
  EXPECT_TRUE(Posted("PUBLIC").empty());
  EXPECT_EQ(Progress(10), "Sending Message to Sysop");
  EXPECT_EQ(Progress(11), "");
}

// One row of the option table: what is set up, what gets posted and what the report says about it.
// The last two flags are separate from the posting flags because the report can keep silent about
// a message that is sent, as with option 5.
struct OptionCase {
  const char* option;
  bool templatePresent;
  bool report, privateMessage, announcement;
  bool privateLine, announcingLine;  // report lines 13 and 14
};

class Options : public Stage, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Options, PostWhatTheOptionAsksFor) {
  const OptionCase& c = GetParam();
  run.option = c.option;
  if (c.templatePresent) StandardTemplate();
  upgrade::SendMessages(context, run);

  EXPECT_EQ(Posted("SYSOP").size(), c.report ? 1u : 0u);
  EXPECT_EQ(Posted("USERS").size(), c.privateMessage ? 1u : 0u);
  EXPECT_EQ(Posted("PUBLIC").size(), c.announcement ? 1u : 0u);
  EXPECT_EQ(Progress(10), c.report ? "Sending Message to Sysop" : "");
  EXPECT_EQ(Progress(11), c.privateMessage ? "Sending Private Message to User" : "");
  EXPECT_EQ(Progress(12), c.announcement ? "Sending Announcement to All" : "");
  // ReportBody records a failure when there is no report, so it may be called only for rows that
  // expect one.
  if (c.report) {
    Lines body = ReportBody();
    EXPECT_EQ(Has(body, "A private message has been sent to JOHN per your request."),
              c.privateLine);
    EXPECT_EQ(Has(body, "A public message announcing JOHN's arrival has been sent."),
              c.announcingLine);
  }
  // In the table, rows with neither of these two have no announcement either, which is why the
  // folders of all three bases must be empty.
  if (!c.report && !c.privateMessage) {
    // Nothing posted: no body file either.
    for (const char* base : {"SYSOP", "USERS", "PUBLIC"})
      EXPECT_TRUE(std::filesystem::is_empty(dir / base / "GTMSGS")) << base;
  }
}

// Without the template the private message is dropped, but its effect on the report differs:
// option 2 still posts one, option 4 posts nothing at all. The last three rows cover unusual
// texts: "3X" acts like "3", "X" posts all three but the report mentions neither message, as with
// "5", and "02" posts all three while the report mentions only the private one.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(OptionCase{"0", true, false, false, false, false, false},
                      OptionCase{"1", true, true, false, false, false, false},
                      OptionCase{"2", true, true, true, false, true, false},
                      OptionCase{"2", false, true, false, false, false, false},
                      OptionCase{"3", true, true, true, true, true, true},
                      OptionCase{"3", false, true, false, true, false, true},
                      OptionCase{"4", true, true, true, false, true, false},
                      OptionCase{"4", false, false, false, false, false, false},
                      OptionCase{"5", true, true, true, true, false, false},
                      OptionCase{"5", false, true, false, true, false, false},
                      OptionCase{"6", true, false, true, false, false, false},
                      OptionCase{"6", false, false, false, false, false, false},
                      OptionCase{"02", true, true, true, true, true, false},
                      OptionCase{"3X", true, true, true, true, true, true},
                      OptionCase{"X", true, true, true, true, false, false}));

TEST_F(Stage, LevelsIdenticalWithOptionThree) {
  // The answer stage has made option 3 into "2" for identical levels.
  run.startLevel = "B";
  run.option = "2";
  StandardTemplate();
  upgrade::SendMessages(context, run);
  Lines body = ReportBody();
  // The first five lines are compared in place, so a line about a level change would show up at
  // index 3, where the empty line has to be.
  EXPECT_EQ(Lines(body.begin(), body.begin() + 5),
            (Lines{"Quorvane - Questionnaire Activity Report:", Rule,
                   "JOHN SMITH answered all of questionnaire 5.", "",
                   "A private message has been sent to JOHN per your request."}));
  EXPECT_EQ(Posted("USERS").size(), 1u);
  EXPECT_TRUE(Posted("PUBLIC").empty());
}

// With a required count given, the line about that count takes the place of "answered all" at
// index 2, and the level line still follows it.
TEST_F(Stage, FiveArgumentsWithCountThree) {
  run.option = "1";
  run.wordCount = 5;
  run.requiredGiven = true;
  run.requiredAnswers = "3";
  upgrade::SendMessages(context, run);
  Lines body = ReportBody();
  ASSERT_GE(body.size(), 4u);
  EXPECT_EQ(body[2], "Only 3 answer(s) were required for questionnaire 5.");
  EXPECT_EQ(body[3], "JOHN SMITH's access level was changed from A to B.");
  EXPECT_FALSE(Has(body, "JOHN SMITH answered all of questionnaire 5."));
}

TEST_F(Stage, CopyBlockLeavesOutTheLastEntry) {
  run.option = "1";
  for (const Lines& answers :
       {Lines{}, Lines{"<< JOHN SMITH >>"}, Lines{"<< JOHN SMITH >>", "."}}) {
    SCOPED_TRACE(answers.size());
    // Each round starts from a fresh base. Without the reset, the second round would find two
    // reports and ReportBody would fail.
    WriteBytes(dir / "SYSOP" / "MESSAGE.CTL", HeaderRecord(41));
    std::filesystem::remove(dir / "SYSOP" / "GTMSGS" / "00005.MES");
    run.answerLines = answers;
    upgrade::SendMessages(context, run);
    Lines body = ReportBody();
    auto title = std::find(body.begin(), body.end(),
                           "Here is a copy of JOHN's responses to Questionnaire 5:");
    ASSERT_NE(title, body.end());
    // Skips the title and the empty line after it, and leaves off the closing rule and banner.
    // With no answers the body ends in title, empty line, rule, banner, so both ends meet and the
    // block is empty.
    Lines block(title + 2, body.end() - 2);
    EXPECT_EQ(block, answers.size() == 2 ? Lines{"   << JOHN SMITH >>"} : Lines{});
  }
}

struct OutcomeCase {
  upgrade::AnswerOutcome outcome;
  bool templatePresent;
  Lines middle;  // the lines between the first rule and the empty line
};

class Outcomes : public Stage, public ::testing::WithParamInterface<OutcomeCase> {};

// Runs the two outcomes in which the level stays as it was, each with and without its own template
// file, .NON or .SOM. The template's presence decides which wording the second middle line has.
TEST_P(Outcomes, ReportLinesOfTheOutcome) {
  const OutcomeCase& c = GetParam();
  run.option = "1";
  run.outcome = c.outcome;
  run.answerLines.clear();
  run.templatePath =
      c.outcome == upgrade::OutcomeNone ? "D:\\GT\\ACCESS5.NON" : "D:\\GT\\ACCESS5.SOM";
  if (c.templatePresent)
    Template(c.outcome == upgrade::OutcomeNone ? "ACCESS5.NON" : "ACCESS5.SOM",
             {"from", "subject", "text"});
  upgrade::SendMessages(context, run);
  Lines expected{"Quorvane - Questionnaire Activity Report:", Rule};
  expected.insert(expected.end(), c.middle.begin(), c.middle.end());
  // The banner follows the second rule directly: with these outcomes the report has no copy of the
  // answers.
  expected.insert(expected.end(), {"", Rule, Banner});
  EXPECT_EQ(ReportBody(), expected);
  // Option 1 posts nothing to the user, even in the rows where the report says that a message or
  // request has been sent.
  EXPECT_TRUE(Posted("USERS").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(
        OutcomeCase{upgrade::OutcomeSome,
                    true,
                    {"JOHN SMITH did not answer all of questionnaire 5.",
                     "JOHN has been sent a request to fill out the questionnaire again.",
                     "No access level changes were made to JOHN SMITH's account."}},
        OutcomeCase{upgrade::OutcomeSome,
                    false,
                    {"JOHN SMITH did not answer all of questionnaire 5.",
                     "No message has been sent to JOHN SMITH",
                     "No access level changes were made to JOHN SMITH's account."}},
        OutcomeCase{upgrade::OutcomeNone,
                    true,
                    {"JOHN SMITH failed to answer questionnaire 5.",
                     "A message has been sent to JOHN asking for it to be answered.",
                     "No access level changes were made to JOHN SMITH's account."}},
        OutcomeCase{
            upgrade::OutcomeNone,
            false,
            {"JOHN SMITH failed to answer questionnaire 5.", "No message has been sent to JOHN",
             "No access level changes were made to JOHN SMITH's account."}}));

// Macros are replaced in the body only; the sender and subject keep @FIRST@ as written. The body
// starts at the template's third line.
TEST_F(Stage, PrivateMessageFromTheTemplate) {
  run.option = "2";
  StandardTemplate();
  upgrade::SendMessages(context, run);
  auto posted = Posted("USERS");
  ASSERT_EQ(posted.size(), 1u);
  const PostedMessage& m = posted[0];
  EXPECT_EQ(gttest::Summary(m), "8 | Robot @FIRST@ | JOHN SMITH | Welcome @FIRST@ | 1");
  EXPECT_EQ(m.body, (Lines{"Hi JOHN from Springfield", "JOHN@FIRST@ @first@", "", "Bye"}));
  // The file name and the SOM number fit groups of ten on the base's old last number: 7 gives file
  // 7 / 10 + 1 = 1 and SOM7, while the sysop's 41 gives file 5 and SOM1.
  EXPECT_EQ(ReadBytes(dir / "USERS" / "GTMSGS" / "00001.MES"), "\x18SOM7\r\n" + DosLines(m.body));
}

// Empty first lines are treated differently by the two templates. The private message falls back
// to the sysop's name and "Questionnaire 5", while the announcement keeps an empty sender and
// subject.
TEST_F(Stage, TemplatesWithEmptyFirstLines) {
  Template("ACCESS5.ALL", {"", "", "@CITY@ awaits"});
  Template("ACCESS5.PUB", {"", "", "Say hello to @FIRST@"});
  upgrade::SendMessages(context, run);
  auto privateMessage = Posted("USERS");
  ASSERT_EQ(privateMessage.size(), 1u);
  EXPECT_EQ(privateMessage[0].from, "Sysop Sam");
  EXPECT_EQ(privateMessage[0].subject, "Questionnaire 5");
  EXPECT_EQ(privateMessage[0].body, Lines{"Springfield awaits"});
  auto announcement = Posted("PUBLIC");
  ASSERT_EQ(announcement.size(), 1u);
  // An empty field takes 31 bytes: a zero byte, then 30 spaces. The raw record is compared so that
  // the padding is checked too.
  const std::string emptyField = std::string(1, '\0') + std::string(30, ' ');
  EXPECT_EQ(announcement[0].raw.substr(3, 31), emptyField);
  EXPECT_EQ(announcement[0].raw.substr(65, 31), emptyField);
  EXPECT_EQ(announcement[0].to, "All");
  EXPECT_EQ(announcement[0].addressed, 0);
  EXPECT_EQ(announcement[0].body, Lines{"Say hello to JOHN"});
}

// With no ACCESS5.PUB the announcement uses a built-in text, filled in with the full name, the
// city and the first name.
TEST_F(Stage, BuiltInAnnouncement) {
  upgrade::SendMessages(context, run);
  auto posted = Posted("PUBLIC");
  ASSERT_EQ(posted.size(), 1u);
  const PostedMessage& m = posted[0];
  EXPECT_EQ(gttest::Summary(m), "101 | Quorvane | All | Hello & Welcome! | 0");
  EXPECT_EQ(m.raw[118], '\0');
  EXPECT_EQ(m.body, (Lines{"I'd like to welcome JOHN SMITH from Springfield", "",
                           "I'm sure JOHN will appreciate a friendly 'hello' from everyone.",
                           "Look around JOHN, and you'll see what a great group of people",
                           "we have here!", ""}));
}

// With one folder for all three bases, each message must count on from the one before it: 41 leads
// to 42, 43 and 44, in the order report, private message, announcement.
TEST_F(Stage, ThreeMessagesToOneBaseGetConsecutiveNumbers) {
  run.userBaseDir = run.publicBaseDir = run.sysopBaseDir;
  StandardTemplate();
  Template("ACCESS5.PUB", {"Town Crier", "News", "@FIRST@ is here"});
  upgrade::SendMessages(context, run);
  auto posted = Posted("SYSOP");
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].number, 42);
  EXPECT_EQ(posted[0].subject, "Questionnaire Activity");
  EXPECT_EQ(posted[1].number, 43);
  EXPECT_EQ(posted[1].subject, "Welcome @FIRST@");
  EXPECT_EQ(posted[2].number, 44);
  EXPECT_EQ(posted[2].from, "Town Crier");
  EXPECT_EQ(posted[2].body, Lines{"JOHN is here"});
}

// A template needs at least a sender and a subject line. With one line the run ends by throwing
// RunEnd, after the report is posted but before the user's base gets a header or a body file.
TEST_F(Stage, TemplateOfOneLineIsFailure62WithoutHeader) {
  Template("ACCESS5.ALL", {"only a sender"});
  EXPECT_THROW(upgrade::SendMessages(context, run), upgrade::RunEnd);
  bool shown = false;
  // Looks through all 25 rows, counted from 1, so the test does not depend on where the error is
  // shown.
  for (int row = 1; row <= 25; ++row)
    shown = shown || r.Row(row) == "Error # 62 has occured on line  3132.";
  EXPECT_TRUE(shown);
  EXPECT_EQ(Posted("SYSOP").size(), 1u);  // the report went before
  EXPECT_TRUE(Posted("USERS").empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "USERS" / "GTMSGS"));
}

// Each macro is replaced once, at its first exact match, the first name before the city. An empty
// value simply removes the macro, and one without its closing @ stays as text.
TEST(ExpandMacros, FirstOccurrenceOnlyExactCase) {
  struct Case {
    const char* line;
    const char* first;
    const char* city;
    const char* expanded;
  };
  const Case table[] = {
      {"Hi @FIRST@ from @CITY@", "JOHN", "Springfield", "Hi JOHN from Springfield"},
      {"@FIRST@@FIRST@", "JOHN", "Springfield", "JOHN@FIRST@"},
      {"@CITY@, @CITY@ and @FIRST@", "JOHN", "Springfield", "Springfield, @CITY@ and JOHN"},
      {"@first@ @City@", "JOHN", "Springfield", "@first@ @City@"},
      {"[@FIRST@][@CITY@]", "", "", "[][]"},
      {"no macros", "JOHN", "Springfield", "no macros"},
      {"@FIRST", "JOHN", "Springfield", "@FIRST"},
      // The city is looked for in the line as the first name left it.
      {"@FIRST@", "@CITY@", "Springfield", "Springfield"},
  };
  for (const Case& c : table)
    EXPECT_EQ(upgrade::ExpandMacros(c.line, c.first, c.city), c.expanded) << c.line;
}

}  // namespace
