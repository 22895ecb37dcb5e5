// DosBox and XServer of the door's end-to-end tests (dosbox.h).
#include "tests/door/dosbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace gttest {

namespace fs = std::filesystem;

// The shell's own lookup answers, so a name counts as present when a command line could run it
// from PATH.
bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string LevelBatch() {
  std::string batch = "@ECHO OFF\r\n";
  // The tests go downwards, so the first that holds is the exact value: errorlevel 2 fails 255 to
  // 3 and jumps to L2.
  for (int k = 255; k >= 0; --k)
    batch += "IF ERRORLEVEL " + std::to_string(k) + " GOTO L" + std::to_string(k) + "\r\n";
  // Each label leaves through END; falling into the next one would overwrite the file with a lower
  // number.
  for (int k = 255; k >= 0; --k)
    batch += ":L" + std::to_string(k) + "\r\nECHO " + std::to_string(k) +
             ">C:\\LEVEL%1.TXT\r\nGOTO END\r\n";
  return batch + ":END\r\n";
}

// The delegated constructor prepares drive C: first, RUN.BAT is added next, and Start comes last
// because the autoexec calls that file. Its final exit ends DOSBox, which is what Wait looks for.
DosBox::DosBox(const DoorDir& d, int node, const std::string& doorLine,
               const std::map<std::string, std::string>& env)
    : DosBox(d.gt.dir.temp.path(), std::to_string(node),
             "mount c " + (d.gt.dir.temp / ("C" + std::to_string(node))).string() + "\nmount d " +
                 d.gt.dir.temp.path().string() + "\nc:\ncall RUN.BAT\nexit\n") {
  // LEVEL.BAT directly follows the door line, before another program can replace the errorlevel.
  // CALL brings control back for VDUMP.COM.
  WriteBytes(c_ / "RUN.BAT",
             "@ECHO OFF\r\nSET GTDOOR=D:\\GT\\DOOR\r\nSET GTNODE=" + std::to_string(node) + "\r\n" +
                 doorLine + "\r\nCALL C:\\LEVEL.BAT\r\nC:\\VDUMP.COM C:\\SCREEN.BIN\r\n");
  Start(env);
}

DosBox::DosBox(const fs::path& top, const std::string& name, const std::string& autoexec)
    : c_(top / ("C" + name)), out_(top / ("dosbox" + name + ".out")) {
  fs::create_directories(c_);
  fs::copy_file(std::string(GT_BIN_DIR) + "/GTDOOR.COM", c_ / "GTDOOR.COM",
                fs::copy_options::overwrite_existing);
  fs::copy_file(GT_VDUMP_COM, c_ / "VDUMP.COM", fs::copy_options::overwrite_existing);
  WriteBytes(c_ / "LEVEL.BAT", LevelBatch());
  conf_ = top / ("dosbox" + name + ".conf");
  WriteBytes(conf_,
             "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=4\n[cpu]\ncore=normal\ncycles=max\n"
             "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n" +
                 autoexec);
}

void DosBox::Start(const std::map<std::string, std::string>& env) {
  const fs::path conf = conf_;
  startMs_ = SteadyMs();
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("HOME", c_.parent_path().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Without a DISPLAY in env the window goes to SDL's dummy driver. The env entries are set
    // last, so they override these defaults.
    if (env.count("DISPLAY") == 0) setenv("SDL_VIDEODRIVER", "dummy", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execlp("dosbox", "dosbox", "-conf", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit keeps the forked copy of the test from running its exit
    // handlers.
    _exit(127);
  }
}

DosBox::~DosBox() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool DosBox::Wait(int timeoutMs) {
  for (const std::int64_t end = SteadyMs() + timeoutMs; SteadyMs() < end; usleep(5000)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped here, so the destructor must no longer signal or wait for this pid.
      pid_ = -1;
      elapsedMs_ = SteadyMs() - startMs_;
      return true;
    }
  }
  return false;
}

int DosBox::Level(const std::string& which) const {
  const std::string text = ReadBytes(c_ / ("LEVEL" + which + ".TXT"));
  // No text gives -1, which no errorlevel can be.
  return text.empty() ? -1 : std::stoi(text);
}

std::string DosBox::ScreenText() const {
  const std::string s = Screen();
  std::string text;
  for (std::size_t r = 0; r < 25 && s.size() >= 4000; ++r) {
    // A cell is two bytes, character first: row 1, column 2 is at (80 + 2) * 2 = 164. A shorter
    // image gives empty text.
    for (std::size_t c = 0; c < 80; ++c) text += s[(r * 80 + c) * 2];
    text += '\n';
  }
  return text;
}

XServer::XServer() {
  int ready[2];
  if (pipe(ready) != 0) return;
  const std::string fd = std::to_string(ready[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // The write end stays open across exec, since Xvfb writes its display number to that
    // descriptor.
    close(ready[0]);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    // -noreset: by default the server starts over when its last client
    // goes, and turns away whoever connects meanwhile; the check below
    // (xdotool) and DOSBox's own look at the display (SDL opens it, closes
    // it and opens it again) each leave it without a client.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "800x600x24",
           "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a server that dies early ends the read below instead of
  // blocking it.
  close(ready[1]);
  char number[16] = {};
  std::size_t got = 0;
  while (got + 1 < sizeof number) {
    const ssize_t n = read(ready[0], number + got, sizeof number - 1 - got);
    if (n <= 0 || number[got + static_cast<std::size_t>(n) - 1] == '\n') {
      got += n > 0 ? static_cast<std::size_t>(n) : 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close(ready[0]);
  if (got == 0) return;
  // The last byte is the newline: "99\n" gives got = 3 and the display ":99".
  display_ = ":" + std::string(number, got - 1);
  // Ready when a client gets through (the number may come a moment before).
  for (int i = 0; i < 300; ++i) {
    if (std::system(
            ("DISPLAY=" + display_ + " xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) == 0)
      return;
    usleep(10000);
  }
  // An empty display tells callers that no server answered, here after 300 tries with 10 ms
  // pauses.
  display_.clear();
}

XServer::~XServer() {
  if (pid_ > 0) {
    // SIGTERM, unlike SIGKILL, lets the X server remove its lock file and socket.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool XServer::Key(const std::string& key) const {
  return std::system(("DISPLAY=" + display_ + " xdotool search --name DOSBox windowfocus key " +
                      key + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

}  // namespace gttest
