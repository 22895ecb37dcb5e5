// The screen model, code page 437, the charsets and the snapshot text
// (terminal_output_test.cpp: the terminal output and the process's output).
#include "platform/console/console.h"
#include "platform/process/printable.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/console/console_test.h"

namespace console {
namespace {

TEST(ScreenModel, PrintWritesAtTheCursorAndEndsTheLine) {
  Screen s;
  ASSERT_TRUE(s.Locate(3, 5));
  s.Print("abc");
  EXPECT_EQ(Trimmed(s, 3), Blank(4) + "abc");
  EXPECT_EQ(s.row(), 4);
  EXPECT_EQ(s.column(), 1);
  s.Print("de", false);
  s.Print("f", false);
  EXPECT_EQ(Trimmed(s, 4), "def");
  EXPECT_EQ(s.column(), 4);
}

TEST(ScreenModel, TextPastColumn80GoesOnAtTheNextRow) {
  Screen s;
  ASSERT_TRUE(s.Locate(1, 79));
  s.Print("xyz", false);
  EXPECT_EQ(s.At(1, 79).ch, 'x');
  EXPECT_EQ(s.At(1, 80).ch, 'y');
  EXPECT_EQ(s.At(2, 1).ch, 'z');
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.column(), 2);
}

TEST(ScreenModel, ALineOfExactly80CharactersMovesDownOneRow) {
  Screen s;
  s.Print(std::string(80, 'a'));
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.column(), 1);
  s.Print("b");
  EXPECT_EQ(Trimmed(s, 2), "b");

  // Without a line end the next glyph goes to the next row.
  s.Print(std::string(80, 'c'), false);
  EXPECT_EQ(s.row(), 3);
  EXPECT_EQ(s.column(), 80);
  s.Print("d", false);
  EXPECT_EQ(Trimmed(s, 4), "d");
}

TEST(ScreenModel, MovingBelowRow25ScrollsUp) {
  Screen s;
  s.Print("top");
  s.Print("second");
  ASSERT_TRUE(s.Locate(25, 1));
  s.SetColor(14);
  s.Print("bottom");
  EXPECT_EQ(Trimmed(s, 1), "second");
  EXPECT_EQ(Trimmed(s, 24), "bottom");
  EXPECT_EQ(s.At(24, 1).color, 14);
  EXPECT_EQ(s.RowText(25), Blank(80));
  EXPECT_EQ(s.row(), 25);
  EXPECT_EQ(s.column(), 1);

  // A full last row and its line end scroll once.
  s.Print(std::string(80, 'z'));
  EXPECT_EQ(Trimmed(s, 23), "bottom");
  EXPECT_EQ(s.RowText(24), std::string(80, 'z'));
  EXPECT_EQ(s.RowText(25), Blank(80));
}

TEST(ScreenModel, LocateOutsideTheScreenChangesNothing) {
  const std::vector<std::pair<int, int>> outside = {{0, 1}, {26, 1}, {1, 0}, {1, 81}, {-1, -1}};
  Screen s;
  ASSERT_TRUE(s.Locate(7, 9));
  for (const auto& [row, column] : outside) {
    EXPECT_FALSE(s.Locate(row, column)) << row << "," << column;
    EXPECT_EQ(s.row(), 7);
    EXPECT_EQ(s.column(), 9);
  }
  EXPECT_TRUE(s.Locate(25, 80));
}

TEST(ScreenModel, EveryCellKeepsItsColourAndEveryByteIsAGlyph) {
  Screen s;
  s.SetColor(9);
  s.Print("a", false);
  s.SetColor(12);
  s.Print(std::string("\x1b\n\r\a\0\x7f", 6), false);
  EXPECT_EQ(s.At(1, 1).color, 9);
  EXPECT_EQ(s.At(1, 2).color, 12);
  EXPECT_EQ(s.RowText(1).substr(0, 7), std::string("a\x1b\n\r\a\0\x7f", 7));
  EXPECT_EQ(s.row(), 1);
  EXPECT_EQ(s.column(), 8);
  s.SetColor(31);  // the blinking form of 15
  EXPECT_EQ(s.color(), 15);
}

