// The PC text screen: 25 rows of 80 columns, rows and columns counted from 1,
// a character (code page 437) and a foreground colour (0 to 15) in every cell,
// a cursor and a current colour. Every write goes to the model and to an
// output; the output either follows the writes on a terminal, or prints the
// final screen as plain text when the program ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console/sequences.h"

namespace console {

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
  // The program is about to wait: the output catches up with what happened
  // to its terminal meanwhile (a stop and continue, a size change).
  virtual void Poll() {}
  // One line for standard error (without its line end), made safe for a
  // terminal by process::Printable (every control shown as text). This output writes it at once;
  // one on the terminal that the screen is drawn on holds it until the terminal is put back.
  virtual void ErrorLine(std::string_view line);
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
  // Called where the program waits: a stop and continue or a size change of
  // the terminal is acted on here (the screen drawn again), not only at the
  // next write.
  void Poll();
  // Writes one line on standard error so that it never lands inside the
  // screen: on the terminal that shows the screen it comes after the
  // terminal is put back, below the screen; elsewhere at once.
  void ErrorLine(std::string_view line);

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
// Cp437 gives the upper half as it is, but the letters 0x80 to 0x9F (Ç ü é
// ... ¥ ₧ ƒ) as '?': a terminal that reads 8-bit controls would take them as
// C1 controls (0x9B is CSI). LineDrawing and Ascii give ASCII only:
// box-drawing glyphs as '+', '-', '=', '|', shades and blocks as '#', 0xFF as a
// blank, every other glyph as '?'.
std::string Translate(std::string_view bytes, Charset charset);

// Where an output's bytes go.
using Sink = std::function<void(std::string_view)>;
// Writes everything to a file descriptor (retrying short writes).
Sink FdSink(int fd);

// Follows the screen on a terminal with its control sequences: the cursor
// placement, the colour (the foreground on the PC's black background; on an
// 8-colour terminal bold plus the base colour for 8 to 15), scrolling and the
// bell. Every row from row 1 to the last one written is drawn whole, all 80
// cells on black, so the screen reads the same on any terminal theme.
// Nothing is cleared. At the end the cursor goes to the line after the
// screen's last used row and the attributes are reset (sgr0).
//
// The screen is placed without asking the terminal anything. On most
// terminals the placement is relative: Start makes room below the cursor
// (line feeds), moves back up and saves the cursor there (sc); every
// placement restores it (rc) and moves down and right from it. A terminal
// without those capabilities gets absolute placements (cup) on the rows from
// top on. A terminal of 24 rows shows rows 1 to 24; once row 25 is reached,
// the terminal scrolls by one row and shows rows 2 to 25 (the banner on row 1
// goes into its history).
class TerminalOutput : public Output {
 public:
  // terminalName is the terminfo entry (as TERM names it); when there is no
  // such entry, or no name, plain ANSI sequences are used. terminalRows is the
  // terminal's height (0: as terminfo says, 25 when it says nothing). top 0
  // chooses the placement: relative when the terminal can, otherwise absolute
  // on its bottom rows (Start makes the room); top 1 or more places row 1 on
  // that terminal row, absolutely, without Start. Returns nullptr when the
  // entry exists but cannot place the cursor (TERM=dumb).
  static std::unique_ptr<TerminalOutput> Open(const std::string& terminalName, Charset charset,
                                              int terminalRows, int top, Sink sink);

  void MoveCursor(int row, int column) override;
  void SetColor(int color) override;
  void Glyphs(std::string_view bytes) override;
  void Scroll(const Screen& screen) override;
  void Bell() override;
  void Flush() override;
  void Finish(const Screen& screen) override;

  // Makes room for the screen below the terminal's cursor (its earlier text
  // is never painted over) and draws there what the screen holds so far, on
  // a terminal that now has terminalRows rows (0: as before). False, with
  // nothing written, when that cannot be done (an absolute placement whose
  // rows moved).
  bool Start(int terminalRows = 0);
  // The terminal now has terminalRows rows (and room for 80 columns): the
  // screen is placed again where it stands, from the line the terminal's
  // cursor is on, and drawn again whole. False when that cannot be done (an
  // absolute placement whose rows moved): nothing is written then.
  bool Resized(int terminalRows);
  // Puts the terminal back as the end does (the cursor below the screen,
  // sgr0), and stops drawing; the screen goes on being followed.
  void Leave();
  // Stops drawing where the screen stands: the attributes reset, the cursor
  // on the line after the screen's last used row, on a terminal now columns
  // wide (0: as before; narrower than 80, each row may have become several
  // lines).
  void Abandon(int columns = 0);
  // Stops drawing at once, without writing anything (the terminal is no
  // longer this process's to write on).
  void Hold();
  // Whether the writes are drawn (after Leave or Abandon: no, until Start).
  bool live() const { return live_; }
  // Text held back is dropped (the screen is drawn again instead).
  void Discard() { pending_.clear(); }

