// The screen model, which passes every write on to its output, and the
// output that prints the final screen as text.
#include "platform/console/console.h"
#include "platform/console/glyphs.h"
#include "platform/process/printable.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

namespace console {

// The screen's last row that holds a glyph other than a blank; 0 for none.
int LastUsedRow(const Screen& screen) {
  // The search runs from the bottom up, so blank rows between used ones don't matter: glyphs in
  // rows 1 and 5 alone give 5.
  for (int r = Rows; r >= 1; --r) {
    for (int c = 1; c <= Columns; ++c) {
      if (!IsBlank(screen.At(r, c).ch)) return r;
    }
  }
  return 0;
}

// ---- Screen ----

Screen::Screen(std::unique_ptr<Output> output) : output_(std::move(output)) {}

Screen::~Screen() {
  Finish();
}

bool Screen::Locate(int row, int column) {
  if (row < 1 || row > Rows || column < 1 || column > Columns) return false;
  row_ = row;
  column_ = column;
  // An explicit placement cancels a wrap still owed from column 80; otherwise the next Print would
  // first move to a new line.
  wrapPending_ = false;
  if (output_) {
    output_->MoveCursor(row_, column_);
    output_->Flush();
  }
  if (follower_) follower_(*this);
  return true;
}

void Screen::SetColor(int color) {
  // Only the low four bits count, so 17 becomes 1; TerminalOutput indexes its 16 colour sequences
  // with this value.
  color_ = color & 0x0F;
  if (output_) output_->SetColor(color_);
}

void Screen::NewLine() {
  wrapPending_ = false;
  column_ = 1;
  if (row_ < Rows) {
    ++row_;
  } else {
    // On the bottom row the cells move up instead of the cursor. Both steps come before Scroll,
    // since TerminalOutput copies its cells from the screen it is given.
    std::copy(cells_.begin() + Columns, cells_.end(), cells_.begin());
    std::fill(cells_.end() - Columns, cells_.end(), Cell{});
    if (output_) output_->Scroll(*this);
  }
  if (output_) output_->MoveCursor(row_, column_);
}

void Screen::Print(std::string_view text, bool newline) {
  while (!text.empty()) {
    // A text that ends in column 80 leaves the wrap owed until more text or a newline follows. So
    // 80 characters from column 1 with newline set advance one row, not two, and filling row 25
    // alone does not scroll.
    if (wrapPending_) NewLine();
    // From column 71 the room is 10, so 25 bytes go out as 10, then 15 on the next row, leaving
    // the cursor in column 16.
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
  // The destructor calls this again after an explicit Finish; the flag keeps a snapshot from being
  // printed twice.
  if (finished_) return;
  finished_ = true;
  if (output_) output_->Finish(*this);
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
        // A full non-blocking descriptor is waited for without a time limit, rather than retried
        // in a busy loop.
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
    // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole line is erased
    // and an empty one remains.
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
  // The screen goes out first, then the error lines held back during the run.
  sink_(Snapshot(screen, charset_));
  if (errorSink_ && !errorLines_.empty()) errorSink_(errorLines_);
  errorLines_.clear();
}

}  // namespace console
