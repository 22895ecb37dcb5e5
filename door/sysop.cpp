/*
 * Builds the sysop's two displays straight from the spool's files, through a directory descriptor
 * of its own. For the table, LookAtNodes turns each status file into a NodeView, NodesTable lays
 * the views out and ListNodes prints them and picks the exit status. For the live view, WatchNode
 * calls NodeScreen::Refresh about ten times a second, and Refresh draws just the rows whose change
 * marks differ from the last ones drawn. Both get their spool files through ReadSpoolFile, which
 * keeps a missing file apart from an unreadable one.
 */
#include "door/sysop.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

#include "door/protocol.h"
#include "platform/console/image.h"
#include "platform/dos/dos.h"
#include "platform/process/failure.h"
#include "platform/process/printable.h"
#include "platform/wallclock/wallclock.h"
#include "upgrade/rules/caller.h"

namespace door {

namespace {

// A file of the spool, read whole when it is a regular file of at most
// limit bytes; nothing with why otherwise (missing: it does not exist).
struct SpoolFile {
  // Unset both for a missing file and for a failed read; missing tells them apart. An empty file
  // gives an empty string, not an unset value.
  std::optional<std::string> bytes;
  std::int64_t changedTime = 0;  // its modification time, Unix seconds
  bool missing = false;
  std::string why;
};

// O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO under the name from blocking the open
// until fstat can reject it.
SpoolFile ReadSpoolFile(int dirFd, const std::string& name, std::size_t limit) {
  SpoolFile f;
  const int fd =
      openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    f.missing = errno == ENOENT;
    f.why = name + ": " + (errno == ELOOP ? "a link, not a file" : std::strerror(errno));
    return f;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    f.why = name + ": not a regular file";
    close(fd);
    return f;
  }
  // Taken from the open descriptor, so time and bytes belong to the same file even if the name is
  // replaced meanwhile.
  f.changedTime = st.st_mtim.tv_sec;
  // One byte more than limit is read, so an oversized file comes back with limit + 1 bytes and it
  // is the caller that must refuse it.
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f.why = name + ": " + std::strerror(errno);
      close(fd);
      return f;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  f.bytes = std::move(bytes);
  return f;
}

// Reports a failure on standard error and returns -1. LookAtNodes then still lists its nodes, as
// unreadable, while WatchNode gives up.
int OpenSpool(const Config& config) {
  const int fd = open(config.spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const std::string line =
        "gtdoor: spool " + process::Printable(config.spool) + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
  return fd;
}

// The caller that the node's drop file names, by quorvane's own rule, read
// through the node's environment (GTPATH, DOS_DRIVE_X) without a share mode
// or lock; empty with why when it cannot be read.
std::string CallerOf(const Config& config, int node, std::string* why) {
  std::map<std::string, std::string> values;
  for (const std::string& setting : config.Environment(node)) {
    const std::size_t eq = setting.find('=');
    // A name set twice keeps its last value.
    values[setting.substr(0, eq)] = setting.substr(eq + 1);
  }
  // The lambda holds its own copy of the map, so it does not depend on the local one.
  const dos::Environment env = [values](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  std::string path = values.count("GTPATH") != 0 ? values["GTPATH"] : "";
  if (path.empty()) {
    *why = "no GTPATH for the node";
    return "";
  }
  if (path.back() != '\\') path += '\\';
  path += "GTUSER.BBS";
  try {
    dos::File file = dos::File::OpenToInspect(path, env);
    dos::TextReader reader(file, 4096, dos::TextEnd::CtrlZ, 256);
    return upgrade::CallerNameFromLine(reader.ReadLine()).fullName;
  } catch (const process::Failure& f) {
    *why = path + ": " + process::FailureText(f.code());
    if (!f.detail().empty()) *why += " (" + f.detail() + ")";
  }
  return "";
}

std::string LocalTime(std::int64_t unixTime) {
  const auto t = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Longer text is kept whole and pushes the following columns to the right.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::vector<NodeView> LookAtNodes(const Config& config, std::int64_t nowTime) {
  std::vector<NodeView> nodes;
  const int dirFd = OpenSpool(config);
  for (int n = 1; n <= config.nodes; ++n) {
    NodeView v;
    v.node = n;
    // A spool that cannot be opened still yields one view a node, so the table keeps its full
    // length.
    if (dirFd < 0) {
      v.state = NodeView::State::Unreadable;
      v.problem = "the spool cannot be read";
      nodes.push_back(v);
      continue;
    }
    const SpoolFile file = ReadSpoolFile(dirFd, NodeFileName(n, "STA"), StatusBytes);
    const std::optional<Status> status =
        file.bytes ? ParseStatus(*file.bytes) : std::optional<Status>();
    // A missing status file matches none of these branches: the view stays Idle with sinceTime 0,
    // as for a node that has not run anything yet.
    if (!file.bytes && !file.missing) {
      v.state = NodeView::State::Unreadable;
      v.problem = file.why;
    } else if (file.bytes && !status) {
      v.state = NodeView::State::Unreadable;
      v.problem = NodeFileName(n, "STA") + ": not a status record";
    } else if (status && status->state == StatusRunning) {
      // Exactly 5 seconds of silence still counts as running: a file changed at 1000 is Running at
      // 1005 and Gone at 1006. A file time ahead of nowTime gives a negative difference and also
      // counts as running.
      v.state = nowTime - file.changedTime > HeartbeatGoneSeconds ? NodeView::State::Gone
                                                                  : NodeView::State::Running;
      v.quietSeconds = nowTime - file.changedTime;
      v.sinceTime = status->startTime;
      v.what = status->text;
      // A drop file that cannot be read sets problem but leaves the state alone, so ListNodes does
      // not return 1 for it.
      v.caller = CallerOf(config, n, &v.problem);
    } else if (status) {
      v.sinceTime = file.changedTime;
    }
    nodes.push_back(v);
  }
  if (dirFd >= 0) close(dirFd);
  return nodes;
}

std::string NodesTable(const std::vector<NodeView>& nodes) {
  std::string out = "NODE  STATE    SINCE                PROGRAM                   CALLER\n";
  for (const NodeView& v : nodes) {
    // Right-aligns numbers of one or two digits under the four-letter heading.
    std::string line = std::string(v.node < 10 ? "   " : "  ") + std::to_string(v.node) + "  ";
    switch (v.state) {
      case NodeView::State::Idle:
        line += Padded("idle", 9) + (v.sinceTime != 0 ? LocalTime(v.sinceTime) : "");
        break;
      case NodeView::State::Running:
      case NodeView::State::Gone:
        // The widths 9, 21 and 26 match the heading's columns, so a change to one needs the other.
        // Text from the spool and drop file passes through Printable before it reaches the
        // terminal.
        line += Padded("running", 9) + Padded(v.sinceTime != 0 ? LocalTime(v.sinceTime) : "", 21) +
                Padded(process::Printable(v.what), 26) +
                (v.caller.empty() ? "?" : process::Printable(v.caller));
        if (v.state == NodeView::State::Gone)
          line += "  (no heartbeat for " + std::to_string(v.quietSeconds) +
                  " s: is gtdoor serve running?)";
        if (!v.problem.empty()) line += "  (" + process::Printable(v.problem) + ")";
        break;
      case NodeView::State::Unreadable:
        line += Padded("?", 9) + process::Printable(v.problem);
        break;
    }
    // Drops the padding left when the last column is empty, as for an idle node without a time.
    // The node number is in the line, so there is a non-blank to find.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

int ListNodes(const Config& config) {
  // One time serves for the whole table, so the nodes' silences are measured against the same
  // moment.
  const std::int64_t now = time(nullptr);
  const std::vector<NodeView> nodes = LookAtNodes(config, now);
  const std::string table = NodesTable(nodes);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  for (const NodeView& v : nodes)
    if (v.state == NodeView::State::Unreadable) return 1;
  return 0;
}

namespace {

// Keeps a console screen showing a node's image: the rows that the change
// file says changed since they were drawn.
class NodeScreen {
 public:
  // Descriptor and screen are borrowed: both must outlive this object, and WatchNode closes the
  // descriptor.
  NodeScreen(int dirFd, int node, console::Screen& screen)
      : dirFd_(dirFd), node_(node), screen_(screen) {}

  // Draws what changed; why when a file of the spool cannot be read for a
  // reason other than its absence (a missing or malformed one is not yet
  // there, or being replaced: the next look sees it).
  bool Refresh(std::string* why) {
    // The change file is read before the image. If the image is replaced in between, the older
    // record is remembered and the next look redraws; the other order could remember a new record
    // for old rows.
    const SpoolFile changes = ReadSpoolFile(dirFd_, NodeFileName(node_, "GEN"), 256);
    if (!changes.bytes) {
      if (changes.missing) return true;
      *why = changes.why;
      return false;
    }
    if (changes.bytes->size() != console::ChangesBytes) return true;
    const std::string& record = *changes.bytes;
    // The first two bytes stand for the whole record: when they are unchanged, the image is not
    // even read.
    if (drawn_ && record.compare(0, 2, last_, 0, 2) == 0) return true;
    const SpoolFile image = ReadSpoolFile(dirFd_, NodeFileName(node_, "SCR"), 8192);
    if (!image.bytes) {
      if (image.missing) return true;
      *why = image.why;
      return false;
    }
    if (image.bytes->size() != console::ImageBytes) return true;
    for (int r = 1; r <= console::Rows; ++r) {
      // Each row has two bytes of its own, so row 3's are at ChangesRowsOffset + 4. On the first
      // draw no row is skipped.
      const std::size_t at = console::ChangesRowsOffset + 2 * static_cast<std::size_t>(r - 1);
      if (drawn_ && record.compare(at, 2, last_, at, 2) == 0) continue;
      DrawRow(*image.bytes, r);
    }
    // The image counts the cursor's place from 0 and the screen from 1. This follows the rows
    // because drawing them moves the cursor.
    screen_.Locate(
        static_cast<unsigned char>((*image.bytes)[console::ImageCursorRowOffset]) + 1,
        static_cast<unsigned char>((*image.bytes)[console::ImageCursorColumnOffset]) + 1);
    // Remembered once the rows are drawn; an early return above leaves the old record, so the next
    // look tries again.
    last_ = record;
    drawn_ = true;
    return true;
  }

 private:
  // Row r of the image in its colours, a run of one colour at a time.
  void DrawRow(const std::string& image, int r) {
    // A cell is two bytes, the character and then its attribute.
    const std::size_t rowAt = static_cast<std::size_t>(r - 1) * console::ImageRowBytes;
    int column = 1;
    while (column <= console::Columns) {
      const auto attributeAt = [&](int c) {
        // The low four bits are the foreground colour; background and blinking are dropped, so
        // 0x1F becomes 15.
        return static_cast<unsigned char>(image[rowAt + static_cast<std::size_t>(c - 1) * 2 + 1]) &
               0x0F;
      };
      const int colour = attributeAt(column);
      std::string glyphs;
      int end = column;
      // Colours 7 7 7 15 15 give one run for columns 1 to 3 and another from 4. The first cell
      // matches its own colour, so end moves at least once and the outer loop ends.
      while (end <= console::Columns && attributeAt(end) == colour) {
        glyphs += image[rowAt + static_cast<std::size_t>(end - 1) * 2];
        ++end;
      }
      screen_.SetColor(colour);
      screen_.Locate(r, column);
      screen_.Print(glyphs, false);
      column = end;
    }
  }

  int dirFd_;
  int node_;
  console::Screen& screen_;
  // Until the first complete draw last_ is empty, and this flag keeps it from being compared.
  bool drawn_ = false;
  std::string last_;
};

constexpr int LookMs = 100;

}  // namespace

int WatchNode(const Config& config, int node) {
  if (node < 1 || node > config.nodes) {
    std::fprintf(stderr, "gtdoor: node %d is not served (nodes 1 to %d)\n", node, config.nodes);
    return 2;
  }
  const int dirFd = OpenSpool(config);
  if (dirFd < 0) return 1;
  std::printf("gtdoor: node %d's screen, read-only; a key ends the view\n", node);
  // Flushed before the screen starts writing, so that the heading comes out ahead of the image.
  std::fflush(stdout);
  int status = 0;
  {
    console::Screen screen(console::ProcessOutput());
    NodeScreen view(dirFd, node, screen);
    // A key on the terminal ends the view; standard input that is no
    // terminal ends it when it has something to read or ends.
    const int readyFd = isatty(STDIN_FILENO) == 1 ? -1 : STDIN_FILENO;
    for (;;) {
      std::string why;
      // A missing image or change file is no failure: the view stays open and waits for one. A
      // failed read ends it with status 1.
      if (!view.Refresh(&why)) {
        screen.ErrorLine("gtdoor: " + why);
        status = 1;
        break;
      }
      // A key, input that is ready, or anything else but the time running out ends the view with
      // status 0.
      if (wallclock::WaitOrKeyOrReady(LookMs, readyFd) != wallclock::WaitEnd::TimeUp) break;
      screen.Poll();
    }
    // Both ways out of the loop come through here, and the block ends the view and screen before
    // the descriptor is closed.
    screen.Finish();
  }
  close(dirFd);
  return status;
}

}  // namespace door
