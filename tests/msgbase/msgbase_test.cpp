// The message base writer: header bytes, body files, numbering, failures and
// several nodes posting to one base at once.
#include "upgrade/msgbase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"
#include "upgrade/rules/run_state.h"

namespace {

using gttest::HeaderRecord;
using gttest::ReadBase;
using gttest::ReadBytes;
using gttest::WriteBytes;
using upgrade::MessageFields;
using upgrade::MessageHeader;

// One message number worked through each rule: its two header bytes and the file and slot its body
// gets. The number is high * 256 + low, so 991 gives high 3 and low 223.
struct WorkedExample {
  int number;
  int low, high;
  const char* singleFile;
  // Empty for number 1 and equal to groupFile in the other rows. The two names are kept apart so
  // that this one difference is pinned down.
  const char* groupName;  // MesGroupName
  const char* groupFile;  // where the body goes
  // Counts from 0 within a group of ten, (number - 1) % 10. Message 991 has slot 0 of 00100.MES,
  // since 990 / 10 = 99 and groups are numbered from 1.
  int slot;
};

// The rows sit on the edges where a rule changes: 10 to 11 moves to a new group, 255 to 256
// carries into the high byte, and 32767 is the largest number a message may have.
TEST(MessageNumbers, WorkedExamples) {
  const WorkedExample table[] = {
      {1, 1, 0, "00001.msg", "", "00001.MES", 0},
      {2, 2, 0, "00002.msg", "00001.MES", "00001.MES", 1},
      {10, 10, 0, "00010.msg", "00001.MES", "00001.MES", 9},
      {11, 11, 0, "00011.msg", "00002.MES", "00002.MES", 0},
      {95, 95, 0, "00095.msg", "00010.MES", "00010.MES", 4},
      {255, 255, 0, "00255.msg", "00026.MES", "00026.MES", 4},
      {256, 0, 1, "00256.msg", "00026.MES", "00026.MES", 5},
      {991, 223, 3, "00991.msg", "00100.MES", "00100.MES", 0},
      {1000, 232, 3, "01000.msg", "00100.MES", "00100.MES", 9},
      {9991, 7, 39, "09991.msg", "01000.MES", "01000.MES", 0},
      {32767, 255, 127, "32767.msg", "03277.MES", "03277.MES", 6},
  };
  for (const WorkedExample& e : table) {
    SCOPED_TRACE(e.number);
    // The text fields and the time stay at their defaults, because only the number bytes count
    // here.
    MessageHeader h = upgrade::BuildMessageHeader(e.number, {}, {}, 1);
    EXPECT_EQ(h.bytes[1], e.low);
    EXPECT_EQ(h.bytes[2], e.high);
    EXPECT_EQ(h.number(), e.number);
    EXPECT_EQ(upgrade::MsgBodyName(e.number), e.singleFile);
    EXPECT_EQ(upgrade::MesGroupName(e.number), e.groupName);
    EXPECT_EQ(upgrade::GroupFileName(e.number), e.groupFile);
    EXPECT_EQ(upgrade::MesSlotNumber(e.number), e.slot);
  }
}

// The last number may be read as anything up to 65535, but the next one has to fit a signed 16-bit
// integer. So 32766 still gives 32767, while 32767 and above fail with code 5 and do not wrap
// round.
TEST(MessageNumbers, NextNumberInSixteenBits) {
  EXPECT_EQ(upgrade::NextMessageNumber(0), 1);
  EXPECT_EQ(upgrade::NextMessageNumber(41), 42);
  EXPECT_EQ(upgrade::NextMessageNumber(255), 256);
  EXPECT_EQ(upgrade::NextMessageNumber(32766), 32767);
  for (int last : {32767, 40000, 65534, 65535}) {
    SCOPED_TRACE(last);
    try {
      upgrade::NextMessageNumber(last);
      ADD_FAILURE() << "no failure";
    } catch (const process::Failure& f) {
      EXPECT_EQ(f.code(), 5);
    }
  }
}

// A text field is 31 bytes wide: the text, one NUL, then spaces. With 30 characters the NUL takes
// the last byte, with 31 there is no room for it, and longer text is cut at 31.
TEST(MessageHeaderBytes, TextFields) {
  std::string thirty(30, 'A'), thirtyOne(31, 'B'), forty(40, 'C');
  EXPECT_EQ(upgrade::TextField(thirty), thirty + std::string(1, '\0'));
  EXPECT_EQ(upgrade::TextField(thirtyOne), thirtyOne);
  EXPECT_EQ(upgrade::TextField(forty), std::string(31, 'C'));
  // The NUL is built with a count because a plain "\0" literal would convert to an empty string.
  EXPECT_EQ(upgrade::TextField(""), std::string(1, '\0') + std::string(30, ' '));
  EXPECT_EQ(upgrade::TextField("Quorvane"), std::string("Quorvane") + '\0' + std::string(22, ' '));
}

wallclock::DateTime At(int year, int month, int day, int hour, int minute, int second = 0,
                       int hundredths = 0) {
  return wallclock::MakeDateTime(year, month, day, hour, minute, second, hundredths);
}

// Hours and days under ten are padded with a space, and hour 0 is written as 24. Half a second or
// more rounds up and carries: 9:59:59.50 becomes 10:00, while 9:07:59.49 stays 9:07. The date does
// not follow that carry, so 23:59:59.60 on 5-22 gives 24:00 still dated 5-22.
TEST(MessageHeaderBytes, DateAndTimeRightJustified) {
  struct Case {
    wallclock::DateTime t;
    const char* date;
    const char* time;
  };
  const Case table[] = {
      {At(1994, 5, 2, 9, 7), " 5-02-94", " 9:07"},
      {At(1994, 5, 2, 14, 30), " 5-02-94", "14:30"},
      {At(1994, 5, 2, 0, 45), " 5-02-94", "24:45"},
      {At(1994, 5, 2, 0, 5), " 5-02-94", "24:05"},
      {At(1994, 5, 22, 23, 59, 59, 60), " 5-22-94", "24:00"},
      {At(1994, 5, 2, 9, 7, 59, 49), " 5-02-94", " 9:07"},
      {At(1994, 5, 2, 9, 59, 59, 50), " 5-02-94", "10:00"},
      {At(1994, 12, 3, 10, 0), "12-03-94", "10:00"},
      {At(2005, 10, 31, 23, 1), "10-31-05", "23:01"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    MessageHeader h = upgrade::BuildMessageHeader(7, {}, c.t, 1);
    EXPECT_EQ(h.field(96, 8), c.date);
    EXPECT_EQ(h.field(107, 5), c.time);
  }
}

// Compares all 128 bytes at once. The expected record starts as zeros, so a stray byte in a gap
// between fields fails the test just as a misplaced field does.
TEST(MessageHeaderBytes, EveryFieldAtItsOffset) {
  MessageFields fields{"Quorvane", "Sysop Sam", "Questionnaire Activity", true};
  MessageHeader h = upgrade::BuildMessageHeader(300, fields, At(1994, 5, 2, 9, 7), 3);
  std::string expected(128, '\0');
  // 300 = 1 * 256 + 44, low byte first.
  expected[1] = 44;
  expected[2] = 1;
  expected.replace(3, 31, upgrade::TextField("Quorvane"));
  expected.replace(34, 31, upgrade::TextField("Sysop Sam"));
  expected.replace(65, 31, upgrade::TextField("Questionnaire Activity"));
  expected.replace(96, 8, " 5-02-94");
  expected.replace(107, 5, " 9:07");
  // The weekday code, passed as the last argument of BuildMessageHeader.
  expected[113] = 3;
  // Set from fields.addressed; the second half of the test clears the flag and expects 0 here.
  expected[118] = 1;
  EXPECT_EQ(h.field(0, 128), expected);

  fields.addressed = false;
  EXPECT_EQ(upgrade::BuildMessageHeader(300, fields, At(1994, 5, 2, 9, 7), 3).bytes[118], 0);
}

// The code is weekday + 1 except that Monday gives 3 and Tuesday gives 2. Both have to stay
// swapped, as DayOfWeek below is the plain count without the exchange.
TEST(WeekdayCode, MondayAndTuesdayExchange) {
  gttest::GtDir dir;
  gttest::InProcessRun r(dir);
  upgrade::RunContext context = r.MakeContext();
  struct Case {
    int weekday;  // 0 Sunday
    int code;
  };
  for (Case c : {Case{0, 1}, Case{1, 3}, Case{2, 2}, Case{3, 4}, Case{6, 7}}) {
    // The context was made before this change, so the code must be worked out from the time at the
    // call.
    r.now.weekday = c.weekday;
    EXPECT_EQ(upgrade::ComputeWeekdayCode(context), c.code) << c.weekday;
  }
}

TEST(DayOfWeek, SundayIsOneSaturdayIsSeven) {
  gttest::GtDir dir;
  gttest::InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  run.now.weekday = 0;
  EXPECT_EQ(upgrade::DayOfWeek(context), 1);
  run.now.weekday = 6;
  EXPECT_EQ(upgrade::DayOfWeek(context), 7);
}

// A base in a GT directory and a run state ready to post into it.
class Poster : public ::testing::Test {
 protected:
  // The order of these members matters: r is built from dir and context from r, and members are
  // initialised in the order of declaration.
  gttest::GtDir dir;
  gttest::InProcessRun r{dir};
  upgrade::RunContext context = r.MakeContext();
  upgrade::RunState run;
  // The same base under two names: this host path is for the test's own reads and writes, and
  // baseDir is the DOS path handed to the program. File names are appended straight to baseDir, so
  // it must keep its trailing backslash.
  std::filesystem::path base = dir / "SYSOP";
  const std::string baseDir = "D:\\GT\\SYSOP\\";

  Poster() {
    // Version 16 puts bodies into group files. Tests of the single-file rule set 15 before they
    // post.
    run.hostVersion = "16";
    // Ends up in byte 113 of each header this fixture posts.
    run.weekdayCode = 3;
  }
  void SetHeaders(const std::string& bytes) { WriteBytes(base / "MESSAGE.CTL", bytes); }
  std::string Headers() const { return ReadBytes(base / "MESSAGE.CTL"); }
  std::string Body(const std::string& name) const { return ReadBytes(base / "GTMSGS" / name); }
  // Returns the new message's number. The last argument, 3080, is the line number from which
  // failures are reported: a bad host version shows as 3080, header file trouble as 3081 and a
  // body that cannot be opened as 3083.
  int Post(const std::vector<std::string>& lines = {"Line one", "Line two"}) {
    return upgrade::PostMessage(context, run, baseDir, {"Quorvane", "Sysop Sam", "Subject", true},
                                lines, 3080);
  }
  // Another node holds the file open until the run's wait has begun its
  // second number lastSecond (the run's waiting line is then on the screen
  // lastSecond times).
  std::unique_ptr<gttest::Holder> HoldUntilSecond(const std::string& path, dos::Share share,
                                                  int lastSecond) {
    const dos::Environment env = context.env;
    auto holder = std::make_unique<gttest::Holder>([&](std::vector<dos::File>& files) {
      files.push_back(dos::File::Open(path, dos::Mode::Random, share, env));
    });
    // Time is simulated: each pause only moves clockMs on, so the test does not really wait. With
    // lastSecond 3 the file is let go on the first pause that takes the clock past 2000 ms.
    context.pause = [this, lastSecond, held = holder.get()](int waitMs, int) {
      r.clockMs += waitMs;
      if (r.clockMs > (lastSecond - 1) * 1000) held->Release();
      return false;
    };
    // The pause callback keeps a bare pointer to the holder, so the caller must hold on to the
    // result until its post is done.
    return holder;
  }
  // Counts screen rows that consist of exactly the waiting text, which gives the number of seconds
  // the run reported while waiting.
  int WaitingLines() const {
    int shown = 0;
    for (int row = 1; row <= 25; ++row)
      shown += r.Row(row) == "Network has file locked... waiting to unlock";
    return shown;
  }
  // Posts and expects the run to end with the report of code at location.
  void PostFails(const std::string& report) {
    // The failure has to show in three places: the exception that ends the run, a whole row of the
    // screen, and somewhere in QUORVANE.ERR.
    EXPECT_THROW(Post(), upgrade::RunEnd);
    bool shown = false;
    for (int row = 1; row <= 25; ++row) shown = shown || r.Row(row) == report;
    EXPECT_TRUE(shown) << report;
    EXPECT_NE(ReadBytes(dir / "QUORVANE.ERR").find(report), std::string::npos);
  }
};

// The new number follows the number stored in the last record, not the count of records: with
// records 5 and 41 the next is 42, not 3. Version 15 writes the bare lines to a file of their own,
// and 16 to 18 put a start line, byte 0x18 then SOM, the slot and CR LF, before them in the group
// file.
TEST_F(Poster, NextNumberAfterTheLastRecordBothRules) {
  struct Case {
    int last;
    const char* version;
    const char* file;
    std::string expectedFile;  // the body file's whole content
  };
  const std::string lines = "Line one\r\nLine two\r\n";
  const Case table[] = {
      {41, "15", "00042.msg", lines},  {41, "16", "00005.MES", "\x18SOM1\r\n" + lines},
      {255, "15", "00256.msg", lines}, {255, "18", "00026.MES", "\x18SOM5\r\n" + lines},
      {0, "15", "00001.msg", lines},   {0, "17", "00001.MES", "\x18SOM0\r\n" + lines},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::to_string(c.last) + " " + c.version);
    // Each case starts with an empty body directory, so the whole content of the body file comes
    // from this one post.
    std::filesystem::remove_all(base / "GTMSGS");
    std::filesystem::create_directories(base / "GTMSGS");
    const std::string old = HeaderRecord(5, '\x7F') + HeaderRecord(c.last, '\xFF');
    SetHeaders(old);
    run.hostVersion = c.version;
    int next = c.last + 1;
    EXPECT_EQ(Post(), next);
    std::string headers = Headers();
    ASSERT_EQ(headers.size(), 3u * 128);
    // Posting only adds a record; the existing ones must stay byte for byte.
    EXPECT_EQ(headers.substr(0, 256), old);
    MessageHeader expected =
        upgrade::BuildMessageHeader(next, {"Quorvane", "Sysop Sam", "Subject", true}, r.now, 3);
    EXPECT_EQ(headers.substr(256), expected.field(0, 128));
    EXPECT_EQ(Body(c.file), c.expectedFile);
  }
}

// The new record must be built from zeros and not from a copy of the last one, whose leftover
// bytes would then show up in the gaps.
TEST_F(Poster, SparesAreZeroWhateverTheLastRecordHeld) {
  SetHeaders(HeaderRecord(41, '\xFF'));
  Post();
  std::string added = Headers().substr(128);
  // Offset and length of each stretch that no field covers, for example 104 to 106 between the
  // date and the time.
  for (auto [offset, size] : {std::pair<std::size_t, std::size_t>{0, 1},
                              {104, 3},
                              {112, 1},
                              {114, 4},
                              {119, 7},
                              {126, 1},
                              {127, 1}})
    EXPECT_EQ(added.substr(offset, size), std::string(size, '\0')) << offset;
}

TEST_F(Poster, PartialRecordIsOverwritten) {
  // Two whole records and 50 bytes of a third: the new record follows the second.
  SetHeaders(HeaderRecord(1) + HeaderRecord(2) + std::string(50, 'x'));
  // 306 bytes hold 306 / 128 = 2 whole records, so the new one goes to offset 256 and covers the
  // 50 loose bytes. Writing at the end of the file instead would leave every later record
  // misaligned.
  EXPECT_EQ(Post(), 3);
  std::string headers = Headers();
  ASSERT_EQ(headers.size(), 3u * 128);
  EXPECT_EQ(static_cast<unsigned char>(headers[256 + 1]), 3);
  EXPECT_EQ(headers.find('x'), std::string::npos);
}

// A 0x1A as the very last byte is the DOS end-of-file mark. The new start line takes its place,
// since text readers that stop at the mark would not see a body behind it.
TEST_F(Poster, GroupFileCtrlZIsWrittenOver) {
  SetHeaders(HeaderRecord(41));
  WriteBytes(base / "GTMSGS" / "00005.MES", "\x18SOM0\r\nold\r\n\x1A");
  Post({"new"});
  EXPECT_EQ(Body("00005.MES"), "\x18SOM0\r\nold\r\n\x18SOM1\r\nnew\r\n");
}

// Here the 0x1A has 200 bytes behind it, so it counts as body text: nothing is overwritten and the
// new body goes to the real end.
TEST_F(Poster, GroupFileWithoutCtrlZGrowsAtItsEnd) {
  SetHeaders(HeaderRecord(41));
  const std::string old = "\x18SOM0\r\n" + std::string(200, 'o') + "\x1A" + std::string(200, 'p');
  WriteBytes(base / "GTMSGS" / "00005.MES", old);
  Post({"new"});
  EXPECT_EQ(Body("00005.MES"), old + "\x18SOM1\r\nnew\r\n");
}

// A post to a group file appends its body and cuts away nothing that the
// program cannot show it wrote itself: only a body of its own stopped post,
// named by the record of that write (QUORVANE.PST) and still the group file's
// last bytes, with no header of its number. Everything else stays byte for
// byte, whatever its shape. The record is gone after every post.
TEST_F(Poster, GroupFileKeepsEveryBodyThatItDidNotProveItsOwn) {
  // What QUORVANE.PST says before the post. Leftover matches the stopped body, CutShortWrite names
  // more bytes than reached the file, OtherFile carries another file's identity, and NotWhole
  // lacks its last byte.
  enum class Note { None, Leftover, CutShortWrite, OtherFile, NotWhole };
  struct Case {
    std::string name;
    int lastNumber;
    std::string file;    // the group file that gets the new body
    std::string before;  // its bytes: what stays, with [[ ]] around what goes
    std::string after;   // the bytes added after what stays
    Note note = Note::None;
    int notedNumber = 0;  // the record's message number
  };
  const std::string som0 = "\x18SOM0\r\n", som1 = "\x18SOM1\r\n", som2 = "\x18SOM2\r\n";
  // clang-format off
  const std::vector<Case> cases = {
      {"a body for slot 1 that the host wrote", 41, "00005.MES",
       som0 + "old\r\n" + som1 + "the host's\r\n", som1 + "new\r\n"},
      {"a group file holding only a slot-5 body", 41, "00005.MES",
       "\x18SOM5\r\nfive\r\n", som1 + "new\r\n"},
      {"slot 0 of an existing 00002.MES", 10, "00002.MES",
       som0 + "eleven\r\n" + som1 + "twelve\r\n", som0 + "new\r\n"},
      {"a quoted start-of-message text inside a message", 41, "00005.MES",
       som0 + "old\r\n\x18SOM7 quoted text\r\nmore\r\n", som1 + "new\r\n"},
      {"a start-of-message line with a bare LF", 41, "00005.MES",
       "\x18SOM0\nold\n\x18SOM1\nthe host's\n", som1 + "new\r\n"},
      {"its own stopped post, proven", 41, "00005.MES",
       som0 + "old\r\n[[" + som1 + "dead\r\n]]", som1 + "new\r\n", Note::Leftover, 42},
      {"its own stopped post, the write cut short", 41, "00005.MES",
       som0 + "old\r\n[[" + som1 + "de]]", som1 + "new\r\n", Note::CutShortWrite, 42},
      {"its own stopped post with the host's body behind it", 41, "00005.MES",
       som0 + "old\r\n" + som1 + "dead\r\n\x18SOM1\r\nthe host's\r\n", som1 + "new\r\n",
       Note::Leftover, 42},
      {"its own post whose header was written", 42, "00005.MES",
       som0 + "old\r\n" + som1 + "dead\r\n", som2 + "new\r\n", Note::Leftover, 42},
      {"a record of another file", 41, "00005.MES",
       som0 + "old\r\n" + som1 + "dead\r\n", som1 + "new\r\n", Note::OtherFile, 42},
      {"a record cut short", 41, "00005.MES",
       som0 + "old\r\n" + som1 + "dead\r\n", som1 + "new\r\n", Note::NotWhole, 42},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base / "GTMSGS");
    std::filesystem::create_directories(base / "GTMSGS");
    SetHeaders(HeaderRecord(c.lastNumber));
    // Splits the marked text. before is the file with the markers taken out but their content left
    // in, and kept also drops the content. For "ab[[cd]]" that gives "abcd" and "ab", with start
    // at 2.
    const std::size_t open = c.before.find("[["), close = c.before.find("]]");
    std::string before = c.before, kept = c.before;
    std::size_t start = 0;
    if (open != std::string::npos) {
      before = c.before.substr(0, open) + c.before.substr(open + 2, close - open - 2) +
               c.before.substr(close + 2);
      kept = c.before.substr(0, open) + c.before.substr(close + 2);
      start = open;
    } else if (c.note != Note::None) {
      // Nothing may be cut in these cases, yet the record still has to point at a believable body,
      // so it names the first slot 1 start line.
      start = c.before.find(som1);
    }
    const std::filesystem::path group = base / "GTMSGS" / c.file;
    WriteBytes(group, before);
    if (c.note != Note::None) {
      // A file with the same bytes but another inode. Only the file identity in the record can
      // then tell the two apart.
      WriteBytes(base / "GTMSGS" / "OTHER.MES", before);
      struct stat st {};
      ASSERT_EQ(
          ::stat((c.note == Note::OtherFile ? base / "GTMSGS" / "OTHER.MES" : group).c_str(), &st),
          0);
      // The body the record claims was written. It is spelled out where the file holds something
      // else: only "de" of "dead" arrived, or the host's body follows. Otherwise it is everything
      // from start on.
      const std::string written = c.note == Note::CutShortWrite ? som1 + "dead\r\n"
                                  : c.note == Note::Leftover && open == std::string::npos
                                      ? som1 + "dead\r\n"
                                      : before.substr(start);
      std::string record = upgrade::EncodePostNote(
          {static_cast<std::uint64_t>(c.notedNumber),
           {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
           start,
           written});
      // One missing byte is enough to make the record worthless as proof.
      if (c.note == Note::NotWhole) record.resize(record.size() - 1);
      WriteBytes(base / "QUORVANE.PST", record);
    }
    // The slot follows from this number: 42 is slot 1 of 00005.MES, 43 is slot 2, and 11 is slot 0
    // of 00002.MES.
    EXPECT_EQ(Post({"new"}), c.lastNumber + 1);
    EXPECT_EQ(Body(c.file), kept + c.after);
    // Holds for cases without a record too, so the post must also remove the one it makes itself.
    // A record left behind could later be taken as proof about a finished post.
    EXPECT_FALSE(gttest::Exists(base / "QUORVANE.PST"));
  }
}

// The record of a body's write reads back only whole.
TEST(PostNote, OnlyAWholeRecordReadsBack) {
  // The values differ from each other so that swapped fields would be noticed. 7 and 99 are the
  // device and inode of the group file.
  const upgrade::PostNote note{42, {7, 99}, 1234, "\x18SOM1\r\nbody\r\n"};
  const std::string bytes = upgrade::EncodePostNote(note);
  ASSERT_EQ(bytes.size(), upgrade::PostNote::FixedBytes + note.body.size());
  // Layout: eight bytes of signature, then number, device, inode, start offset and body length in
  // eight bytes each with the low byte first, and the body from offset 48. The offset 1234 shows
  // as 1234 % 256 = 210 in byte 32.
  EXPECT_EQ(bytes.substr(0, 8), "QVPOST\r\n");
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 42);
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 7);
  EXPECT_EQ(static_cast<unsigned char>(bytes[24]), 99);
  EXPECT_EQ(static_cast<unsigned char>(bytes[32]), 1234 % 256);
  EXPECT_EQ(static_cast<unsigned char>(bytes[40]), note.body.size());
  EXPECT_EQ(bytes.substr(48, note.body.size()), note.body);
  upgrade::PostNote read;
  ASSERT_TRUE(upgrade::DecodePostNote(bytes, read));
  EXPECT_EQ(read.number, 42u);
  EXPECT_EQ(read.groupFile, note.groupFile);
  EXPECT_EQ(read.startOffset, 1234u);
  EXPECT_EQ(read.body, note.body);
  // Tries every shorter length, including 0, as a write may stop after any byte.
  for (std::size_t size = 0; size < bytes.size(); ++size)
    EXPECT_FALSE(upgrade::DecodePostNote(bytes.substr(0, size), read)) << size;
  // Flips one bit in each byte in turn. Changes inside the body must be caught as well, which the
  // signature and the length alone could not do.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_FALSE(upgrade::DecodePostNote(changed, read)) << at;
  }
}

