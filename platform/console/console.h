// The PC text screen: 25 rows of 80 columns, rows and columns counted from 1,
// a character (code page 437) and a foreground colour (0 to 15) in every cell,
// a cursor and a current colour. Every write goes to the model and to an
// output; the output either follows the writes on a terminal, or prints the
// final screen as plain text when the program ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

inline constexpr int Rows = 25;
inline constexpr int Columns = 80;

struct Cell {
  unsigned char ch = ' ';
  std::uint8_t color = 7;
};

class Screen;

// Receives what the screen model does, as it happens.
class Output {
 public:
  virtual ~Output() = default;
  virtual void MoveCursor(int row, int column) = 0;
  virtual void SetColor(int color) = 0;
  // Bytes written at the cursor on one row (no control meaning: every byte is
  // its code page 437 glyph). They never pass column 80.
  virtual void Glyphs(std::string_view bytes) = 0;
  // The screen scrolled up by one row; screen is the screen after the scroll.
  virtual void Scroll(const Screen& screen) = 0;
  virtual void Bell() = 0;
  // The end of one operation of the screen: what is held back goes out now.
  virtual void Flush() {}
  // The program ends; screen is the final screen.
  virtual void Finish(const Screen& screen) = 0;
};

class Screen {
 public:
  explicit Screen(std::unique_ptr<Output> output = nullptr);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Places the cursor. Returns false (and changes nothing) when the position
  // lies outside the screen.
  bool Locate(int row, int column);
  // Colours 16 to 31 are the blinking forms of 0 to 15; they show without
  // blinking.
  void SetColor(int color);
  int color() const { return color_; }
  int row() const { return row_; }
  // After a glyph in column 80 the cursor stays on column 80 until the next
  // glyph or line end moves it on, so a line of exactly 80 characters and its
  // line end move the cursor down one row, not two.
  int column() const { return column_; }

  // Writes text at the cursor; every byte is a glyph. Text that passes column
  // 80 goes on at column 1 of the next row. With newline the cursor then moves
  // to column 1 of the next row. Moving below row 25 scrolls the screen up.
  void Print(std::string_view text, bool newline = true);
  void Beep();
  // How often the bell has rung.
  int beeps() const { return beeps_; }
  // follower sees the whole screen at the end of each operation (a screen
  // image for a DOS program that shows it, see image.h).
  void Follow(std::function<void(const Screen&)> follower) { follower_ = std::move(follower); }

  const Cell& At(int row, int column) const { return cells_[Index(row, column)]; }
  // The text of one row (80 bytes, code page 437).
  std::string RowText(int row) const;
  // Calls the output's Finish once; also done by the destructor.
  void Finish();

 private:
  static std::size_t Index(int row, int column) {
    return static_cast<std::size_t>((row - 1) * Columns + (column - 1));
  }
  void NewLine();
  std::array<Cell, Rows * Columns> cells_{};
  int row_ = 1;
  int column_ = 1;
  int color_ = 7;
  bool wrapPending_ = false;
  bool finished_ = false;
  int beeps_ = 0;
  std::unique_ptr<Output> output_;
  std::function<void(const Screen&)> follower_;
};

// Code page 437 byte to its Unicode glyph, as UTF-8 (control bytes too: 0x01 is
// a smiling face, 0x1B a left arrow, ...; 0x00 is a blank).
std::string_view Cp437ToUtf8(unsigned char byte);
// A whole string, byte by byte.
std::string Cp437ToUtf8(std::string_view bytes);

// How glyphs are written out.
enum class Charset {
  Utf8,         // translated from code page 437
  Cp437,        // the output shows code page 437 itself: bytes 0x80 to 0xFF go raw
  LineDrawing,  // ASCII; on a terminal the frame through its line-drawing set
  Ascii,        // ASCII only; the frame as + - | stand-ins
};
// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), read
// without changing the locale of the process: Utf8, Cp437 (an IBM437 locale)
// or LineDrawing.
Charset LocaleCharset();
// The choice of a GT_CHARSET value ("utf-8", "cp437" or "ascii", in any
// letter case; "utf8" too) over the locale's; any other value, or none, leaves
// the locale's.
Charset ChooseCharset(const char* setting, Charset locale);
// The charset of this process: GT_CHARSET over the locale.
Charset ProcessCharset();
// Text bytes as the charset shows them, without a terminal's line-drawing
// set. Outside Utf8, control bytes (0x01 to 0x1F, 0x7F) become '?' and 0x00 a
// blank: no byte of the text ever reaches the output as a control character.
// LineDrawing and Ascii give ASCII only: box-drawing glyphs as '+', '-', '=',
// '|', shades and blocks as '#', 0xFF as a blank, every other glyph as '?'.
std::string Translate(std::string_view bytes, Charset charset);

