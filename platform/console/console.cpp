#include "platform/console/console.h"

#include "platform/console/terminfo.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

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
// with bold for the bright ones, and a scroll region when the screen is not
// the whole terminal.
TerminalOutput::Sequences AnsiSequences(int terminalRows, int top) {
  TerminalOutput::Sequences seq;
  for (int r = 1; r <= Rows; ++r) {
    for (int c = 1; c <= Columns; ++c) seq.cursor.push_back(AnsiCursor(top - 1 + r, c));
  }
  for (int n = 0; n < 16; ++n) {
    const std::string base =
        std::to_string(30 + terminfo::PcToAnsi[static_cast<std::size_t>(n & 7)]);
    seq.color[static_cast<std::size_t>(n)] =
        n < 8 ? "\x1b[0;" + base + "m" : "\x1b[0;1;" + base + "m";
  }
  seq.reset = "\x1b[0m";
  const std::string bottom = AnsiCursor(top + Rows - 1, 1);
  if (top > 1 || terminalRows > Rows) {
    seq.scroll = "\x1b[" + std::to_string(top) + ";" + std::to_string(top + Rows - 1) + "r" +
                 bottom + "\n\x1b[1;" + std::to_string(std::max(terminalRows, top + Rows - 1)) +
                 "r";
  } else {
    seq.scroll = bottom + "\n";
  }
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
    out += byte == 0x00 ? ' ' : byte < 0x80 ? '?' : static_cast<char>(byte);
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

void SnapshotOutput::Finish(const Screen& screen) {
  sink_(Snapshot(screen, charset_));
}

// ---- Terminal ----

std::unique_ptr<TerminalOutput> TerminalOutput::Open(const std::string& terminalName,
                                                     Charset charset, int terminalRows, int top,
                                                     Sink sink) {
  if (!terminalName.empty()) {
    Sequences seq;
    switch (terminfo::Read(terminalName, terminalRows, top, seq)) {
      case terminfo::Lookup::Found:
        return std::make_unique<TerminalOutput>(std::move(seq), charset, std::move(sink));
      case terminfo::Lookup::NoCursor:
        return nullptr;
      case terminfo::Lookup::NoEntry:
        break;
    }
  }
  return std::make_unique<TerminalOutput>(AnsiSequences(terminalRows, top), charset,
                                          std::move(sink));
}

TerminalOutput::TerminalOutput(Sequences sequences, Charset charset, Sink sink)
    : seq_(std::move(sequences)), charset_(charset), sink_(std::move(sink)) {}

void TerminalOutput::MoveCursor(int row, int column) {
  row_ = row;
  column_ = column;
}

void TerminalOutput::SetColor(int color) {
  color_ = color;
}

void TerminalOutput::Place() {
  if (shownRow_ != row_ || shownColumn_ != column_) {
    pending_ += seq_.cursor[static_cast<std::size_t>((row_ - 1) * Columns + (column_ - 1))];
    shownRow_ = row_;
    shownColumn_ = column_;
  }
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

void TerminalOutput::Glyphs(std::string_view bytes) {
  Place();
  if (shownColor_ != color_) {
    // A colour change may reset the character set too (sgr0 on an 8-colour
    // terminal): the line-drawing set is switched on again when needed.
    LeaveLineDrawing();
    pending_ += seq_.color[static_cast<std::size_t>(color_)];
    shownColor_ = color_;
  }
  for (const char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    Append(byte);
    if (!IsBlank(byte)) lastUsedRow_ = std::max(lastUsedRow_, row_);
  }
  column_ += static_cast<int>(bytes.size());
  shownColumn_ = column_;
  // Past column 80 the terminal's own margin rule decides where it is.
  if (column_ > Columns) shownRow_ = 0;
}

void TerminalOutput::Scroll(const Screen& screen) {
  if (lastUsedRow_ > 0) --lastUsedRow_;
  if (seq_.redrawOnScroll) {
    Redraw(screen);
    return;
  }
  LeaveLineDrawing();
  pending_ += seq_.scroll;
  shownRow_ = 0;
}

void TerminalOutput::Redraw(const Screen& screen) {
  const int row = row_;
  const int column = column_;
  const int color = color_;
  for (int r = 1; r <= Rows; ++r) {
    // Runs of one colour, up to the last cell that is not a plain blank.
    int last = Columns;
    while (last > 0 && screen.At(r, last).ch == ' ') --last;
    MoveCursor(r, 1);
    Place();
    std::string blanks(static_cast<std::size_t>(Columns - last), ' ');
    for (int c = 1; c <= last;) {
      int end = c;
      while (end <= last && screen.At(r, end).color == screen.At(r, c).color) ++end;
      color_ = screen.At(r, c).color;
      std::string run;
      for (int k = c; k < end; ++k) run += static_cast<char>(screen.At(r, k).ch);
      Glyphs(run);
      c = end;
    }
    if (!blanks.empty()) {
      LeaveLineDrawing();
      pending_ += blanks;
      shownRow_ = 0;
    }
  }
  row_ = row;
  column_ = column;
  color_ = color;
}

void TerminalOutput::Bell() {
  pending_ += '\a';
}

void TerminalOutput::Flush() {
  if (pending_.empty()) return;
  sink_(pending_);
  pending_.clear();
}

std::string TerminalOutput::LeaveSequence(int lastUsedRow) const {
  std::string out;
  if (lastUsedRow < Rows) {
    out = seq_.cursor[static_cast<std::size_t>(lastUsedRow * Columns)];
  } else {
    out = seq_.cursor[static_cast<std::size_t>((Rows - 1) * Columns)] + "\r" + seq_.lineFeed;
  }
  if (charset_ == Charset::LineDrawing) out += seq_.acsOff;
  return out + seq_.reset;
}

void TerminalOutput::Finish(const Screen& screen) {
  lastUsedRow_ = LastUsedRow(screen);
  pending_ += LeaveSequence(lastUsedRow_);
  acsShown_ = false;
  shownRow_ = 0;
  shownColor_ = -1;
  Flush();
}

// ---- The process's terminal ----

namespace {

// The terminal that standard output shows while the screen is drawn on it:
// typed keys are not echoed, and at the end (or when a signal ends the
// program) its input modes come back and its cursor and attributes are put
// back by the output's leave sequence.
class TerminalSession {
 public:
  explicit TerminalSession(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      haveModes_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    // From here on a signal puts the input modes back; once Prepare has run,
    // the cursor and the attributes too.
    CatchSignals();
  }
  ~TerminalSession() { End(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The leave sequences for every last used row, made before any signal
  // handler may need one (a handler cannot build strings).
  void Prepare(const TerminalOutput& output) {
    for (int r = 0; r <= Rows; ++r) leave_[static_cast<std::size_t>(r)] = output.LeaveSequence(r);
    output_.store(&output);
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    ReleaseSignals();
    RestoreModes();
  }

  // From a signal handler: only async-signal-safe calls.
  void LeaveFromSignal() {
    const TerminalOutput* output = output_.load();
    const std::string_view bytes =
        output == nullptr
            ? std::string_view()
            : std::string_view(
                  leave_[static_cast<std::size_t>(std::clamp(output->lastUsedRow(), 0, Rows))]);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    RestoreModes();
  }

 private:
  void RestoreModes() {
    if (haveModes_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  // Catches the signals that end a program by default and are not ignored.
  void CatchSignals();
  void ReleaseSignals();

  int fd_;
  termios saved_{};
  bool haveModes_ = false;
  bool ended_ = false;
  std::atomic<const TerminalOutput*> output_{nullptr};
  std::array<std::string, Rows + 1> leave_{};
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

// The signals whose default action ends the program and that can come from
// outside at any moment: those of process::EndingSignals() (signals.h in
// platform/process, a layer above this one) less the faults, SIGPIPE and the
// rarer ones. The three stop signals are held back by the run while it
// writes; the handler covers them for the moments they are not.
constexpr std::array<int, 12> CaughtSignals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                               SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                               SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL};

void TerminalSession::CatchSignals() {
  signalSession.store(this);
  for (const int signal : CaughtSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    for (const int other : CaughtSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    if (sigaction(signal, &action, nullptr) == 0) caught_.emplace_back(signal, old);
  }
}

void TerminalSession::ReleaseSignals() {
  TerminalSession* self = this;
  signalSession.compare_exchange_strong(self, nullptr);
  for (const auto& [signal, old] : caught_) sigaction(signal, &old, nullptr);
  caught_.clear();
}

// Finishes the terminal output, then ends the session.
class SessionOutput : public Output {
 public:
  SessionOutput(std::unique_ptr<TerminalSession> session, std::unique_ptr<TerminalOutput> terminal)
      : session_(std::move(session)), terminal_(std::move(terminal)) {
    session_->Prepare(*terminal_);
  }
  void MoveCursor(int row, int column) override { terminal_->MoveCursor(row, column); }
  void SetColor(int color) override { terminal_->SetColor(color); }
  void Glyphs(std::string_view bytes) override { terminal_->Glyphs(bytes); }
  void Scroll(const Screen& screen) override { terminal_->Scroll(screen); }
  void Bell() override { terminal_->Bell(); }
  void Flush() override { terminal_->Flush(); }
  void Finish(const Screen& screen) override {
    terminal_->Finish(screen);
    session_->End();
  }

 private:
  std::unique_ptr<TerminalSession> session_;
  std::unique_ptr<TerminalOutput> terminal_;
};

constexpr int CursorReportWaitMs = 1000;

// Reads the terminal's answer to a cursor position request, ESC [ row ; column
// R, from in; bytes before it (keys typed ahead) are dropped. 0 when no answer
// came in time.
int ReadCursorRow(int in) {
  termios saved{};
  if (tcgetattr(in, &saved) != 0) return 0;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(in, TCSANOW, &raw);
  std::string got;
  int row = 0;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsedMs =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (elapsedMs >= CursorReportWaitMs) break;
    pollfd p{in, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(CursorReportWaitMs - elapsedMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char bytes[64];
    const ssize_t n = read(in, bytes, sizeof bytes);
    if (n <= 0) break;
    got.append(bytes, static_cast<std::size_t>(n));
    const std::size_t esc = got.rfind("\x1b[");
    const std::size_t end = esc == std::string::npos ? esc : got.find('R', esc);
    if (end != std::string::npos) {
      const std::string answer = got.substr(esc + 2, end - esc - 2);
      const std::size_t semicolon = answer.find(';');
      if (semicolon != std::string::npos && semicolon > 0 &&
          answer.find_first_not_of("0123456789;") == std::string::npos) {
        row = std::atoi(answer.substr(0, semicolon).c_str());
        break;
      }
    }
  }
  tcsetattr(in, TCSANOW, &saved);
  return row;
}

// Standard input when it is the terminal that standard output shows; -1
// otherwise.
int TerminalInput() {
  struct stat in {};
  struct stat out {};
  if (isatty(STDIN_FILENO) != 1 || fstat(STDIN_FILENO, &in) != 0 ||
      fstat(STDOUT_FILENO, &out) != 0 || in.st_rdev != out.st_rdev) {
    return -1;
  }
  return STDIN_FILENO;
}

// Makes room for the screen below the terminal's earlier text: the 24 lines
// below the cursor's line are scrolled into view, so the screen's rows are the
// cursor's line and those below it. Returns the terminal row of the screen's
// row 1. On a terminal of 25 rows that is its top row; a taller one is asked
// where the cursor is, and when it does not answer the screen goes to its
// bottom rows.
int MakeRoom(const Sink& sink, const std::string& terminalName, int terminalRows) {
  sink("\r" + std::string(Rows - 1, '\n'));
  if (terminalRows <= Rows) return 1;
  const int in = TerminalInput();
  if (in >= 0) {
    sink(terminfo::CursorReport(terminalName));
    const int row = ReadCursorRow(in);
    if (row >= Rows && row <= terminalRows) return row - Rows + 1;
  }
  sink(std::string(static_cast<std::size_t>(terminalRows - Rows), '\n'));
  return terminalRows - Rows + 1;
}

}  // namespace

std::unique_ptr<Output> ProcessOutput() {
  const Charset charset = ProcessCharset();
  if (isatty(STDOUT_FILENO) == 1) {
    const char* termValue = getenv("TERM");
    const std::string term = termValue == nullptr ? "" : termValue;
    winsize size{};
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
    const int rows = sized ? size.ws_row : 0;
    const int columns = sized ? size.ws_col : 0;
    const bool small = (rows > 0 && rows < Rows) || (columns > 0 && columns < Columns);
    if (!small && TerminalOutput::Open(term, charset, rows, 1, nullptr) != nullptr) {
      auto session = std::make_unique<TerminalSession>(STDOUT_FILENO);
      const Sink sink = FdSink(STDOUT_FILENO);
      const int top = MakeRoom(sink, term, rows);
      return std::make_unique<SessionOutput>(std::move(session),
                                             TerminalOutput::Open(term, charset, rows, top, sink));
    }
  }
  return std::make_unique<SnapshotOutput>(charset, FdSink(STDOUT_FILENO));
}

}  // namespace console