// The old body is longer than the new one, so writing over it without truncating would leave its
// tail behind.
TEST_F(Poster, SingleBodyFileIsReplaced) {
  run.hostVersion = "15";
  SetHeaders(HeaderRecord(41));
  WriteBytes(base / "GTMSGS" / "00042.msg", "an older message of the same number\r\nwith more\r\n");
  Post({"new"});
  EXPECT_EQ(Body("00042.msg"), "new\r\n");
}

// All three bodies go to 00005.MES, in slots 1 to 3. Each must be read back under its own header,
// and the seeded message 41 is the first of the four.
TEST_F(Poster, ThreePostsGetConsecutiveNumbers) {
  SetHeaders(HeaderRecord(41));
  EXPECT_EQ(Post({"a"}), 42);
  EXPECT_EQ(Post({"b"}), 43);
  EXPECT_EQ(Post({"c"}), 44);
  auto messages = ReadBase(base, "16");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].number, 44);
  EXPECT_EQ(messages[1].body, std::vector<std::string>{"a"});
  EXPECT_EQ(messages[3].body, std::vector<std::string>{"c"});
}

// With no last record there is no number to continue from. The run must stop before it creates a
// body file.
TEST_F(Poster, EmptyHeaderFileIsFailure63) {
  SetHeaders("");
  PostFails("Error # 63 has occured on line  3081.");
  EXPECT_EQ(Headers(), "");
  EXPECT_TRUE(std::filesystem::is_empty(base / "GTMSGS"));
}

