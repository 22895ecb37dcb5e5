#include "platform/console/console.h"

#include "platform/console/terminfo.h"
#include "platform/process/printable.h"
#include "platform/process/signals.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

namespace console {

namespace {

// Code page 437 as Unicode code points; 0x00 is the blank the PC shows.
constexpr std::array<char32_t, 256> Cp437CodePoints = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Every code point above is below U+10000: at most three UTF-8 bytes.
struct Utf8Glyph {
  std::array<char, 3> bytes{};
  std::size_t length = 0;
};

constexpr std::array<Utf8Glyph, 256> MakeUtf8Table() {
  std::array<Utf8Glyph, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const char32_t c = Cp437CodePoints[i];
    Utf8Glyph& g = table[i];
    if (c < 0x80) {
      g.bytes[0] = static_cast<char>(c);
      g.length = 1;
    } else if (c < 0x800) {
      g.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      g.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      g.length = 2;
    } else {
      g.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      g.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      g.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      g.length = 3;
    }
  }
  return table;
}

constexpr std::array<Utf8Glyph, 256> Utf8Glyphs = MakeUtf8Table();

std::string AnsiCursor(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// For a terminal without a terminfo entry: plain ANSI, taken as 8 colours
// with bold for the bright ones, on black.
TerminalOutput::Sequences AnsiSequences(int top) {
  TerminalOutput::Sequences seq;
  for (int r = 1; r <= Rows; ++r) {
    for (int c = 1; c <= Columns; ++c) seq.cursor.push_back(AnsiCursor(top - 1 + r, c));
  }
  seq.relative = true;
  seq.save =
      "\x1b"
      "7";
  seq.restore =
      "\x1b"
      "8";
  for (int n = 1; n < Rows; ++n) {
    seq.up[static_cast<std::size_t>(n)] = "\x1b[" + std::to_string(n) + "A";
    seq.down[static_cast<std::size_t>(n)] = "\x1b[" + std::to_string(n) + "B";
  }
  for (int n = 1; n < Columns; ++n) {
    seq.right[static_cast<std::size_t>(n)] = "\x1b[" + std::to_string(n) + "C";
  }
  for (int n = 0; n < 16; ++n) {
    const std::string base =
        std::to_string(30 + terminfo::PcToAnsi[static_cast<std::size_t>(n & 7)]);
    seq.color[static_cast<std::size_t>(n)] =
        n < 8 ? "\x1b[0;" + base + ";40m" : "\x1b[0;1;" + base + ";40m";
  }
  seq.reset = "\x1b[0m";
  seq.deleteLine = "\x1b[M";
  return seq;
}

// The ASCII stand-in of a code page 437 glyph outside 0x20 to 0x7E.
char StandIn(unsigned char byte) {
  if (byte == 0x00 || byte == 0xFF) return ' ';
  if (byte == 0xC4) return '-';
  if (byte == 0xCD) return '=';
  if (byte == 0xB3 || byte == 0xBA) return '|';
  if (byte >= 0xB4 && byte <= 0xDA) return '+';
  if ((byte >= 0xB0 && byte <= 0xB2) || (byte >= 0xDB && byte <= 0xDF)) return '#';
  return '?';
}

void Append(std::string& out, unsigned char byte, Charset charset) {
  if (charset == Charset::Utf8) {
    const Utf8Glyph& g = Utf8Glyphs[byte];
    out.append(g.bytes.data(), g.length);
  } else if (byte >= 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
  } else if (charset == Charset::Cp437) {
    // The letters 0x80 to 0x9F are C1 controls to a terminal that reads
    // 8-bit controls.
    out += byte == 0x00 ? ' ' : byte < 0xA0 ? '?' : static_cast<char>(byte);
  } else {
    out += StandIn(byte);
  }
}

bool IsBlank(unsigned char byte) {
  return byte == ' ' || byte == 0x00;
}

// The screen's last row that holds a glyph other than a blank; 0 for none.
int LastUsedRow(const Screen& screen) {
  for (int r = Rows; r >= 1; --r) {
    for (int c = 1; c <= Columns; ++c) {
      if (!IsBlank(screen.At(r, c).ch)) return r;
    }
  }
  return 0;
}

}  // namespace

// ---- Screen ----

Screen::Screen(std::unique_ptr<Output> output) : output_(std::move(output)) {}

Screen::~Screen() {
  Finish();
}

bool Screen::Locate(int row, int column) {
  if (row < 1 || row > Rows || column < 1 || column > Columns) return false;
  row_ = row;
  column_ = column;
  wrapPending_ = false;
  if (output_) {
    output_->MoveCursor(row_, column_);
    output_->Flush();
  }
  if (follower_) follower_(*this);
  return true;
}

void Screen::SetColor(int color) {
  color_ = color & 0x0F;
  if (output_) output_->SetColor(color_);
}

void Screen::NewLine() {
  wrapPending_ = false;
  column_ = 1;
  if (row_ < Rows) {
    ++row_;
  } else {
    std::copy(cells_.begin() + Columns, cells_.end(), cells_.begin());
    std::fill(cells_.end() - Columns, cells_.end(), Cell{});
    if (output_) output_->Scroll(*this);
  }
  if (output_) output_->MoveCursor(row_, column_);
}

void Screen::Print(std::string_view text, bool newline) {
  while (!text.empty()) {
    if (wrapPending_) NewLine();
    const std::size_t room = static_cast<std::size_t>(Columns - column_ + 1);
    const std::string_view part = text.substr(0, std::min(room, text.size()));
    for (std::size_t i = 0; i < part.size(); ++i) {
      Cell& cell = cells_[Index(row_, column_ + static_cast<int>(i))];
      cell.ch = static_cast<unsigned char>(part[i]);
      cell.color = static_cast<std::uint8_t>(color_);
    }
    if (output_) output_->Glyphs(part);
    column_ += static_cast<int>(part.size());
    if (column_ > Columns) {
      column_ = Columns;
      wrapPending_ = true;
    }
    text.remove_prefix(part.size());
  }
  if (newline) NewLine();
  if (output_) output_->Flush();
  if (follower_) follower_(*this);
}

void Screen::Beep() {
  ++beeps_;
  if (output_) {
    output_->Bell();
    output_->Flush();
  }
  if (follower_) follower_(*this);
}

void Screen::Poll() {
  if (output_) output_->Poll();
}

void Screen::ErrorLine(std::string_view line) {
  if (output_) {
    output_->ErrorLine(line);
  } else {
    FdSink(STDERR_FILENO)(process::Printable(line) + "\n");
  }
}

void Output::ErrorLine(std::string_view line) {
  FdSink(STDERR_FILENO)(process::Printable(line) + "\n");
}

std::string Screen::RowText(int row) const {
  std::string text;
  for (int c = 1; c <= Columns; ++c) text += static_cast<char>(At(row, c).ch);
  return text;
}

void Screen::Finish() {
  if (finished_) return;
  finished_ = true;
  if (output_) output_->Finish(*this);
}

// ---- Translation ----

std::string_view Cp437ToUtf8(unsigned char byte) {
  const Utf8Glyph& g = Utf8Glyphs[byte];
  return {g.bytes.data(), g.length};
}

std::string Cp437ToUtf8(std::string_view bytes) {
  return Translate(bytes, Charset::Utf8);
}

std::string Translate(std::string_view bytes, Charset charset) {
  std::string out;
  out.reserve(bytes.size());
  for (const char b : bytes) Append(out, static_cast<unsigned char>(b), charset);
  return out;
}

Charset LocaleCharset() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return Charset::LineDrawing;
  std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  for (char& c : codeset) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (codeset == "UTF-8" || codeset == "UTF8") return Charset::Utf8;
  if (codeset == "IBM437" || codeset == "CP437") return Charset::Cp437;
  return Charset::LineDrawing;
}