TEST(Cp437, ControlBytesAndTheUpperHalfHaveTheirPcGlyphs) {
  EXPECT_EQ(Cp437ToUtf8('\0'), " ");
  EXPECT_EQ(Cp437ToUtf8(0x01), "\u263A");
  EXPECT_EQ(Cp437ToUtf8(0x07), "\u2022");
  EXPECT_EQ(Cp437ToUtf8(0x0A), "\u25D9");
  EXPECT_EQ(Cp437ToUtf8(0x1B), "\u2190");
  EXPECT_EQ(Cp437ToUtf8(0x7F), "\u2302");
  EXPECT_EQ(Cp437ToUtf8(std::string("\xDA\xC4\xBF\xB3\xC0\xD9\xFF", 7)),
            "\u250C\u2500\u2510\u2502\u2514\u2518\u00A0");
  for (int b = 0x20; b < 0x7F; ++b) {
    EXPECT_EQ(Cp437ToUtf8(static_cast<unsigned char>(b)), std::string(1, static_cast<char>(b)));
  }
}

// The C library's own IBM437 table is an independent check of 0x80 to 0xFF.
TEST(Cp437, UpperHalfAgreesWithTheCLibrary) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter";
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in = static_cast<char>(b);
    char out[8] = {};
    char* inPtr = &in;
    char* outPtr = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
    EXPECT_EQ(Cp437ToUtf8(static_cast<unsigned char>(b)), std::string(out, sizeof out - outLeft))
        << std::hex << b;
  }
  iconv_close(cd);
}

TEST(Translate, OutsideUtf8NoTextByteIsAControlCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const Charset charset : {Charset::Cp437, Charset::LineDrawing, Charset::Ascii}) {
    const std::string out = Translate(all, charset);
    ASSERT_EQ(out.size(), 256u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7F) << i;
      // Outside code page 437 itself, ASCII only; in it, no byte that a
      // terminal reads as a C1 control (0x9B is CSI).
      if (charset != Charset::Cp437) {
        EXPECT_LT(c, 0x80) << i;
      } else {
        EXPECT_TRUE(c < 0x80 || c >= 0xA0) << i;
      }
    }
    EXPECT_EQ(out[0], ' ');
    EXPECT_EQ(out[0x1B], '?');
    EXPECT_EQ(out.substr(0x20, 0x5F), all.substr(0x20, 0x5F));
  }
  // Code page 437's letters 0x80 to 0x9F as '?', the rest of the upper half
  // as it is.
  EXPECT_EQ(Translate(all, Charset::Cp437).substr(0x80), std::string(32, '?') + all.substr(0xA0));
}