// Opening the header file creates it, so an empty file stays behind although the post fails just
// as for an empty one.
TEST_F(Poster, MissingHeaderFileIsCreatedEmptyAndFailure63) {
  std::filesystem::remove(base / "MESSAGE.CTL");
  PostFails("Error # 63 has occured on line  3081.");
  EXPECT_TRUE(gttest::Exists(base / "MESSAGE.CTL"));
  EXPECT_EQ(Headers(), "");
}

// The number is checked before anything is written: both the header file and the body directory
// must be as they were.
TEST_F(Poster, NumberThatDoesNotFitIsFailure5) {
  for (int last : {32767, 65535}) {
    SCOPED_TRACE(last);
    const std::string old = HeaderRecord(last);
    SetHeaders(old);
    PostFails("Error # 5 has occured on line  3081.");
    EXPECT_EQ(Headers(), old);
    EXPECT_TRUE(std::filesystem::is_empty(base / "GTMSGS"));
  }
}

// The body is opened before its header is written. In the other order this failure would leave a
// header that points to no body.
TEST_F(Poster, NoBodyDirectoryIsFailure76AndNoHeader) {
  std::filesystem::remove_all(base / "GTMSGS");
  const std::string old = HeaderRecord(41);
  SetHeaders(old);
  PostFails("Error # 76 has occured on line  3083.");
  EXPECT_EQ(Headers(), old);
}

