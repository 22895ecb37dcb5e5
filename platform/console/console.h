// The PC text screen: 25 rows of 80 columns, rows and columns counted from 1,
// a character (code page 437) and a foreground colour (0 to 15) in every cell,
// a cursor and a current colour. Every write goes to the model and to an
// output; the output either follows the writes on a terminal, or prints the
// final screen as plain text when the program ends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace console {

inline constexpr int Rows = 25;
inline constexpr int Columns = 80;

struct Cell {
  unsigned char ch = ' ';
  std::uint8_t color = 7;
};

// Receives what the screen model does, as it happens.
class Output {
 public:
  virtual ~Output() = default;
  virtual void MoveCursor(int row, int column) = 0;
  virtual void SetColor(int color) = 0;
  // Bytes written at the cursor on one row (no control meaning: every byte is
  // its code page 437 glyph).
  virtual void Glyphs(std::string_view bytes) = 0;
  // The screen scrolled up by one row.
  virtual void Scroll() = 0;
  virtual void Bell() = 0;
  // The program ends; screen is the final screen.
  virtual void Finish(const class Screen& screen) = 0;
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
  void SetColor(int color);
  int color() const { return color_; }
  int row() const { return row_; }
  int column() const { return column_; }

  // Writes text at the cursor; every byte is a glyph. Text that passes column
  // 80 goes on at column 1 of the next row. With newline the cursor then moves
  // to column 1 of the next row. Moving below row 25 scrolls the screen up.
  void Print(std::string_view text, bool newline = true);
  void Beep();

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
  bool finished_ = false;
  std::unique_ptr<Output> output_;
};

// Code page 437 byte to its Unicode glyph, as UTF-8 (control bytes too: 0x01 is
// a smiling face, 0x1B a left arrow, ...).
std::string_view Cp437ToUtf8(unsigned char byte);
// A whole string, byte by byte.
std::string Cp437ToUtf8(std::string_view bytes);

// The output for this process: a terminal output driven by terminfo when
// standard output is a terminal that can place the cursor, otherwise the
// snapshot that prints the final screen as 25 lines at the end.
std::unique_ptr<Output> ProcessOutput();
// The final screen as 25 text lines, trailing blanks removed, each ended by LF;
// utf8 translates code page 437.
std::string Snapshot(const Screen& screen, bool utf8);

}  // namespace console
