// gtview: a read-only inspector of the GT host's files.
//
//   gtview users <USER.CTL>                 the user records
//   gtview base <dir> [--version V]         the messages of a base: headers of
//   gtview base <dir> V                     MESSAGE.CTL, bodies from GTMSGS by
//                                           the rule of host version V (15 to
//                                           18, 16 when not given)
//
// A path is a Linux path or a DOS path (D:\GT\USER.CTL with DOS_DRIVE_D set);
// names are found without regard to letter case, as the host finds them.
// Files are opened read-only with no share mode or lock of any kind, so a
// running node is never held up and nothing is ever written. Text is code page
// 437: shown as UTF-8 when the locale's character set is UTF-8, raw otherwise;
// control bytes never reach the terminal as controls (their CP437 glyphs in
// UTF-8, "?" otherwise). Exit status 0; 1 with a message on standard error
// when a file is not what it should be; 2 for a wrong command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console/console.h"
#include "platform/dos/dos.h"

namespace {

constexpr std::size_t UserRecordBytes = 176;
constexpr std::size_t HeaderBytes = 128;
constexpr std::size_t ReadChunkBytes = 1 << 20;
constexpr std::size_t OutputFlushBytes = 1 << 16;

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UsageError {};

// Where a path leads on this machine: a DOS path is mapped, names are matched
// without regard to case.
std::string HostPathOf(const std::string& path, const dos::Environment& env) {
  try {
    return dos::HostPath(path, env);
  } catch (const platform::Failure& f) {
    if (f.code() == platform::code::PathNotFound && path.size() >= 2 && path[1] == ':')
      throw ViewError(path + ": drive " + path.substr(0, 1) + ": is not mapped (set DOS_DRIVE_" +
                      path.substr(0, 1) + ")");
    throw ViewError(path + ": not a usable path");
  }
}

enum class Kind { Missing, File, Directory, Other };

Kind KindOf(const std::string& hostPath) {
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

// The whole of a regular file, read read-only in large blocks; nullopt when it
// does not exist and may be missing. what names the file in messages ("a user
// file").
std::optional<std::string> ReadWhole(const std::string& shown, const std::string& hostPath,
                                     const std::string& what, bool mayBeMissing) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && mayBeMissing) return std::nullopt;
    if (errno == ENOENT) throw ViewError(shown + ": no such file");
    if (errno == ENOTDIR) throw ViewError(shown + ": a part of the path is not a directory");
    throw ViewError("cannot open " + shown + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    ::close(fd);
    throw ViewError(shown + (directory ? " is a directory, not " : " is not a regular file, not ") +
                    what);
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::string chunk(ReadChunkBytes, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw ViewError("cannot read " + shown + ": " + std::strerror(error));
    }
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// Collects standard output and writes it in large pieces.
class Out {
 public:
  explicit Out(console::Charset charset) : charset_(charset) {}
  ~Out() { Flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // Plain ASCII of the program's own.
  Out& operator<<(std::string_view ascii) {
    buffer_ += ascii;
    if (buffer_.size() >= OutputFlushBytes) Flush();
    return *this;
  }
  // Bytes from the host's files, code page 437.
  Out& Text(std::string_view cp437) { return *this << console::Translate(cp437, charset_); }
  void Flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    std::fflush(stdout);
    buffer_.clear();
  }

 private:
  console::Charset charset_;
  std::string buffer_;
};

// A text field up to its NUL (all of it without one), trailing blanks removed.
std::string_view FieldText(std::string_view record, std::size_t offset, std::size_t size) {
  std::string_view field = record.substr(offset, size);
  field = field.substr(0, field.find('\0'));
  const std::size_t last = field.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view() : field.substr(0, last + 1);
}

// Bytes padded with blanks to width glyphs (every CP437 byte is one glyph).
std::string Padded(std::string_view bytes, std::size_t width) {
  std::string text(bytes);
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// DOS text lines: CR LF, a bare CR or a bare LF ends a line, Ctrl-Z ends the
// text.
std::vector<std::string> TextLines(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\x1A'));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(bytes.substr(start));
      break;
    }
    lines.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
    if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n') ++start;
  }
  return lines;
}

std::string Padded5(int value) {
  std::string text = std::to_string(value);
  if (text.size() < 5) text.insert(0, 5 - text.size(), '0');
  return text;
}

void ShowUsers(const std::string& path, const dos::Environment& env, Out& out) {
  const std::string host = HostPathOf(path, env);
  const std::string bytes = *ReadWhole(path, host, "a user file", false);
  if (bytes.size() % UserRecordBytes != 0)
    throw ViewError(path + " is not a user file: " + std::to_string(bytes.size()) +
                    " bytes are not a whole number of 176-byte records");
  out << "record user  status " << Padded("name", 30) << " " << Padded("city", 31) << " level\n";
  const std::string_view all(bytes);
  for (std::size_t r = 0; r * UserRecordBytes < all.size(); ++r) {
    const std::string_view record = all.substr(r * UserRecordBytes, UserRecordBytes);
    out << Padded(std::to_string(r + 1), 6) << " " << Padded(std::to_string(r), 5) << " "
        << Padded(std::to_string(static_cast<unsigned char>(record[0])), 6) << " ";
    out.Text(Padded(FieldText(record, 1, 30), 30)) << " ";
    out.Text(Padded(FieldText(record, 71, 31), 31)) << " ";
    out.Text(record.substr(134, 1)) << "\n";
  }
}

// The day that a header's weekday code stands for: the host numbers Sunday 1
// to Saturday 7, with Monday and Tuesday exchanged.
std::string_view WeekdayName(int code) {
  constexpr std::string_view names[] = {"Sunday",   "Tuesday", "Monday",  "Wednesday",
                                        "Thursday", "Friday",  "Saturday"};
  return code >= 1 && code <= 7 ? names[code - 1] : std::string_view();
}

// Reads the bodies of one base by the host version's rule; a grouped base's
// file is read once for its ten messages.
class Bodies {
 public:
  Bodies(std::string dir, std::string version, const dos::Environment& env)
      : dir_(std::move(dir)), version_(std::move(version)), env_(env) {}