TEST_F(Poster, UnknownHostVersionIsFailure5BeforeAnything) {
  for (const char* version : {"14", "19", ""}) {
    SCOPED_TRACE(version);
    const std::string old = HeaderRecord(41);
    SetHeaders(old);
    run.hostVersion = version;
    PostFails("Error # 5 has occured on line  3080.");
    EXPECT_EQ(Headers(), old);
    EXPECT_TRUE(std::filesystem::is_empty(base / "GTMSGS"));
  }
}

TEST_F(Poster, LanBaseHeldDenyWriteIsWaitedFor) {
  run.lanMode = true;
  SetHeaders(HeaderRecord(41));
  // Another node holds the header file open deny-write.
  auto other = HoldUntilSecond(baseDir + "MESSAGE.CTL", dos::Share::DenyWrite, 3);
  EXPECT_EQ(Post(), 42);
  EXPECT_EQ(WaitingLines(), 3);
  EXPECT_EQ(ReadBase(base, "16").back().body, (std::vector<std::string>{"Line one", "Line two"}));
}

// The header file is free and only the body has to wait. Trying again must not take a second
// number or add a second header, hence exactly two records at the end.
TEST_F(Poster, GroupFileHeldByAnotherNodeIsWaitedForAndWrittenOnce) {
  SetHeaders(HeaderRecord(41));
  WriteBytes(base / "GTMSGS" / "00005.MES", "\x18SOM0\r\nold\r\n");
  auto other = HoldUntilSecond(baseDir + "GTMSGS\\00005.MES", dos::Share::Compatibility, 2);
  EXPECT_EQ(Post({"new"}), 42);
  EXPECT_EQ(WaitingLines(), 2);
  EXPECT_EQ(Body("00005.MES"), "\x18SOM0\r\nold\r\n\x18SOM1\r\nnew\r\n");
  EXPECT_EQ(Headers().size(), 2u * 128);
}

