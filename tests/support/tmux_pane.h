// A real terminal for tests: a tmux server of its own with one pane, what
// the pane shows with its colours, and the cells of a captured line.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace gttest {

inline std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell command's standard output; throws when it fails.
inline std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  return out;
}

// A tmux server of its own with one pane of width x height running script.
// The script can reach the server as $TM (a tmux command line).
class Tmux {
 public:
  Tmux(int width, int height, const std::string& script) {
    static std::atomic<int> counter{0};
    socket_ = "gt-screen-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const std::string tm = "tmux -L " + socket_ + " -f /dev/null";
    tmux_ = "LC_ALL=C.UTF-8 " + tm;
    Shell(tmux_ + " new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
          " " + Quoted("TM=" + Quoted(tm) + "; export TM; " + script));
  }
  ~Tmux() {
    try {
      Shell(tmux_ + " kill-server 2>/dev/null || true");
    } catch (...) {
    }
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string Run(const std::string& args) { return Shell(tmux_ + " " + args); }
  // Returns once the script has run `$TM wait-for -S channel`.
  void WaitFor(const std::string& channel) { Run("wait-for " + channel); }
  void Signal(const std::string& channel) { Run("wait-for -S " + channel); }
  // The pane's lines, with colours as escapes; history too when asked, and
  // wrapped lines joined when asked.
  std::vector<std::string> Capture(bool history = false, bool joined = false) {
    std::vector<std::string> lines;
    // -N: the blanks that end a row are kept, with their background.
    std::string all = Run(std::string("capture-pane -p -e -N") + (history ? " -S -" : "") +
                          (joined ? " -J" : ""));
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(all.substr(start, end - start));
    }
    return lines;
  }
  // The cursor's column and row, counted from 0.
  std::pair<int, int> Cursor() {
    const std::string xy = Run("display -p '#{cursor_x} #{cursor_y}'");
    return {std::stoi(xy), std::stoi(xy.substr(xy.find(' ')))};
  }
  std::string Tty() {
    std::string tty = Run("display -p '#{pane_tty}'");
    tty.erase(tty.find_last_not_of('\n') + 1);
    return tty;
  }

 private:
  std::string socket_;
  std::string tmux_;
};

// One cell of the pane: its glyph (UTF-8), foreground colour (-1 the
// default, 0 to 15) and boldness.
struct PaneCell {
  std::string glyph = " ";
  int fg = -1;
  int bg = -1;  // -1 the default, 0 to 15
  bool bold = false;
  bool acs = false;  // within SO ... SI, the line-drawing set (kept across lines)
};

// A captured line with its SGR escapes read into cells. The capture gives
// only the changes of attributes, across lines too: pen carries them on.
inline std::vector<PaneCell> Cells(const std::string& line, PaneCell& pen) {
  std::vector<PaneCell> cells;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      const std::size_t end = line.find_first_not_of("0123456789;", i + 2);
      if (end == std::string::npos) break;
      if (line[end] == 'm') {
        std::vector<int> params;
        std::string p = line.substr(i + 2, end - i - 2);
        if (p.empty()) params.push_back(0);
        for (std::size_t s = 0; s <= p.size() && !p.empty();) {
          const std::size_t semi = p.find(';', s);
          params.push_back(std::atoi(p.substr(s, semi - s).c_str()));
          if (semi == std::string::npos) break;
          s = semi + 1;
        }
        // A colour parameter of the foreground (base 30) or the background
        // (base 40): base..base+7, the bright base+60..base+67, the default
        // base+9, or base+8;5;n; true when v was one.
        auto colour = [&params](std::size_t& k, int base, int& slot) {
          const int v = params[k];
          if (v >= base && v <= base + 7) {
            slot = v - base;
          } else if (v >= base + 60 && v <= base + 67) {
            slot = v - base - 60 + 8;
          } else if (v == base + 9) {
            slot = -1;
          } else if (v == base + 8 && k + 2 < params.size() && params[k + 1] == 5) {
            slot = params[k + 2];
            k += 2;
          } else {
            return false;
          }
          return true;
        };
        for (std::size_t k = 0; k < params.size(); ++k) {
          const int v = params[k];
          if (v == 0) {
            pen.fg = -1;
            pen.bg = -1;
            pen.bold = false;
          } else if (v == 1) {
            pen.bold = true;
          } else if (v == 22) {
            pen.bold = false;
          } else if (!colour(k, 40, pen.bg)) {
            colour(k, 30, pen.fg);
          }
        }
      }
      i = end + 1;
      continue;
    }
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    PaneCell cell = pen;
    cell.glyph = line.substr(i, length);
    cells.push_back(cell);
    i += length;
  }
  return cells;
}

}  // namespace gttest