  // The body of message number: its own file (version 15), or its part of
  // the group file (16 to 18), from its start-of-message line to the next one
  // or the end. problem tells why there is none.
  std::vector<std::string> Of(int number, std::string& problem) {
    if (version_ == "15") {
      const std::string name = Padded5(number) + ".msg";
      std::optional<std::string> bytes = Read(name, "a body file");
      if (!bytes) problem = "no body file " + name;
      return bytes ? TextLines(*bytes) : std::vector<std::string>{};
    }
    const std::string name = Padded5((number - 1) / 10 + 1) + ".MES";
    if (name != groupName_) {
      groupName_ = name;
      std::optional<std::string> bytes = Read(name, "a group file");
      groupFound_ = bytes.has_value();
      groupLines_ = bytes ? TextLines(*bytes) : std::vector<std::string>{};
    }
    if (!groupFound_) {
      problem = "no group file " + name;
      return {};
    }
    const std::string start = "\x18SOM" + std::to_string((number - 1) % 10);
    std::vector<std::string> body;
    bool inside = false, found = false;
    for (const std::string& line : groupLines_) {
      if (line.rfind("\x18SOM", 0) == 0) {
        if (inside) break;
        inside = line == start;
        found = found || inside;
        continue;
      }
      if (inside) body.push_back(line);
    }
    if (!found) problem = "no start-of-message line for slot " + start.substr(4) + " in " + name;
    return body;
  }

 private:
  std::optional<std::string> Read(const std::string& name, const std::string& what) {
    const std::string shown = dir_ + "/GTMSGS/" + name;
    return ReadWhole(shown, HostPathOf(shown, env_), what, true);
  }

