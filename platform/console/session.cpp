// The process's own terminal: its input modes while the screen is drawn,
// job control (stop, continue, a size change) and the signals that end the
// program, and the choice of the output for this process.
#include "platform/console/console.h"

#include "platform/process/printable.h"
#include "platform/process/signals.h"

#include <errno.h>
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
  // live: drawn on from the start; else started in the background, drawn
  // once the run is brought to the foreground (fg sends SIGCONT).
  SessionOutput(std::unique_ptr<TerminalSession> session, std::unique_ptr<TerminalOutput> terminal,
                Charset charset, bool live)
      : session_(std::move(session)),
        terminal_(std::move(terminal)),
        charset_(charset),
        state_(live ? State::Live : State::Suspended) {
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
  State state_;
};

void SessionOutput::Poll() {
  int flags = session_->TakeFlags();
  if (flags == 0) {
    // A shell's fg of a job that is running (started with &, or stopped and
    // then sent on with bg) gives it the terminal without a signal: the
    // terminal's foreground is looked at while the screen waits for it.
    if (state_ != State::Suspended || !InForeground(session_->fd())) return;
    flags = TerminalSession::ContinueFlag;
  }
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
  if (terminal) {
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
      // A run started in the background ("quorvane ... &") writes nothing
      // and touches no mode until "fg" brings it to the foreground, where
      // the screen is drawn whole, as after a stop; still in the background
      // at its end, it leaves the snapshot.
      const bool live = InForeground(STDOUT_FILENO);
      if (live) {
        output->Start(rows);
        output->Flush();
      } else {
        output->Hold();
      }
      return std::make_unique<SessionOutput>(std::move(session), std::move(output), charset, live);
    }
  }
  auto snapshot = std::make_unique<SnapshotOutput>(
      charset, terminal ? TerminalSink(STDOUT_FILENO) : FdSink(STDOUT_FILENO));
  if (errorsHere) snapshot->HoldErrorLines(TerminalSink(STDERR_FILENO));
  return snapshot;
}

}  // namespace console