  // The screen's last row that holds a glyph other than a blank, as far as
  // the writes tell (0: none yet); Finish reads it from the final screen.
  int lastUsedRow() const { return lastUsedRow_; }
  // What puts the terminal back when the screen's last used row is
  // lastUsedRow (0 to 25): the cursor on the next line, column 1, the
  // line-drawing set off and the attributes reset.
  std::string LeaveSequence(int lastUsedRow) const;
  // What a signal handler writes to put the terminal back now; empty while
  // nothing is drawn. Safe to call from a handler (no allocation).
  std::string_view LeaveNow() const;

  using Sequences = console::Sequences;
  TerminalOutput(Sequences sequences, Charset charset, int terminalRows, int top, Sink sink);

 private:
  // The terminal's rows that show the screen: 24 or 25.
  int ViewRows() const { return terminalRows_ == 24 ? 24 : Rows; }
  // The line of a screen row counted from the first shown one; outside 0 to
  // ViewRows() - 1 the row is not shown.
  int Line(int row) const { return row - 1 - viewOffset_; }
  bool Shown(int row) const { return Line(row) >= 0 && Line(row) < ViewRows(); }
  // Whether the screen's last shown row is the terminal's last row, so that
  // a line feed there scrolls the screen and nothing else.
  bool AtBottom() const;
  // Where the cursor goes for a line counted from the first shown row.
  std::string Placement(int line, int column) const;
  std::string LeaveFor(int viewRows, int viewOffset, int lastUsedRow) const;
  void UpdateLeave();
  void Place();
  // A 24-row terminal scrolls by one row so that row 25 is shown.
  void ShowRow25();
  // Draws rows from to to whole, from the screen as the writes made it.
  void DrawRows(int from, int to);
  void Append(unsigned char byte);
  // Switches the line-drawing set off when it is on.
  void LeaveLineDrawing();
  // The cursor was restored: its attributes are those it was saved with.
  void Restored();
  Sequences seq_;
  Charset charset_;
  Sink sink_;
  std::string pending_;
  int terminalRows_;
  int top_;  // absolute placement: the terminal row of the screen's row 1
  bool bottomAligned_ = false;
  int row_ = 1;  // where the next glyph goes
  int column_ = 1;
  int color_ = 7;
  int shownRow_ = 0;  // where the terminal's cursor is; 0 when not known
  int shownColumn_ = 0;
  int shownColor_ = -1;  // -1 when not known
  int cursorRow_ = 1;    // the screen row of the terminal's cursor's line
  int viewOffset_ = 0;   // 1 when a 24-row terminal shows rows 2 to 25
  int paintedRows_ = 0;  // rows 1 to this one are drawn whole
  bool acsShown_ = false;
  bool acsEnabled_ = false;
  bool live_ = true;
  int lastUsedRow_ = 0;
  std::array<Cell, Rows * Columns> cells_{};  // the screen as the writes made it
  // Every leave sequence a handler may need: by view rows, offset and last
  // used row; leaveKey_ picks the one in force (-1: none).
  std::array<std::string, 2 * 2 * (Rows + 1)> leaves_{};
  std::atomic<int> leaveKey_{-1};
};

// Prints the final screen as Snapshot text at the end; nothing before. With
// holdErrorLines, lines for standard error wait until after the snapshot
// (standard error is the terminal that gets it).
class SnapshotOutput : public Output {
 public:
  SnapshotOutput(Charset charset, Sink sink) : charset_(charset), sink_(std::move(sink)) {}
  void MoveCursor(int, int) override {}
  void SetColor(int) override {}
  void Glyphs(std::string_view) override {}
  void Scroll(const Screen&) override {}
  void Bell() override {}
  void ErrorLine(std::string_view line) override;
  void Finish(const Screen& screen) override;
  void HoldErrorLines(Sink errorSink) { errorSink_ = std::move(errorSink); }

 private:
  Charset charset_;
  Sink sink_;
  Sink errorSink_;
  std::string errorLines_;
};

// The output for this process, with the charset of ProcessCharset: on a
// terminal of at least 80x24 that can place the cursor and whose foreground
// this process is in, a terminal output below the terminal's earlier text
// (room for the screen is made first, nothing is asked) that keeps what is
// typed from being echoed while it lives and puts the terminal back at the
// end, also when a signal ends the program. A stop (Ctrl-Z) puts the
// terminal back first; on continue in the foreground the screen is drawn
// again whole below what the shell wrote meanwhile; after a size change it
// is drawn again where it stands. A terminal that becomes smaller than 80x24
// is no longer drawn on and gets the snapshot at the end. Otherwise (not a
// terminal, too small, TERM=dumb, or a run in the background) the snapshot
// that prints the final screen at the end; a run in the background never
// changes the terminal's modes and is never stopped by its writes. Lines for
// standard error, when that is the same terminal, come after the screen.
std::unique_ptr<Output> ProcessOutput();
// The final screen as text lines up to its last row that is not blank, each
// with its trailing blanks removed and ended by LF, translated by charset.
std::string Snapshot(const Screen& screen, Charset charset);

}  // namespace console