Charset ChooseCharset(const char* setting, Charset locale) {
  if (setting == nullptr) return locale;
  std::string word = setting;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "utf-8" || word == "utf8") return Charset::Utf8;
  if (word == "cp437") return Charset::Cp437;
  if (word == "ascii") return Charset::Ascii;
  return locale;
}

Charset ProcessCharset() {
  return ChooseCharset(getenv("GT_CHARSET"), LocaleCharset());
}

Sink FdSink(int fd) {
  return [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, -1);
      } else {
        return;  // the output is gone; the screen model goes on
      }
    }
  };
}

std::string Snapshot(const Screen& screen, Charset charset) {
  std::string out;
  const int last = LastUsedRow(screen);
  for (int r = 1; r <= last; ++r) {
    std::string line = Translate(screen.RowText(r), charset);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

void SnapshotOutput::ErrorLine(std::string_view line) {
  const std::string safe = process::Printable(line) + "\n";
  if (errorSink_) {
    errorLines_ += safe;
  } else {
    FdSink(STDERR_FILENO)(safe);
  }
}

void SnapshotOutput::Finish(const Screen& screen) {
  sink_(Snapshot(screen, charset_));
  if (errorSink_ && !errorLines_.empty()) errorSink_(errorLines_);
  errorLines_.clear();
}

// ---- Terminal ----

std::unique_ptr<TerminalOutput> TerminalOutput::Open(const std::string& terminalName,
                                                     Charset charset, int terminalRows, int top,
                                                     Sink sink) {
  if (!terminalName.empty()) {
    Sequences seq;
    int rows = terminalRows;
    switch (terminfo::Read(terminalName, rows, top, seq)) {
      case terminfo::Lookup::Found:
        return std::make_unique<TerminalOutput>(std::move(seq), charset, rows, top,
                                                std::move(sink));
      case terminfo::Lookup::NoCursor:
        return nullptr;
      case terminfo::Lookup::NoEntry:
        break;
    }
  }
  const int rows = terminalRows > 0 ? terminalRows : Rows;
  return std::make_unique<TerminalOutput>(
      AnsiSequences(top > 0 ? top : std::max(1, rows - Rows + 1)), charset, rows, top,
      std::move(sink));
}

TerminalOutput::TerminalOutput(Sequences sequences, Charset charset, int terminalRows, int top,
                               Sink sink)
    : seq_(std::move(sequences)),
      charset_(charset),
      sink_(std::move(sink)),
      terminalRows_(terminalRows > 0 ? terminalRows : Rows),
      top_(top) {
  if (top_ > 0) {
    seq_.relative = false;
  } else if (!seq_.relative) {
    top_ = std::max(1, terminalRows_ - Rows + 1);
  }
  bottomAligned_ = !seq_.relative && top_ + Rows - 1 >= terminalRows_;
  for (int h = 0; h < 2; ++h) {
    for (int off = 0; off < 2; ++off) {
      for (int last = 0; last <= Rows; ++last) {
        leaves_[static_cast<std::size_t>((h * 2 + off) * (Rows + 1) + last)] =
            LeaveFor(h == 1 ? Rows - 1 : Rows, off, last);
      }
    }
  }
  UpdateLeave();
}

bool TerminalOutput::AtBottom() const {
  return seq_.relative ? terminalRows_ <= Rows : bottomAligned_;
}

std::string TerminalOutput::Placement(int line, int column) const {
  if (!seq_.relative) {
    return seq_.cursor[static_cast<std::size_t>(line * Columns + (column - 1))];
  }
  return seq_.restore + seq_.down[static_cast<std::size_t>(line)] +
         seq_.right[static_cast<std::size_t>(column - 1)];
}

std::string TerminalOutput::LeaveFor(int viewRows, int viewOffset, int lastUsedRow) const {
  // The line after the last used row; below the last shown row a line feed
  // makes it (after the reset, so that the new line has the terminal's own
  // colours).
  int target = std::max(lastUsedRow + 1, viewOffset + 1);
  const bool below = target > viewOffset + viewRows;
  if (below) target = viewOffset + viewRows;
  std::string out = Placement(target - 1 - viewOffset, 1);
  if (charset_ == Charset::LineDrawing) out += seq_.acsOff;
  out += seq_.reset;
  if (below) out += "\r" + seq_.lineFeed;
  return out;
}

std::string TerminalOutput::LeaveSequence(int lastUsedRow) const {
  return LeaveFor(ViewRows(), viewOffset_, std::clamp(lastUsedRow, 0, Rows));
}

void TerminalOutput::UpdateLeave() {
  const int key = ((ViewRows() == Rows - 1 ? 1 : 0) * 2 + viewOffset_) * (Rows + 1) +
                  std::clamp(lastUsedRow_, 0, Rows);
  leaveKey_.store(live_ ? key : -1);
}

std::string_view TerminalOutput::LeaveNow() const {
  const int key = leaveKey_.load();
  if (key < 0) return {};
  return leaves_[static_cast<std::size_t>(key)];
}

void TerminalOutput::MoveCursor(int row, int column) {
  row_ = row;
  column_ = column;
}

void TerminalOutput::SetColor(int color) {
  color_ = color;
}

void TerminalOutput::Restored() {
  shownColor_ = -1;
  acsShown_ = false;
  // The character sets are restored as they were saved, before enacs.
  if (seq_.relative) acsEnabled_ = false;
}

void TerminalOutput::Place() {
  if (shownRow_ == row_ && shownColumn_ == column_) return;
  // A restored cursor brings back the character set it was saved with.
  if (seq_.relative) LeaveLineDrawing();
  pending_ += Placement(Line(row_), column_);
  if (seq_.relative) Restored();
  shownRow_ = row_;
  shownColumn_ = column_;
  cursorRow_ = row_;
}

void TerminalOutput::ShowRow25() {
  if (ViewRows() == Rows || viewOffset_ == 1) return;
  LeaveLineDrawing();
  pending_ += Placement(ViewRows() - 1, 1);
  pending_ += seq_.reset;
  pending_ += seq_.lineFeed;
  Restored();
  viewOffset_ = 1;
  shownRow_ = 0;
  cursorRow_ = Rows;
}

void TerminalOutput::Append(unsigned char byte) {
  const char letter = charset_ == Charset::LineDrawing ? seq_.acs[byte] : '\0';
  if (letter != '\0') {
    if (!acsEnabled_) {
      pending_ += seq_.acsEnable;
      acsEnabled_ = true;
    }
    if (!acsShown_) {
      pending_ += seq_.acsOn;
      acsShown_ = true;
    }
    pending_ += letter;
    return;
  }
  LeaveLineDrawing();
  console::Append(pending_, byte, charset_);
}

void TerminalOutput::LeaveLineDrawing() {
  if (!acsShown_) return;
  pending_ += seq_.acsOff;
  acsShown_ = false;
}

void TerminalOutput::DrawRows(int from, int to) {
  const int row = row_;
  const int column = column_;
  for (int r = std::max(from, 1); r <= std::min(to, Rows); ++r) {
    if (!Shown(r)) continue;
    row_ = r;
    column_ = 1;
    Place();
    for (int c = 1; c <= Columns; ++c) {
      const Cell& cell = cells_[static_cast<std::size_t>((r - 1) * Columns + (c - 1))];
      if (shownColor_ != cell.color) {
        LeaveLineDrawing();
        pending_ += seq_.color[static_cast<std::size_t>(cell.color)];
        shownColor_ = cell.color;
      }
      Append(cell.ch);
    }
    // After column 80 the terminal's own margin rule decides where it is.
    shownRow_ = 0;
    cursorRow_ = r;
  }
  paintedRows_ = std::max(paintedRows_, std::min(to, Rows));
  row_ = row;
  column_ = column;
}

void TerminalOutput::Glyphs(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    cells_[static_cast<std::size_t>((row_ - 1) * Columns + (column_ - 1) + static_cast<int>(i))] =
        Cell{byte, static_cast<std::uint8_t>(color_)};
    if (!IsBlank(byte)) lastUsedRow_ = std::max(lastUsedRow_, row_);
  }
  if (live_) {
    if (row_ == Rows) ShowRow25();
    if (Shown(row_) && row_ > paintedRows_) {
      // A row's first write draws it whole, on black.
      DrawRows(paintedRows_ + 1, row_);
    } else if (Shown(row_)) {
      Place();
      if (shownColor_ != color_) {
        // A colour change may reset the character set too (sgr0 on an
        // 8-colour terminal): the line-drawing set is switched on again when
        // needed.
        LeaveLineDrawing();
        pending_ += seq_.color[static_cast<std::size_t>(color_)];
        shownColor_ = color_;
      }
      for (const char b : bytes) Append(static_cast<unsigned char>(b));
      shownColumn_ = column_ + static_cast<int>(bytes.size());
      // Past column 80 the terminal's own margin rule decides where it is.
      if (shownColumn_ > Columns) shownRow_ = 0;
    }
  }
  column_ += static_cast<int>(bytes.size());
  UpdateLeave();
}

void TerminalOutput::Scroll(const Screen& screen) {
  for (int r = 1; r <= Rows; ++r) {
    for (int c = 1; c <= Columns; ++c) {
      cells_[static_cast<std::size_t>((r - 1) * Columns + (c - 1))] = screen.At(r, c);
    }
  }
  lastUsedRow_ = LastUsedRow(screen);
  if (live_) {
    if (AtBottom()) {
      // The screen ends at the terminal's last row: a line feed there
      // scrolls both alike (the top row goes into the terminal's history).
      ShowRow25();
      LeaveLineDrawing();
      pending_ += Placement(ViewRows() - 1, 1);
      pending_ += seq_.reset;
      pending_ += seq_.lineFeed;
      Restored();
      paintedRows_ = std::max(0, paintedRows_ - 1);
      cursorRow_ = Rows;
    } else if (!seq_.deleteLine.empty()) {
      // Rows below the screen: its first row is deleted, so that only the
      // rows from there on move up.
      LeaveLineDrawing();
      pending_ += Placement(0, 1);
      pending_ += seq_.reset;
      pending_ += seq_.deleteLine;
      Restored();
      paintedRows_ = std::max(0, paintedRows_ - 1);
      cursorRow_ = 1 + viewOffset_;
    } else {
      DrawRows(1, paintedRows_);
    }
    shownRow_ = 0;
  }
  UpdateLeave();
}

void TerminalOutput::Bell() {
  if (live_) pending_ += '\a';
}

void TerminalOutput::Flush() {
  if (pending_.empty()) return;
  if (live_) sink_(pending_);
  pending_.clear();
}

bool TerminalOutput::Start(int terminalRows) {
  if (terminalRows > 0 && terminalRows != terminalRows_) {
    if (!seq_.relative) return false;
    terminalRows_ = terminalRows;
  }
  live_ = true;
  const int h = ViewRows();
  viewOffset_ = h < Rows && (lastUsedRow_ == Rows || row_ == Rows) ? 1 : 0;
  if (seq_.relative) {
    // Room below the cursor's line, then the cursor saved on its first row.
    pending_ += "\r" + std::string(static_cast<std::size_t>(h - 1), '\n');
    pending_ += seq_.up[static_cast<std::size_t>(h - 1)] + seq_.save;
    shownRow_ = 1 + viewOffset_;
    cursorRow_ = 1 + viewOffset_;
  } else {
    // The terminal's bottom rows, from top_ on.
    pending_ += "\r" + std::string(static_cast<std::size_t>(terminalRows_ - 1), '\n');
    shownRow_ = 0;
    cursorRow_ = h + viewOffset_;
  }
  shownColumn_ = 1;
  Restored();
  const int drawn = std::max(paintedRows_, lastUsedRow_);
  paintedRows_ = 0;
  DrawRows(1, drawn);
  UpdateLeave();
  return true;
}

bool TerminalOutput::Resized(int terminalRows) {
  if (!seq_.relative && terminalRows != terminalRows_) return false;
  terminalRows_ = terminalRows;
  const int drawn = std::max(paintedRows_, lastUsedRow_);
  if (seq_.relative) {
    const int h = ViewRows();
    const int offset = h < Rows && (lastUsedRow_ == Rows || row_ == Rows) ? 1 : 0;
    LeaveLineDrawing();
    pending_ += seq_.reset + "\r";
    // From the cursor's line to the line of the last row to show, then up to
    // the first one, which is saved.
    const int down = offset + h - cursorRow_;
    if (down > 0) pending_ += std::string(static_cast<std::size_t>(down), '\n');
    if (down < 0) pending_ += seq_.up[static_cast<std::size_t>(std::min(-down, Rows - 1))];
    pending_ += seq_.up[static_cast<std::size_t>(h - 1)] + seq_.save;
    viewOffset_ = offset;
    shownRow_ = 1 + offset;
    shownColumn_ = 1;
    cursorRow_ = 1 + offset;
    Restored();
  }
  paintedRows_ = 0;
  DrawRows(1, drawn);
  UpdateLeave();
  return true;
}

void TerminalOutput::Leave() {
  if (!live_) return;
  pending_ += LeaveSequence(lastUsedRow_);
  Flush();
  live_ = false;
  shownRow_ = 0;
  Restored();
  UpdateLeave();
}

void TerminalOutput::Abandon(int columns) {
  if (!live_) return;
  LeaveLineDrawing();
  pending_ += seq_.reset + "\r";
  // A terminal narrower than the screen may have wrapped each of its rows
  // into several lines.
  const int linesPerRow = columns > 0 && columns < Columns ? (Columns + columns - 1) / columns : 1;
  const int down = (lastUsedRow_ + 1 - cursorRow_) * linesPerRow;
  if (down > 0) pending_ += std::string(static_cast<std::size_t>(down), '\n');
  Flush();
  live_ = false;
  shownRow_ = 0;
  Restored();
  UpdateLeave();
}

void TerminalOutput::Hold() {
  pending_.clear();
  live_ = false;
  shownRow_ = 0;
  Restored();
  UpdateLeave();
}

void TerminalOutput::Finish(const Screen& screen) {
  lastUsedRow_ = LastUsedRow(screen);
  if (live_) {
    pending_ += LeaveSequence(lastUsedRow_);
    Flush();
  }
  pending_.clear();
  live_ = false;
  acsShown_ = false;
  shownRow_ = 0;
  shownColor_ = -1;
  UpdateLeave();
}

// ---- The process's terminal ----

namespace {

// Writes to a terminal with SIGTTOU held back: a write from a run that has
// gone to the background never stops it (with stty tostop).
Sink TerminalSink(int fd) {
  return [fd](std::string_view bytes) {
    sigset_t ttou;
    sigset_t old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    FdSink(fd)(bytes);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  };
}

// Whether this process may use the terminal fd as its own: it is in the
// terminal's foreground, or the terminal is not the one that job control
// works on.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group < 0 || group == getpgrp();
}

bool SameTerminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// The terminal that standard output shows while the screen is drawn on it:
// typed keys are not echoed, and at the end (or when a signal ends the
// program) its input modes come back and its cursor and attributes are put
// back by the output's leave sequence. A stop, a continue and a size change
// are only noted by their handlers (flags); the output acts on them.
class TerminalSession {
 public:
  enum Flag { StopFlag = 1, ContinueFlag = 2, ResizeFlag = 4 };

  TerminalSession(int fd, bool errorsHere) : fd_(fd), errorsHere_(errorsHere) {
    haveModes_ = tcgetattr(fd_, &saved_) == 0;
    Quiet();
    // From here on a signal puts the input modes back; once Prepare has run,
    // the cursor and the attributes too.
    CatchSignals();
  }
  ~TerminalSession() { End(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void Prepare(const TerminalOutput& output) { output_.store(&output); }
  int fd() const { return fd_; }

  // Typed keys are not echoed.
  void Quiet() {
    if (!haveModes_ || !InForeground(fd_)) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    modesSet_.store(tcsetattr(fd_, TCSANOW, &quiet) == 0);
  }
  // The modes as they were before the run; never from the background.
  void RestoreModes() {
    if (modesSet_.exchange(false) && InForeground(fd_)) tcsetattr(fd_, TCSANOW, &saved_);
  }

  // A line for standard error, held until the terminal is put back when
  // standard error is this terminal.
  void ErrorLine(const std::string& line) {
    if (!errorsHere_) {
      FdSink(STDERR_FILENO)(line);
      return;
    }
    const std::string* before = errorText_.load();
    auto all = std::make_unique<std::string>(before == nullptr ? line : *before + line);
    errorText_.store(all.get());
    errorTexts_.push_back(std::move(all));
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    ReleaseSignals();
    RestoreModes();
    const std::string* errors = errorText_.exchange(nullptr);
    if (errors != nullptr) TerminalSink(STDERR_FILENO)(*errors);
  }

  // From a signal handler: only async-signal-safe calls.
  void Note(int flag) { flags_.fetch_or(flag); }
  int TakeFlags() { return flags_.exchange(0); }

  // Stops the process as SIGTSTP does by default; returns once it goes on.
  void StopHere() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &byDefault, &ours);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &ours, nullptr);
  }

  // From a signal handler: only async-signal-safe calls.
  void LeaveFromSignal() {
    const TerminalOutput* output = output_.load();
    if (output != nullptr) WriteAll(fd_, output->LeaveNow());
    if (modesSet_.load() && InForeground(fd_)) tcsetattr(fd_, TCSANOW, &saved_);
    const std::string* errors = errorText_.exchange(nullptr);
    if (errors != nullptr && InForeground(fd_)) WriteAll(STDERR_FILENO, *errors);
  }

 private:
  static void WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Catches the signals that end a program by default and are not ignored,
  // the stop from the terminal, the continue and the size change.
  void CatchSignals();
  void ReleaseSignals();

  int fd_;
  bool errorsHere_;
  termios saved_{};
  bool haveModes_ = false;
  std::atomic<bool> modesSet_{false};
  bool ended_ = false;
  std::atomic<int> flags_{0};
  std::atomic<const TerminalOutput*> output_{nullptr};
  std::atomic<const std::string*> errorText_{nullptr};
  std::vector<std::unique_ptr<std::string>> errorTexts_;
  std::vector<std::pair<int, struct sigaction>> caught_;
};

