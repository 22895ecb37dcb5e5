// What the tmux tests of the screen share: a tmux server of their own, the
// pane's cells with their attributes, the screen model of the same run, the
// shell script that runs quorvane after earlier lines, and the check that the
// terminal is put back after the run.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/support/gt_fixture.h"
#include "upgrade/run.h"
namespace tmuxtest {

using gttest::DosLines;
using gttest::GtDir;
using gttest::UserRecordBytes;
using gttest::WriteBytes;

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

// The caller JOSÉ SMITH (É is byte 0x90) answers all of questionnaire 5.
inline void MakeRunnable(GtDir& dir) {
  const std::string name = "JOS\x90 SMITH";
  dir.WriteCaller("1 " + name);
  dir.WriteUsers({UserRecordBytes("SYSOP", "", 'Z'), UserRecordBytes("MARY JONES", "Boston", 'A'),
                  UserRecordBytes(name,
                                  "Montr\x82"
                                  "al",
                                  'A')});
  WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< " + name + " >>", "Yes", "."}));
  WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hi @FIRST@ of @CITY@"}));
}

// The final screen of the same run as the model draws it.
struct ModelRun {
  GtDir dir;
  gttest::InProcessRun run{dir};
  explicit ModelRun(const std::string& tail) {
    MakeRunnable(dir);
    run.Run(tail);
  }
};

// What the pane shows for a glyph of the screen: the code page 437 glyph in
// UTF-8; in the line-drawing set its vt100 letter (marked by SO, as tmux
// captures it) for the frame; otherwise ASCII, with '?' for the rest.
inline std::string Shown(unsigned char ch, const std::string& charset, bool lineDrawing) {
  if (charset == "utf-8") return std::string(console::Cp437ToUtf8(ch));
  if (lineDrawing) {
    const std::string frame = "\xDA\xC4\xC2\xBF\xB3\xC0\xC1\xD9\xC3\xC5\xB4";
    const std::string letters = "lqwkxmvjtnu";
    const std::size_t at = frame.find(static_cast<char>(ch));
    if (at != std::string::npos) return std::string("\x0E") + letters[at];
  }
  if (ch == 0xC4) return "-";
  if (ch == 0xB3) return "|";
  if (ch >= 0xB4 && ch <= 0xDA) return "+";
  if (ch == 0x00) return " ";
  if (ch >= 0x20 && ch < 0x7F) return std::string(1, static_cast<char>(ch));
  return "?";
}

// Cells with the line-drawing marks of a capture: SO ... SI around the
// letters of the set; a cell in it gets "\x0E" in front of its letter.
inline std::vector<PaneCell> MarkedCells(const std::string& line, PaneCell& pen) {
  std::string text;
  bool& acs = pen.acs;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\x1b') {
      // An escape sequence goes through whole, up to its final letter.
      std::size_t end = line.find_first_not_of("[0123456789;", i + 1);
      if (end == std::string::npos) end = line.size() - 1;
      text += line.substr(i, end - i + 1);
      i = end;
    } else if (c == '\x0E') {
      acs = true;
    } else if (c == '\x0F') {
      acs = false;
    } else if (acs) {
      text += '\x01';
      text += c;
    } else {
      text += c;
    }
  }
  std::vector<PaneCell> cells = Cells(text, pen);
  std::vector<PaneCell> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].glyph == "\x01" && i + 1 < cells.size()) {
      cells[i + 1].glyph = "\x0E" + cells[i + 1].glyph;
      continue;
    }
    out.push_back(cells[i]);
  }
  return out;
}

// The colour a PC colour shows as: 16-colour terminals the bright colour,
// 8-colour ones bold with the base colour, vt100 bold only.
inline void ExpectColour(const PaneCell& cell, int pc, int colours, const std::string& where) {
  const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int base = ansi[pc & 7];
  if (colours >= 16) {
    EXPECT_EQ(cell.fg, pc < 8 ? base : base + 8) << where;
    EXPECT_FALSE(cell.bold) << where;
  } else {
    EXPECT_EQ(cell.fg, colours == 0 ? -1 : base) << where;
    EXPECT_EQ(cell.bold, pc >= 8) << where;
  }
}

struct Case {
  int width;
  int height;
  int earlierLines;  // printed by the shell before quorvane
  std::string term;
  int colours;  // what TERM's entry offers: 256, 8 or 0
  std::string lang;
  std::string gtCharset;  // empty: not set
  std::string charset;    // what the screen must come out as: utf-8, line or ascii
};

// The shell script of a pane: earlier output, the run, then a check of the
// terminal left behind: text written after the run, and the echo setting.
inline std::string Script(const Case& c, const GtDir& dir) {
  gttest::GiveToBoardUser(dir.Env());  // quorvane, started as root, runs as its owner
  std::string env;
  for (const auto& [k, v] : dir.Env()) env += "export " + k + "=" + Quoted(v) + "; ";
  env += "export TERM=" + c.term + " LANG=" + c.lang + "; unset LC_ALL LC_CTYPE; ";
  if (!c.gtCharset.empty()) env += "export GT_CHARSET=" + c.gtCharset + "; ";
  return "i=1; while [ $i -le " + std::to_string(c.earlierLines) +
         " ]; do echo earlier $i; i=$((i+1)); done; " + env +
         Quoted(gttest::BinaryPath("quorvane")) +
         " 5 A B 3; $TM wait-for -S ran; $TM wait-for go; echo AFTER; stty -a | tr ' ;' '\\n\\n' | "
         "grep -x -- '-\\{0,1\\}echo'; $TM wait-for -S after; exec sleep 100000";
}

// One run of quorvane in a pane, checked against the model's screen; an
// assertion that fails ends only this case.

// The pane's text without attributes, once it holds what; polls the pane.
inline std::string WaitForText(Tmux& tmux, const std::string& what) {
  for (int i = 0; i < 3000; ++i) {
    const std::string text = tmux.Run("capture-pane -p -S -");
    if (text.find(what) != std::string::npos) return text;
    usleep(10000);
  }
  throw std::runtime_error("the pane never showed " + what);
}

// A terminal smaller than 80x25 gets nothing while the run goes on and the

// After the run: text written by the shell has the terminal's own colours
// and typed keys are echoed again. line, when not negative, is where that
// text must stand (lines that the terminal wrapped count once): the line
// after the screen's last used row. joined: lines that the terminal
// wrapped are counted once.
inline void ExpectPutBack(Tmux& tmux, int line, bool joined = true) {
  tmux.Signal("go");
  tmux.WaitFor("after");
  const std::vector<std::string> end = tmux.Capture(true, joined);
  PaneCell pen;
  bool found = false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const std::vector<PaneCell> cells = MarkedCells(end[i], pen);
    std::string text;
    for (const PaneCell& cell : cells) text += cell.glyph;
    if (text != "AFTER") continue;
    found = true;
    for (const PaneCell& cell : cells) {
      EXPECT_EQ(cell.fg, -1) << "text after the run in colour " << cell.fg;
      EXPECT_EQ(cell.bg, -1) << "text after the run on background " << cell.bg;
      EXPECT_FALSE(cell.bold) << "text after the run in bold";
    }
    if (line >= 0) {
      EXPECT_EQ(static_cast<int>(i), line);
    }
    ASSERT_LT(i + 1, end.size());
    EXPECT_EQ(end[i + 1], "echo");
  }
  EXPECT_TRUE(found) << "no AFTER line";
}

}  // namespace tmuxtest