// A line for standard error (Screen::ErrorLine writes it through
// process::Printable): whatever a terminal may take as a control is shown as
// text, whatever the charset the terminal reads.
TEST(Translate, ErrorLineLeavesNoControlForTheTerminal) {
  struct Case {
    std::string line;
    std::string safe;
  };
  const std::vector<Case> cases = {
      {"D:\\GT\x1b[2J\x07 /srv/M\xC3\xBCller", "D:\\GT\\x1B[2J\\x07 /srv/M\xC3\xBCller"},
      // C1 as a code point, a bidi override, a byte that is not UTF-8, a
      // truncated character at the end.
      {"a\xC2\x9B"
       "2Jb\xE2\x80\xAE"
       "c\x9B"
       "d\xE2\x82",
       "a\\u009B2Jb\\u202Ec\\x9Bd\\xE2\\x82"},
      // An overlong form of ESC and a surrogate.
      {"\xC0\x9B\xED\xA0\x80", "\\xC0\\x9B\\xED\\xA0\\x80"},
      // The bytes 0x80 to 0x9F are C1 controls.
      {"\x9B"
       "2JN SMITH \x90\xE9\x7F",
       "\\x9B2JN SMITH \\x90\\xE9\\x7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(process::Printable(c.line), c.safe) << c.line;
}

// Without UTF-8 or code page 437, the frame and the other box-drawing glyphs
// keep their shape in ASCII; every other glyph is a '?' that reads as none.
TEST(Translate, AsciiStandInsKeepTheFramesShape) {
  const std::string frame = "\xDA\xC4\xC2\xBF\xB3\xC0\xC1\xD9\xC3\xC5\xB4\xCD\xBA\xC9";
  EXPECT_EQ(Translate(frame, Charset::Ascii), "+-++|++++++=|+");
  EXPECT_EQ(Translate("JOS\x90 \xB1\xDB\xFF\x82\x01", Charset::LineDrawing), "JOS? ## ??");
  EXPECT_EQ(Translate("\x9B"
                      "2JN \x90\xB3\xE9",
                      Charset::Cp437),
            "?2JN ?\xB3\xE9");
}

// GT_CHARSET overrides the locale; an unknown value leaves the locale's.
TEST(Translate, GtCharsetChoosesOverTheLocale) {
  struct Case {
    const char* setting;
    Charset locale;
    Charset chosen;
  };
  const std::vector<Case> cases = {
      {nullptr, Charset::LineDrawing, Charset::LineDrawing},
      {"utf-8", Charset::LineDrawing, Charset::Utf8},
      {"UTF8", Charset::LineDrawing, Charset::Utf8},
      {"cp437", Charset::Utf8, Charset::Cp437},
      {"ASCII", Charset::Utf8, Charset::Ascii},
      {"latin1", Charset::Utf8, Charset::Utf8},
      {"", Charset::Cp437, Charset::Cp437},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseCharset(c.setting, c.locale), c.chosen)
        << (c.setting == nullptr ? "unset" : c.setting);
  }
}

TEST(SnapshotText, TwentyFiveLinesWithoutTrailingBlanks) {
  Screen s;
  ASSERT_TRUE(s.Locate(3, 1));
  s.Print("\xDA\xC4\xBF  ");
  ASSERT_TRUE(s.Locate(4, 2));
  s.Print("\xB3\x1b[2J\x01");
  ASSERT_TRUE(s.Locate(25, 80));
  s.Print("\x7f", false);

  std::string expected = "\n\n\u250C\u2500\u2510\n \u2502\u2190[2J\u263A\n";
  for (int r = 5; r <= 24; ++r) expected += "\n";
  expected += Blank(79) + "\u2302\n";
  EXPECT_EQ(Snapshot(s, Charset::Utf8), expected);

  std::string raw = "\n\n\xDA\xC4\xBF\n \xB3?[2J?\n";
  for (int r = 5; r <= 24; ++r) raw += "\n";
  raw += Blank(79) + "?\n";
  EXPECT_EQ(Snapshot(s, Charset::Cp437), raw);
}

TEST(SnapshotText, IsWrittenOnceAtTheEnd) {
  std::string sink;
  {
    Screen s(
        std::make_unique<SnapshotOutput>(Charset::Utf8, [&](std::string_view b) { sink += b; }));
    s.Print("hello");
    s.Beep();
    EXPECT_EQ(sink, "");
    s.Finish();
    s.Finish();
  }
  // Up to the last row that is not blank: no trailing blank rows.
  EXPECT_EQ(sink, "hello\n");
}

// A line for standard error, when that is the terminal that gets the
// snapshot, comes after the snapshot, made safe; the screen never holds it.
TEST(SnapshotText, HeldErrorLinesComeAfterTheSnapshot) {
  std::string out;
  auto snapshot =
      std::make_unique<SnapshotOutput>(Charset::Utf8, [&out](std::string_view b) { out += b; });
  snapshot->HoldErrorLines([&out](std::string_view b) { out += "[stderr]" + std::string(b); });
  {
    Screen s(std::move(snapshot));
    s.Print("hello");
    s.ErrorLine("quorvane: D:\\GT\x1b[2J: no such directory");
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.RowText(2), Blank(80));
  }
  EXPECT_EQ(out, "hello\n[stderr]quorvane: D:\\GT\\x1B[2J: no such directory\n");
}

}  // namespace
}  // namespace console