// A signal handler can reach nothing but a static: the one session of the
// process whose terminal a signal must put back, while it is drawn on.
std::atomic<TerminalSession*> signalSession{nullptr};

void OnEndingSignal(int signal) {
  TerminalSession* session = signalSession.exchange(nullptr);
  if (session != nullptr) session->LeaveFromSignal();
  // SA_RESETHAND has put the default action back: the signal, raised again,
  // ends the program as it would have, once this handler returns.
  raise(signal);
}

// A stop, a continue or a size change: noted for the output, which acts on
// it where the program writes or waits.
void OnJobSignal(int signal) {
  TerminalSession* session = signalSession.load();
  if (session == nullptr) return;
  session->Note(signal == SIGTSTP   ? TerminalSession::StopFlag
                : signal == SIGCONT ? TerminalSession::ContinueFlag
                                    : TerminalSession::ResizeFlag);
}

// The signals whose default action ends the program and that can come from
// outside at any moment: process::EndingSignals() less the faults (a fault of
// the program's own code leaves no terminal worth putting back in order),
// SIGPIPE (the terminal is gone) and the rarer ones. The three stop signals
// are held back by the run while it writes; the handler covers them for the
// moments they are not.
std::vector<int> CaughtSignals() {
  static constexpr std::array<int, 10> NotCaught = {SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                                    SIGSEGV, SIGSYS,  SIGPIPE, SIGSTKFLT, SIGPWR};
  std::vector<int> caught;
  for (const int signal : process::EndingSignals()) {
    if (signal >= SIGRTMIN) continue;
    if (std::find(NotCaught.begin(), NotCaught.end(), signal) != NotCaught.end()) continue;
    caught.push_back(signal);
  }
  return caught;
}
// The stop from the terminal (only when it is not ignored), the continue
// and the size change.
constexpr std::array<int, 3> JobSignals = {SIGTSTP, SIGCONT, SIGWINCH};