  std::string dir_;
  std::string version_;
  const dos::Environment& env_;
  std::string groupName_;
  bool groupFound_ = false;
  std::vector<std::string> groupLines_;
};

void ShowBase(std::string dir, const std::string& version, const dos::Environment& env, Out& out) {
  if (version != "15" && version != "16" && version != "17" && version != "18")
    throw ViewError("host version " + version + " is not one of 15 to 18");
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  switch (KindOf(HostPathOf(dir, env))) {
    case Kind::Missing:
      throw ViewError(dir + ": no such directory");
    case Kind::Directory:
      break;
    default:
      throw ViewError(dir +
                      " is not a directory; a message base is the directory that holds "
                      "MESSAGE.CTL and GTMSGS");
  }
  const std::string path = dir + "/MESSAGE.CTL";
  std::optional<std::string> read = ReadWhole(path, HostPathOf(path, env), "a header file", true);
  if (!read) throw ViewError(path + ": no such file; " + dir + " is not a message base");
  const std::string& bytes = *read;
  if (bytes.size() % HeaderBytes != 0)
    throw ViewError(path + " is not a header file: " + std::to_string(bytes.size()) +
                    " bytes are not a whole number of 128-byte records");
  const std::string gtmsgs = dir + "/GTMSGS";
  const Kind gtmsgsKind = KindOf(HostPathOf(gtmsgs, env));
  if (gtmsgsKind == Kind::Missing)
    throw ViewError(gtmsgs + ": no such directory; the base has no message bodies");
  if (gtmsgsKind != Kind::Directory) throw ViewError(gtmsgs + " is not a directory");

  Bodies bodies(dir, version, env);
  const std::string_view all(bytes);
  for (std::size_t r = 0; r * HeaderBytes < all.size(); ++r) {
    const std::string_view h = all.substr(r * HeaderBytes, HeaderBytes);
    const int number = static_cast<unsigned char>(h[2]) * 256 + static_cast<unsigned char>(h[1]);
    const int weekday = static_cast<unsigned char>(h[113]);
    out << "message " << std::to_string(number) << " (record " << std::to_string(r + 1) << ")\n";
    out << "  from:      ";
    out.Text(FieldText(h, 3, 31)) << "\n  to:        ";
    out.Text(FieldText(h, 34, 31)) << "\n  subject:   ";
    out.Text(FieldText(h, 65, 31)) << "\n  date:      [";
    out.Text(h.substr(96, 8)) << "]  time: [";
    out.Text(h.substr(107, 5)) << "]  weekday: " << std::to_string(weekday);
    if (!WeekdayName(weekday).empty()) out << " (" << WeekdayName(weekday) << ")";
    out << "  addressed: " << std::to_string(static_cast<unsigned char>(h[118])) << "\n";
    if (number < 1) {
      out << "  (no body: number " << std::to_string(number) << ")\n";
      continue;
    }
    std::string problem;
    const std::vector<std::string> body = bodies.Of(number, problem);
    if (!problem.empty()) out << "  (" << problem << ")\n";
    for (const std::string& line : body) {
      out << "  | ";
      out.Text(line) << "\n";
    }
  }
}

constexpr const char* UsageText =
    "usage: gtview users <USER.CTL>\n"
    "       gtview base <directory> [--version 15..18]   (default 16)\n"
    "       gtview base <directory> <15..18>\n";

// The host version of "base <dir> [V | --version V | --version=V]".
std::string BaseVersion(const std::vector<std::string>& rest) {
  if (rest.empty()) return "16";
  if (rest.size() == 1 && rest[0].rfind("--version=", 0) == 0) return rest[0].substr(10);
  if (rest.size() == 1 && rest[0].rfind("-", 0) != 0) return rest[0];
  if (rest.size() == 2 && rest[0] == "--version") return rest[1];
  throw UsageError{};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const dos::Environment env = dos::ProcessEnvironment();
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(UsageText, stdout);
    return 0;
  }
  try {
    Out out(console::ProcessCharset());
    if (args.size() == 2 && args[0] == "users") {
      ShowUsers(args[1], env, out);
    } else if (args.size() >= 2 && args[0] == "base") {
      ShowBase(args[1], BaseVersion({args.begin() + 2, args.end()}), env, out);
    } else {
      throw UsageError{};
    }
  } catch (const UsageError&) {
    std::fputs(UsageText, stderr);
    return 2;
  } catch (const ViewError& e) {
    std::fprintf(stderr, "gtview: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gtview: %s\n", e.what());
    return 1;
  }
  return 0;
}
