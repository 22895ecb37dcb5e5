// DOS text lines: TextReader and TextWriter.
#include "tests/dos/dos_fixture.h"

namespace gttest {
namespace {

// Each case: its lines with the DOS text end, and read to the end of the file
// (TextEnd::FileEnd, as an archive reads). Where each line lies is checked
// too: between its end and the next read position there is only its line end.
TEST_F(DosTest, TextReaderSplitsLinesWithAnyBufferSize) {
  using namespace std::string_literals;
  // In the mixed case "a\r\n\nb\r\r\nc", CR LF ends "a", the lone LF ends an empty line, the first
  // CR ends "b" because no LF follows it, the CR LF after it ends another empty line, and "c" ends
  // with the file.
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
    // Read to the file end, a Ctrl-Z ends the line it stands in but makes no empty line of its
    // own: "two\x1Athree" gives "two" and "three", while a run of Ctrl-Z before "<< B >>" or at
    // the end of the file adds nothing.
    std::vector<std::string> toFileEnd;
  } cases[] = {
      {"", {}, {}},
      {"\x1A", {}, {}},
      {"\r\n", {""}, {""}},
      {"one\r\ntwo\r\n", {"one", "two"}, {"one", "two"}},
      {"one\ntwo\n", {"one", "two"}, {"one", "two"}},
      {"one\rtwo\r", {"one", "two"}, {"one", "two"}},
      {"a\r\n\nb\r\r\nc", {"a", "", "b", "", "c"}, {"a", "", "b", "", "c"}},
      {"last line without end", {"last line without end"}, {"last line without end"}},
      {"one\r\ntwo\x1Athree\r\n", {"one", "two"}, {"one", "two", "three"}},
      {"one\r\n\x1A\r\n", {"one"}, {"one", ""}},
      {"one\r\n\x1A\x1A\x1A", {"one"}, {"one"}},
      {"a\r\n\x1A\x1A<< B >>\r\nc\x1A", {"a"}, {"a", "<< B >>", "c"}},
      {"nul\0inside\r\n"s, {"nul\0inside"s}, {"nul\0inside"s}},
  };
  for (const auto& c : cases) {
    WriteHostFile(Host("Text.Txt"), c.bytes);
    for (const dos::TextEnd textEnd : {dos::TextEnd::CtrlZ, dos::TextEnd::FileEnd}) {
      // The sizes 1 to 5 put refills between a CR and its LF and inside runs of Ctrl-Z; 1 << 20
      // holds each of these files whole.
      for (const std::size_t bufferBytes : {1u, 2u, 3u, 4u, 5u, 1u << 20}) {
        SCOPED_TRACE(::testing::Message()
                     << "bytes \"" << c.bytes << "\" buffer " << bufferBytes
                     << (textEnd == dos::TextEnd::FileEnd ? " to the end" : ""));
        File file = Open("D:\\TEXT.TXT", Mode::Input, Share::Compatibility);
        dos::TextReader reader(file, bufferBytes, textEnd);
        std::vector<std::string> lines;
        while (!reader.AtEnd()) {
          lines.push_back(reader.ReadLine());
          const std::string& line = lines.back();
          // This has to hold before the line end is cut out below: the length there is an unsigned
          // difference, which would wrap to a huge count if the line reached past Offset(). ASSERT
          // leaves the test in that case.
          ASSERT_LE(reader.LineStart() + line.size(), reader.Offset());
          EXPECT_EQ(c.bytes.substr(reader.LineStart(), line.size()), line);
          const std::string ending = c.bytes.substr(
              reader.LineStart() + line.size(), reader.Offset() - reader.LineStart() - line.size());
          EXPECT_TRUE(ending == "\r\n" || ending == "\r" || ending == "\n" || ending == "" ||
                      (ending == "\x1A" && textEnd == dos::TextEnd::FileEnd))
              << "line end \"" << ending << "\"";
        }
        EXPECT_EQ(lines, textEnd == dos::TextEnd::CtrlZ ? c.lines : c.toFileEnd);
        // Past the end the two calls differ: ReadLine fails with code 62, while Next returns false
        // and can end a loop by itself.
        EXPECT_EQ(CodeOf([&] { reader.ReadLine(); }), 62);
        std::string line;
        EXPECT_FALSE(reader.Next(line));
      }
    }
    // The same lines copied whole, after reading none, one or two of them
    // line by line, with every line ended by CR LF.
    for (const std::size_t bufferBytes : {1u, 2u, 3u, 7u, 1u << 20}) {
      // first may exceed the number of lines, as with an empty file. NextView then has nothing to
      // give, its result is ignored, and the copy must come out empty.
      for (std::size_t first = 0; first <= 2; ++first) {
        SCOPED_TRACE(::testing::Message()
                     << "copy \"" << c.bytes << "\" buffer " << bufferBytes << " after " << first);
        File file = Open("D:\\TEXT.TXT", Mode::Input, Share::Compatibility);
        dos::TextReader reader(file, bufferBytes);
        std::string expected;
        // A last line without an end gains CR LF in the copy, and nothing from a Ctrl-Z onward is
        // copied, since c.lines stops there.
        for (std::size_t i = first; i < c.lines.size(); ++i) expected += c.lines[i] + "\r\n";
        std::string_view skipped;
        for (std::size_t i = 0; i < first; ++i) reader.NextView(skipped);
        File copy = Open("D:\\COPY.TXT", Mode::Output, Share::Compatibility);
        // A writer of 5 bytes is smaller than most of the texts, so the copy has to pass through
        // it in several writes. Flush must come before Close, because the writer does not write
        // its remainder by itself.
        dos::TextWriter writer(copy, 5);
        reader.CopyRest(writer);
        writer.Flush();
        copy.Close();
        EXPECT_EQ(ReadHostFile(Host("COPY.TXT")), expected);
      }
    }
  }
}

TEST_F(DosTest, SkipPastFindsTheSameLineAsReadingLineByLine) {
  // Files made of pieces that are, or nearly are, the wanted line, with every
  // kind of line end; SkipPast must stop where a line-by-line search stops.
  const std::string wanted = "<< JOHN >>";
  // "<< JOH" followed by "N >>" makes the wanted line out of two pieces, while the trailing space
  // and the leading x make lines that contain it but are not equal to it.
  const std::vector<std::string> pieces = {
      "<< JOHN >>", "<< JOHN >> ", "x<< JOHN >>", "<< JOH", "N >>", "abc",
      "",           "\r\n",        "\r",          "\n",     "\x1A"};
  std::uint32_t seed = 7;
  // The fixed seed gives the same 300 files on each run, so a failing round can be repeated. The
  // sum wraps at 32 bits by design of the unsigned type.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    const std::uint32_t count = next() % 12;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The shift drops the low bits, which repeat in short cycles in a generator of this kind.
      const std::string& piece = pieces[(next() >> 8) % pieces.size()];
      // A Ctrl-Z ends the text, so keeping each one drawn would leave many of the later pieces
      // unread.
      if (piece == "\x1A" && next() % 4 != 0) continue;  // Ctrl-Z now and then
      bytes += piece;
    }
    WriteHostFile(Host("Answer5.Bbs"), bytes);
    // The wanted line is 10 bytes long: a buffer of 9 cannot hold it whole, and one of 11 has a
    // single byte to spare.
    for (const std::size_t bufferBytes : {1u, 3u, 9u, 11u, 16u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " buffer " << bufferBytes);
      // Each view is copied into a string before the next NextView, so the list does not depend on
      // how long a view stays valid.
      auto rest = [](dos::TextReader& reader) {
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.NextView(line)) lines.emplace_back(line);
        return lines;
      };
      File expectedFile = Open("D:\\ANSWER5.BBS", Mode::Input, Share::DenyNone);
      dos::TextReader byLine(expectedFile, bufferBytes);
      // The plain search is the reference: it stops just after the first line equal to wanted, or
      // at the end of the text.
      bool expectedFound = false;
      std::string_view line;
      while (!expectedFound && byLine.NextView(line)) expectedFound = line == wanted;
      File file = Open("D:\\ANSWER5.BBS", Mode::Input, Share::DenyNone);
      dos::TextReader reader(file, bufferBytes);
      // The result is compared before the remaining lines, because rest() moves both readers to
      // the end. Equal remainders show that SkipPast stopped at the same place.
      ASSERT_EQ(reader.SkipPast(wanted), expectedFound) << bytes;
      ASSERT_EQ(rest(reader), rest(byLine)) << bytes;
    }
  }
}