void TerminalSession::CatchSignals() {
  signalSession.store(this);
  // Only a signal left at its default is caught; what it had is kept for
  // ReleaseSignals.
  auto catchSignal = [this](int signal, const struct sigaction& action) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    if (sigaction(signal, &action, nullptr) == 0) caught_.emplace_back(signal, old);
  };
  const std::vector<int> ending = CaughtSignals();
  struct sigaction endingAction {};
  endingAction.sa_handler = OnEndingSignal;
  sigemptyset(&endingAction.sa_mask);
  for (const int other : ending) sigaddset(&endingAction.sa_mask, other);
  endingAction.sa_flags = static_cast<int>(SA_RESETHAND);
  for (const int signal : ending) catchSignal(signal, endingAction);
  struct sigaction jobAction {};
  jobAction.sa_handler = OnJobSignal;
  sigemptyset(&jobAction.sa_mask);
  jobAction.sa_flags = SA_RESTART;
  for (const int signal : JobSignals) catchSignal(signal, jobAction);
}

void TerminalSession::ReleaseSignals() {
  TerminalSession* self = this;
  signalSession.compare_exchange_strong(self, nullptr);
  for (const auto& [signal, old] : caught_) sigaction(signal, &old, nullptr);
  caught_.clear();
}

// The terminal output with its session: acts on a stop, a continue and a
// size change, and at the end puts the terminal back, or prints the
// snapshot when the screen is no longer drawn.
class SessionOutput : public Output {
 public:
  SessionOutput(std::unique_ptr<TerminalSession> session, std::unique_ptr<TerminalOutput> terminal,
                Charset charset)
      : session_(std::move(session)), terminal_(std::move(terminal)), charset_(charset) {
    session_->Prepare(*terminal_);
  }
  void MoveCursor(int row, int column) override { terminal_->MoveCursor(row, column); }
  void SetColor(int color) override { terminal_->SetColor(color); }
  void Glyphs(std::string_view bytes) override { terminal_->Glyphs(bytes); }
  void Scroll(const Screen& screen) override { terminal_->Scroll(screen); }
  void Bell() override { terminal_->Bell(); }
  void Flush() override {
    Poll();
    terminal_->Flush();
  }
  void Poll() override;
  void ErrorLine(std::string_view line) override {
    session_->ErrorLine(process::Printable(line) + "\n");
  }
  void Finish(const Screen& screen) override {
    if (state_ == State::Live) {
      terminal_->Finish(screen);
    } else {
      terminal_->Finish(screen);
      TerminalSink(session_->fd())(Snapshot(screen, charset_));
    }
    session_->End();
  }

