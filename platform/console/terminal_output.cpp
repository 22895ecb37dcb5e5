// The output that follows the screen on a terminal with its control
// sequences (from terminfo, or plain ANSI).
#include "platform/console/console.h"
#include "platform/console/glyphs.h"
#include "platform/console/terminfo.h"

#include <algorithm>
#include <string>
#include <utility>

namespace console {

namespace {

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

}  // namespace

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

}  // namespace console