TEST_F(DosTest, TextReaderNextReadsEveryLine) {
  WriteHostFile(Host("Text.Txt"), "a\r\nb\nc");
  File file = Open("D:\\TEXT.TXT", Mode::Input, Share::Compatibility);
  dos::TextReader reader(file);
  std::vector<std::string> lines;
  for (std::string line; reader.Next(line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

// The length that the open saw only sizes the first read: lines that
// another writer appended after the open, and lines that were cut away, are
// read as the file holds them when it is read, in a buffer sized anew once
// the first one comes back full.
TEST_F(DosTest, TextReaderReadsWhatTheFileHoldsWhenItIsRead) {
  std::string appended;
  // These lines come to 53,890 bytes, which is less than the 64 KB buffer given to the reader
  // below.
  for (int i = 0; i < 5000; ++i) appended += "line " + std::to_string(i) + "\r\n";
  for (const char* start : {"", "first\r\n"}) {
    SCOPED_TRACE(std::string("at the open: ") + start);
    WriteHostFile(Host("Grown.Txt"), start);
    File file = Open("D:\\GROWN.TXT", Mode::Input, Share::DenyNone);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the reader is made, yet after the open took its length.
    std::ofstream(Host("Grown.Txt"), std::ios::binary | std::ios::app) << appended;
    dos::TextReader reader(file, 64 * 1024);
    std::string all;
    for (std::string line; reader.Next(line);) all += line + "\r\n";
    EXPECT_EQ(all, start + appended);
  }
  WriteHostFile(Host("Cut.Txt"), appended);
  File file = Open("D:\\CUT.TXT", Mode::Input, Share::DenyNone);
  fs::resize_file(Host("Cut.Txt"), 7);
  dos::TextReader reader(file);
  std::vector<std::string> lines;
  for (std::string line; reader.Next(line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"line 0"}));
}

TEST_F(DosTest, AppendStartsAtTheFirstCtrlZOfTheLast128Bytes) {
  const auto withCtrlZ = [](std::size_t length, std::vector<std::size_t> at) {
    std::string bytes(length, 'x');
    for (const std::size_t i : at) bytes[i] = '\x1A';
    return bytes;
  };
  // With 200 bytes the last 128 begin at offset 72: a Ctrl-Z at 71 is ignored, so the file stays
  // whole, while one at 72 is taken before the one at 150.
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::uint64_t appendOffset;
  } cases[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"no Ctrl-Z", "plain\r\n", 7},
      {"ends in Ctrl-Z", "abc\r\n\x1A", 5},
      {"first of two",
       "abc\x1A"
       "def\x1A",
       3},
      {"Ctrl-Z at the start of 128 bytes", withCtrlZ(128, {0}), 0},
      {"Ctrl-Z before the last 128 bytes", withCtrlZ(200, {71}), 200},
      {"first byte of the last 128", withCtrlZ(200, {71, 72, 150}), 72},
      {"only the later one counts", withCtrlZ(200, {10, 150}), 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file left by the case before must go, or "missing" would open an existing file.
    fs::remove(Host("Quorvane.Log"));
    if (c.before) WriteHostFile(Host("Quorvane.Log"), *c.before);
    File log = Open("D:\\Quorvane.Log", Mode::Append, Share::Compatibility);
    EXPECT_EQ(log.AppendOffset(), c.appendOffset);
    EXPECT_EQ(log.Length(), c.appendOffset);  // cut at the open
    dos::TextWriter writer(log);
    EXPECT_EQ(writer.offset(), c.appendOffset);
    writer.WriteLine("new");
    writer.Flush();
    log.Close();
    const std::string kept = c.before ? c.before->substr(0, c.appendOffset) : "";
    EXPECT_EQ(ReadHostFile(Host("Quorvane.Log")), kept + "new\r\n");
  }
}

TEST_F(DosTest, TextWriterFlushesOnlyWhenAskedOrFull) {
  WriteHostFile(Host("Out.Txt"), "old contents");
  {
    // Opening for Output empties the file, and the writer is destroyed with its line still
    // buffered. The empty file afterwards shows that the destructor writes nothing.
    File file = Open("D:\\OUT.TXT", Mode::Output, Share::DenyNone);
    dos::TextWriter writer(file);
    writer.WriteLine("never flushed");
  }
  EXPECT_EQ(ReadHostFile(Host("Out.Txt")), "");

  File file = Open("D:\\OUT.TXT", Mode::Output, Share::DenyNone);
  // Each line takes 4 bytes with its CR LF, so the second one fills the 8 bytes exactly and is
  // written at once, not at the next write.
  dos::TextWriter writer(file, 8);
  writer.WriteLine("ab");
  EXPECT_EQ(ReadHostFile(Host("Out.Txt")), "");
  writer.WriteLine("cd");  // 8 bytes buffered: full
  EXPECT_EQ(ReadHostFile(Host("Out.Txt")), "ab\r\ncd\r\n");
  writer.WriteRaw("e\x1A");
  // offset() counts buffered bytes too: 8 already written and 2 waiting. WriteRaw adds no line
  // end.
  EXPECT_EQ(writer.offset(), 10u);
  writer.Flush();
  EXPECT_EQ(ReadHostFile(Host("Out.Txt")), "ab\r\ncd\r\ne\x1A");
}

}  // namespace
}  // namespace gttest