 private:
  enum class State {
    Live,       // drawn on
    Suspended,  // stopped, or in the background: drawn again in the foreground
    Abandoned,  // too small: the snapshot at the end
  };
  std::unique_ptr<TerminalSession> session_;
  std::unique_ptr<TerminalOutput> terminal_;
  Charset charset_;
  State state_ = State::Live;
};

void SessionOutput::Poll() {
  int flags = session_->TakeFlags();
  if (flags == 0) return;
  if ((flags & TerminalSession::StopFlag) != 0) {
    // The terminal goes back to the shell before the stop.
    if (state_ == State::Live) {
      terminal_->Flush();
      terminal_->Leave();
      session_->RestoreModes();
      state_ = State::Suspended;
    }
    session_->StopHere();
    flags |= session_->TakeFlags() | TerminalSession::ContinueFlag;
  }
  if (state_ == State::Abandoned) return;
  if (!InForeground(session_->fd())) {
    // Gone to the background: nothing is written, no mode is touched.
    if (state_ == State::Live) terminal_->Hold();
    state_ = State::Suspended;
    return;
  }
  winsize size{};
  const bool sized = ioctl(session_->fd(), TIOCGWINSZ, &size) == 0;
  const int rows = sized ? size.ws_row : 0;
  const bool fits = !sized || (size.ws_row >= Rows - 1 && size.ws_col >= Columns);
  if (state_ == State::Suspended) {
    if (!fits) {
      state_ = State::Abandoned;
      return;
    }
    // Below what the shell wrote meanwhile, drawn again whole.
    if (!terminal_->Start(rows)) {
      state_ = State::Abandoned;
      return;
    }
    session_->Quiet();
    terminal_->Flush();
    state_ = State::Live;
    return;
  }
  terminal_->Discard();
  if (fits && (flags & TerminalSession::ContinueFlag) != 0) session_->Quiet();
  if (!fits || !terminal_->Resized(rows)) {
    terminal_->Abandon(sized ? size.ws_col : 0);
    session_->RestoreModes();
    state_ = State::Abandoned;
    return;
  }
  terminal_->Flush();
}

}  // namespace