// Where an output's bytes go.
using Sink = std::function<void(std::string_view)>;
// Writes everything to a file descriptor (retrying short writes).
Sink FdSink(int fd);

// Follows the screen on a terminal with its control sequences: the cursor
// placement, the foreground colour (on an 8-colour terminal bold plus the base
// colour for 8 to 15), scrolling and the bell. The screen's 25 rows are the
// terminal's rows top to top + 24; nothing is cleared. At the end the cursor
// goes to the line after the screen's last used row and the attributes are
// reset (sgr0).
class TerminalOutput : public Output {
 public:
  // terminalName is the terminfo entry (as TERM names it); when there is no
  // such entry, or no name, plain ANSI sequences are used. terminalRows is the
  // terminal's height (0: as terminfo says); top is the terminal row of the
  // screen's row 1. Returns nullptr when the entry exists but cannot place the
  // cursor (TERM=dumb).
  static std::unique_ptr<TerminalOutput> Open(const std::string& terminalName, Charset charset,
                                              int terminalRows, int top, Sink sink);

  void MoveCursor(int row, int column) override;
  void SetColor(int color) override;
  void Glyphs(std::string_view bytes) override;
  void Scroll(const Screen& screen) override;
  void Bell() override;
  void Flush() override;
  void Finish(const Screen& screen) override;

  // The screen's last row that holds a glyph other than a blank, as far as
  // the writes tell (0: none yet); Finish reads it from the final screen.
  int lastUsedRow() const { return lastUsedRow_; }
  // What puts the terminal back when the screen's last used row is
  // lastUsedRow (0 to 25): the cursor on the next line, column 1, the
  // line-drawing set off and the attributes reset.
  std::string LeaveSequence(int lastUsedRow) const;

  struct Sequences {
    std::vector<std::string> cursor;    // Rows * Columns placements
    std::array<std::string, 16> color;  // a whole change to PC colour n
    std::string scroll;                 // from anywhere: row 25 up by one
    bool redrawOnScroll = false;        // the terminal cannot scroll the screen's rows
    std::string reset;                  // sgr0: every attribute off
    std::string lineFeed = "\n";        // from row 25: the line below it
    // The line-drawing set: enable once (enacs), on (smacs), off (rmacs), and
    // the character that shows each code page 437 glyph in it (0: none).
    std::string acsEnable;
    std::string acsOn;
    std::string acsOff;
    std::array<char, 256> acs{};
  };
  TerminalOutput(Sequences sequences, Charset charset, Sink sink);

 private:
  void Place();
  void Redraw(const Screen& screen);
  void Append(unsigned char byte);
  // Switches the line-drawing set off when it is on.
  void LeaveLineDrawing();
  Sequences seq_;
  Charset charset_;
  Sink sink_;
  std::string pending_;
  int row_ = 1;  // where the next glyph goes
  int column_ = 1;
  int color_ = 7;
  int shownRow_ = 0;  // where the terminal's cursor is; 0 when not known
  int shownColumn_ = 0;
  int shownColor_ = -1;  // -1 when not known
  bool acsShown_ = false;
  bool acsEnabled_ = false;
  int lastUsedRow_ = 0;
};

// Prints the final screen as Snapshot text at the end; nothing before.
class SnapshotOutput : public Output {
 public:
  SnapshotOutput(Charset charset, Sink sink) : charset_(charset), sink_(std::move(sink)) {}
  void MoveCursor(int, int) override {}
  void SetColor(int) override {}
  void Glyphs(std::string_view) override {}
  void Scroll(const Screen&) override {}
  void Bell() override {}
  void Finish(const Screen& screen) override;

 private:
  Charset charset_;
  Sink sink_;
};

// The output for this process, with the charset of ProcessCharset: on a
// terminal of at least 80x25 that can place the cursor, a terminal output
// below the terminal's earlier text (room for the 25 rows is made first) that
// keeps what is typed from being echoed while it lives and puts the terminal
// back at the end, also when a signal ends the program; otherwise the
// snapshot that prints the final screen at the end.
std::unique_ptr<Output> ProcessOutput();
// The final screen as text lines up to its last row that is not blank, each
// with its trailing blanks removed and ended by LF, translated by charset.
std::string Snapshot(const Screen& screen, Charset charset);

}  // namespace console