// Eight nodes post to one base at the same moment: every message gets its own
// number and its own body, in LAN mode and without it.
class ManyNodes : public Poster,
                  public ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

// The nodes are real processes, because file locks between separate programs are what is being
// tested.
TEST_P(ManyNodes, EightPostsAtOnceNoneLostNoneDoubled) {
  const int nodes = 8;
  run.lanMode = std::get<0>(GetParam());
  run.hostVersion = std::get<1>(GetParam());
  SetHeaders(HeaderRecord(5));
  // The pipe is the starting gate: each child blocks in read, which reports end of file once every
  // write end is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int node = 0; node < nodes; ++node) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's own copy of the write end must go, or its read would never see the end of the
      // pipe.
      close(go[1]);
      char c;
      int status = read(go[0], &c, 1) == 0 ? 0 : 2;  // all start when the pipe closes
      console::Screen screen;
      upgrade::RunContext nodeContext{screen, context.env};
      nodeContext.now = context.now;
      // Waits in real time, unlike the fixture's simulated clock, so that the other processes get
      // a chance to finish and release the files.
      nodeContext.pause = [](int, int) {
        usleep(2000);
        return false;
      };
      try {
        upgrade::PostMessage(nodeContext, run, baseDir,
                             {"Node " + std::to_string(node), "All", "Hello", false},
                             {"from node " + std::to_string(node), "second line"}, 3080);
      } catch (...) {
        status = 1;
      }
      // Leaves without running destructors or exit handlers. The child has copies of the fixture
      // and of the test framework's state, and cleaning up is the parent's job.
      _exit(status);
    }
    children.push_back(pid);
  }
  close(go[0]);
  // This opens the gate, so it must come after the last fork; the parent's own write end has kept
  // the children waiting until now.
  close(go[1]);
  // The base is read only after all children have ended, and one that failed or was killed fails
  // the test.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto messages = ReadBase(base, run.hostVersion);
  ASSERT_EQ(messages.size(), 1u + nodes);
  std::set<std::string> senders;
  // Index 0 is the seeded message 5. The new ones must run from 6 to 13 without a gap, in whatever
  // order the nodes got through.
  for (int i = 1; i <= nodes; ++i) {
    const auto& m = messages[static_cast<std::size_t>(i)];
    EXPECT_EQ(m.number, 5 + i);
    senders.insert(m.from);
    ASSERT_EQ(m.body.size(), 2u) << m.number;
    // substr(5) strips "Node ", so the header of "Node 3" must lead to the body "from node 3".
    EXPECT_EQ(m.body[0], "from node " + m.from.substr(5)) << m.number;
  }
  // Eight different senders among eight messages: no post was lost and none was stored twice.
  EXPECT_EQ(senders.size(), static_cast<std::size_t>(nodes));
  if (run.hostVersion == std::string("16")) {
    // Messages 6 to 13: slots 5 to 9 of group 1, 0 to 2 of group 2, each once.
    std::string all = Body("00001.MES") + Body("00002.MES");
    std::size_t starts = 0;
    for (std::size_t at = all.find('\x18'); at != std::string::npos; at = all.find('\x18', at + 1))
      ++starts;
    // The seeded message has a header but no body, so only the eight new start bytes are counted.
    EXPECT_EQ(starts, static_cast<std::size_t>(nodes));
  }
}

// Four runs: LAN mode off and on, each with single body files (15) and group files (16).
INSTANTIATE_TEST_SUITE_P(Bases, ManyNodes,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("15", "16")));

}  // namespace