std::unique_ptr<Output> ProcessOutput() {
  const Charset charset = ProcessCharset();
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const bool errorsHere = terminal && SameTerminal(STDOUT_FILENO, STDERR_FILENO);
  if (terminal && InForeground(STDOUT_FILENO)) {
    const char* termValue = getenv("TERM");
    const std::string term = termValue == nullptr ? "" : termValue;
    winsize size{};
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
    const int rows = sized ? size.ws_row : 0;
    const int columns = sized ? size.ws_col : 0;
    const bool small = (rows > 0 && rows < Rows - 1) || (columns > 0 && columns < Columns);
    if (!small && TerminalOutput::Open(term, charset, rows, 0, nullptr) != nullptr) {
      auto session = std::make_unique<TerminalSession>(STDOUT_FILENO, errorsHere);
      auto output = TerminalOutput::Open(term, charset, rows, 0, TerminalSink(STDOUT_FILENO));
      output->Start(rows);
      output->Flush();
      return std::make_unique<SessionOutput>(std::move(session), std::move(output), charset);
    }
  }
  auto snapshot = std::make_unique<SnapshotOutput>(
      charset, terminal ? TerminalSink(STDOUT_FILENO) : FdSink(STDOUT_FILENO));
  if (errorsHere) snapshot->HoldErrorLines(TerminalSink(STDERR_FILENO));
  return snapshot;
}

}  // namespace console
