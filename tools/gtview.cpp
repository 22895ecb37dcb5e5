// gtview: a read-only inspector of the GT host's files.
//
//   gtview users <USER.CTL>                 the user records
//   gtview base <dir> [--version V]         the messages of a base: headers of
//   gtview base <dir> V                     MESSAGE.CTL, bodies from GTMSGS by
//                                           the rule of host version V (15 to
//                                           18; when not given, line 9 of
//                                           GTPATH's QUORVANE.CNF, else 16)
//   gtview check [N]                        what a run of quorvane for
//                                           questionnaire N (every one found
//                                           when not given) would touch, one
//                                           line per item: ok, warn or FAIL
//
// A path is a Linux path or a DOS path (D:\GT\USER.CTL with DOS_DRIVE_D set);
// names are found without regard to letter case, as the host finds them.
// Files are read through the DOS layer's inspection handle
// (dos::File::OpenToInspect), as check reads them: read-only, with no share
// mode or lock of any kind, so a running node is never held up and nothing is
// ever written. Text is code page
// 437: shown as UTF-8 when the locale's character set is UTF-8, raw otherwise;
// control bytes never reach the terminal as controls (their CP437 glyphs in
// UTF-8, "?" otherwise). Exit status 0; 1 with a message on standard error
// when a file is not what it should be; 2 for a wrong command line.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/process/about.h"
#include "platform/process/printable.h"
#include "platform/process/privileges.h"
#include "tools/check.h"
#include "tools/init.h"
#include "upgrade/rules/config.h"

namespace {

using gtfiles::MessageHeader;
using gtfiles::UserRecord;
using process::Failure;
namespace code = process::code;

constexpr std::size_t ReadChunkBytes = 1 << 20;
// The largest file a DOS file system holds (FAT: 2^32 - 1 bytes).
constexpr std::uint64_t MaxDosFileBytes = 0xFFFFFFFFu;
// The longest part of a text line that a listing shows; the rest of a longer
// line is read past, so memory stays bounded.
constexpr std::size_t LineCapBytes = 64 * 1024;
constexpr std::size_t OutputFlushBytes = 1 << 16;

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UsageError {};

// gtview's words for a path that the DOS layer cannot map: a drive that no
// DOS_DRIVE_X maps, or no usable path; nullopt when the path maps (a failure
// then lies on the way on the host).
std::optional<std::string> UnmappedPath(const std::string& path, const dos::Environment& env) {
  try {
    dos::HostPath(path, env);
    return std::nullopt;
  } catch (const Failure& f) {
    if (f.code() == code::PathNotFound && path.size() >= 2 && path[1] == ':')
      return path + ": drive " + path.substr(0, 1) + ": is not mapped (set DOS_DRIVE_" +
             path.substr(0, 1) + ")";
    return path + ": not a usable path";
  }
}

// gtview's message for a failure of the DOS layer on path.
ViewError ViewErrorOf(const Failure& f, const std::string& path, const dos::Environment& env) {
  if (const std::optional<std::string> unmapped = UnmappedPath(path, env))
    return ViewError(*unmapped);
  if (f.code() == code::FileNotFound) return ViewError(path + ": no such file");
  // A directory on the way that is a file: the layer names it in the detail.
  if (f.code() == code::PathNotFound && !f.detail().empty())
    return ViewError(path + ": a part of the path is not a directory");
  if (!f.detail().empty()) return ViewError(f.detail());
  return ViewError("cannot open " + path + ": error " + std::to_string(f.code()));
}

// What a path names, by the DOS layer; behind a directory on the way that is
// a file there is nothing.
dos::Kind KindOf(const std::string& path, const dos::Environment& env) {
  try {
    return dos::KindOf(path, env);
  } catch (const Failure& f) {
    if (f.code() == code::PathNotFound && !UnmappedPath(path, env)) return dos::Kind::Missing;
    throw ViewErrorOf(f, path, env);
  }
}

// The directory that a path on the command line names its file in.
std::string DirectoryOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos)
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  return path.substr(0, separator == 0 ? 1 : separator);
}

// A regular file opened through the DOS layer's inspection handle (no share
// mode, no lock test); nullopt when it does not exist and may be missing.
// what names the file in messages ("a user file"). A file larger than a DOS
// file can be is not listed. trees are the directories that the command
// line names (beside the drives and GTPATH): the file must lie inside one.
std::optional<dos::File> OpenListed(const std::string& path, const dos::Environment& env,
                                    const std::string& what, bool mayBeMissing,
                                    const dos::Trees& trees) {
  try {
    switch (dos::KindOf(path, env)) {
      case dos::Kind::Missing:
        if (mayBeMissing) return std::nullopt;
        throw ViewError(path + ": no such file");
      case dos::Kind::Directory:
        throw ViewError(path + " is a directory, not " + what);
      case dos::Kind::Other:
        throw ViewError(path + " is not a regular file, not " + what);
      case dos::Kind::File:
        break;
    }
    dos::File file = dos::File::OpenToInspect(path, env, trees);
    if (const std::uint64_t length = file.Length(); length > MaxDosFileBytes)
      throw ViewError(path + ": " + std::to_string(length) +
                      " bytes, more than a DOS file can hold (" + std::to_string(MaxDosFileBytes) +
                      "), so it is no file of the host: too large to list");
    return file;
  } catch (const Failure& f) {
    throw ViewErrorOf(f, path, env);
  }
}

// Reads the records of a file in blocks of RecordBlock records, memory
// bounded whatever the file's size; each whole record goes to show with its
// index.
template <class Record, class Show>
void ForEachRecord(dos::File& file, const std::string& path, const dos::Environment& env,
                   Show&& show) {
  constexpr std::size_t RecordBlock = ReadChunkBytes / Record::Bytes;
  dos::ReadBuffer block(RecordBlock * Record::Bytes);
  const std::uint64_t count = file.Length() / Record::Bytes;
  for (std::uint64_t first = 0; first < count; first += RecordBlock) {
    std::size_t got = 0;
    try {
      got = file.ReadAt(first * Record::Bytes, block.data(), block.size());
    } catch (const Failure& f) {
      throw ViewErrorOf(f, path, env);
    }
    for (std::size_t i = 0; (i + 1) * Record::Bytes <= got && first + i < count; ++i) {
      Record record;
      std::copy_n(block.data() + i * Record::Bytes, Record::Bytes,
                  reinterpret_cast<char*>(record.bytes.data()));
      show(first + i, record);
    }
  }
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
std::string FieldText(std::string field) {
  field.resize(std::min(field.size(), field.find('\0')));
  const std::size_t last = field.find_last_not_of(' ');
  field.resize(last == std::string::npos ? 0 : last + 1);
  return field;
}

// Bytes padded with blanks to width glyphs (every CP437 byte is one glyph).
std::string Padded(std::string_view bytes, std::size_t width) {
  std::string text(bytes);
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Every listing fits the 80 columns of the terminal that quorvane asks for,
// whatever the data: a field that does not fit its column goes on in the
// same column of the next lines.
constexpr std::size_t ScreenColumns = 80;

// Bytes cut into pieces of at most width glyphs (every CP437 byte is one
// glyph), as words are wrapped: at the last blank that fits, which starts
// no piece and ends none, else at width; at least one piece.
std::vector<std::string_view> Wrapped(std::string_view bytes, std::size_t width) {
  std::vector<std::string_view> pieces;
  while (bytes.size() > width) {
    const std::size_t blank = bytes.substr(0, width + 1).find_last_of(' ');
    if (blank == std::string_view::npos || blank == 0) {
      pieces.push_back(bytes.substr(0, width));
      bytes.remove_prefix(width);
    } else {
      pieces.push_back(bytes.substr(0, blank));
      bytes.remove_prefix(blank + 1);
    }
  }
  pieces.push_back(bytes);
  return pieces;
}

std::size_t Digits(std::uint64_t value) {
  return std::to_string(value).size();
}

void ShowUsers(const std::string& path, const dos::Environment& env, Out& out) {
  dos::File file = *OpenListed(path, env, "a user file", false, {DirectoryOf(path)});
  const std::uint64_t length = file.Length();
  if (length % UserRecord::Bytes != 0)
    throw ViewError(path + " is not a user file: " + std::to_string(length) +
                    " bytes are not a whole number of " + std::to_string(UserRecord::Bytes) +
                    "-byte records");
  // The number columns are as wide as the file's largest numbers need; the
  // city, last, has the rest of the 80 columns.
  const std::uint64_t count = length / UserRecord::Bytes;
  const std::size_t recordWidth = std::max<std::size_t>(6, Digits(count));
  const std::size_t userWidth = std::max<std::size_t>(4, Digits(count == 0 ? 0 : count - 1));
  const std::size_t cityColumn =
      recordWidth + 1 + userWidth + 1 + 7 + 6 + UserRecord::UserNameBytes + 1;
  const std::size_t cityWidth = ScreenColumns - cityColumn;
  out << Padded("record", recordWidth) << " " << Padded("user", userWidth) << " status level "
      << Padded("name", UserRecord::UserNameBytes) << " city\n";
  ForEachRecord<UserRecord>(file, path, env, [&](std::uint64_t r, const UserRecord& user) {
    out << Padded(std::to_string(r + 1), recordWidth) << " " << Padded(std::to_string(r), userWidth)
        << " " << Padded(std::to_string(user.bytes[UserRecord::StatusOffset]), 6) << " ";
    out.Text(Padded(std::string(1, user.accessLevel()), 5)) << " ";
    const std::string name =
        FieldText(user.field(UserRecord::UserNameOffset, UserRecord::UserNameBytes));
    const std::string city = FieldText(user.cityField());
    if (city.empty()) {
      out.Text(name) << "\n";
      return;
    }
    out.Text(Padded(name, UserRecord::UserNameBytes)) << " ";
    bool first = true;
    for (const std::string_view piece : Wrapped(city, cityWidth)) {
      if (!first) out << std::string(cityColumn, ' ');
      first = false;
      out.Text(piece) << "\n";
    }
  });
}

// The day that a header's weekday code stands for: the host numbers Sunday 1
// to Saturday 7, with Monday and Tuesday exchanged.
std::string_view WeekdayName(int code) {
  constexpr std::string_view names[] = {"Sunday",   "Tuesday", "Monday",  "Wednesday",
                                        "Thursday", "Friday",  "Saturday"};
  return code >= 1 && code <= 7 ? names[code - 1] : std::string_view();
}

// Shows the bodies of one base by the host version's rule, line by line as
// they are read (a line cut at LineCapBytes), so no body is held in memory. A
// grouped base's file is read through once for where its ten slots start.
class Bodies {
 public:
  Bodies(std::string dir, std::string version, const dos::Environment& env)
      : dir_(std::move(dir)), version_(std::move(version)), env_(env) {}

  // Shows the body of message number: its own file (version 15), or its
  // part of the group file (16 to 18), from its start-of-message line to the
  // next one or the end; or why there is none.
  void Show(int number, Out& out) {
    if (!gtfiles::GroupedHostVersion(version_)) {
      const std::string name = gtfiles::MsgBodyName(number);
      std::optional<dos::File> file = Open(name, "a body file");
      if (!file) {
        out << "  (no body file " << name << ")\n";
        return;
      }
      ShowLines(*file, 0, name, out);
      return;
    }
    const std::string name = gtfiles::GroupFileName(number);
    if (name != groupName_) {
      groupName_ = name;
      group_ = Open(name, "a group file");
      slotStarts_.fill(std::nullopt);
      if (group_) FindSlots(name);
    }
    if (!group_) {
      out << "  (no group file " << name << ")\n";
      return;
    }
    const int slot = gtfiles::MesSlotNumber(number);
    if (slot < 0 || slot >= Slots || !slotStarts_[static_cast<std::size_t>(slot)]) {
      out << "  (no start-of-message line for slot " << std::to_string(slot) << " in " << name
          << ")\n";
      return;
    }
    ShowLines(*group_, *slotStarts_[static_cast<std::size_t>(slot)], name, out);
  }

 private:
  static constexpr int Slots = 10;
  static constexpr std::size_t BodyColumns = ScreenColumns - 4;  // after "  | "

  std::string Shown(const std::string& name) const {
    return dir_ + "/" + gtfiles::BodyDirectoryName + "/" + name;
  }

  std::optional<dos::File> Open(const std::string& name, const std::string& what) {
    return OpenListed(Shown(name), env_, what, true, {dir_});
  }

  // Where the body of each slot starts: the line after the first
  // start-of-message line of that slot.
  void FindSlots(const std::string& name) {
    try {
      dos::TextReader reader(*group_, ReadChunkBytes, dos::TextEnd::CtrlZ, LineCapBytes);
      std::string_view line;
      while (reader.NextView(line)) {
        if (!gtfiles::IsStartOfMessageLine(line)) continue;
        for (int slot = 0; slot < Slots; ++slot) {
          auto& start = slotStarts_[static_cast<std::size_t>(slot)];
          if (!start && line == gtfiles::StartOfMessageLine(slot)) start = reader.Offset();
        }
      }
    } catch (const Failure& f) {
      throw ViewErrorOf(f, Shown(name), env_);
    }
  }

  // The lines from offset up to the next start-of-message line or the end.
  void ShowLines(dos::File& file, std::uint64_t offset, const std::string& name, Out& out) {
    try {
      dos::TextReader reader(file, ReadChunkBytes, dos::TextEnd::CtrlZ, LineCapBytes);
      if (offset > 0) reader.Seek(offset);
      std::string_view line;
      while (reader.NextView(line)) {
        if (gtfiles::IsStartOfMessageLine(line) && gtfiles::GroupedHostVersion(version_)) break;
        // A line longer than the columns after "  | " goes on after "  : ",
        // cut exactly where the columns end, so every blank stays.
        std::string_view rest = line;
        out << "  | ";
        while (rest.size() > BodyColumns) {
          out.Text(rest.substr(0, BodyColumns)) << "\n  : ";
          rest.remove_prefix(BodyColumns);
        }
        out.Text(rest) << "\n";
        if (reader.LastLineCut())
          out << "  (cut: the line is longer than " << std::to_string(LineCapBytes) << " bytes)\n";
      }
    } catch (const Failure& f) {
      throw ViewErrorOf(f, Shown(name), env_);
    }
  }

  std::string dir_;
  std::string version_;
  const dos::Environment& env_;
  std::string groupName_;
  std::optional<dos::File> group_;
  std::array<std::optional<std::uint64_t>, Slots> slotStarts_{};
};

void ShowBase(std::string dir, const std::string& version, const dos::Environment& env, Out& out) {
  if (!gtfiles::KnownHostVersion(version))
    throw ViewError("host version " + version + " is not one of 15 to 18");
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  switch (KindOf(dir, env)) {
    case dos::Kind::Missing:
      throw ViewError(dir + ": no such directory");
    case dos::Kind::Directory:
      break;
    default:
      throw ViewError(dir +
                      " is not a directory; a message base is the directory that holds "
                      "MESSAGE.CTL and GTMSGS");
  }
  const std::string path = dir + "/" + gtfiles::HeaderFileName;
  std::optional<dos::File> headers = OpenListed(path, env, "a header file", true, {dir});
  if (!headers) throw ViewError(path + ": no such file; " + dir + " is not a message base");
  const std::uint64_t length = headers->Length();
  if (length % MessageHeader::Bytes != 0)
    throw ViewError(path + " is not a header file: " + std::to_string(length) +
                    " bytes are not a whole number of " + std::to_string(MessageHeader::Bytes) +
                    "-byte records");
  const std::string gtmsgs = dir + "/" + gtfiles::BodyDirectoryName;
  const dos::Kind gtmsgsKind = KindOf(gtmsgs, env);
  if (gtmsgsKind == dos::Kind::Missing)
    throw ViewError(gtmsgs + ": no such directory; the base has no message bodies");
  if (gtmsgsKind != dos::Kind::Directory) throw ViewError(gtmsgs + " is not a directory");

  Bodies bodies(dir, version, env);
  ForEachRecord<MessageHeader>(*headers, path, env, [&](std::uint64_t r, const MessageHeader& h) {
    const int number = h.number();
    const int weekday = h.bytes[MessageHeader::WeekdayOffset];
    const auto text = [&h](std::size_t offset) {
      return FieldText(h.field(offset, MessageHeader::TextFieldBytes));
    };
    out << "message " << std::to_string(number) << " (record " << std::to_string(r + 1) << ")\n";
    out << "  from:      ";
    out.Text(text(MessageHeader::FromNameOffset)) << "\n  to:        ";
    out.Text(text(MessageHeader::ToNameOffset)) << "\n  subject:   ";
    out.Text(text(MessageHeader::SubjectOffset)) << "\n  date:      [";
    out.Text(h.field(MessageHeader::DateTextOffset, MessageHeader::DateTextBytes)) << "]  time: [";
    out.Text(h.field(MessageHeader::TimeTextOffset, MessageHeader::TimeTextBytes))
        << "]  weekday: " << std::to_string(weekday);
    if (!WeekdayName(weekday).empty()) out << " (" << WeekdayName(weekday) << ")";
    out << "  addressed: " << std::to_string(h.bytes[MessageHeader::AddressedFlagOffset]) << "\n";
    if (number < 1) {
      out << "  (no body: number " << std::to_string(number) << ")\n";
      return;
    }
    bodies.Show(number, out);
  });
}

constexpr const char* UsageText =
    "usage: gtview users <USER.CTL>\n"
    "       gtview base <directory> [--version 15..18]  (16, or QUORVANE.CNF line 9)\n"
    "       gtview base <directory> <15..18>\n"
    "       gtview check [questionnaire]\n"
    "       gtview init [directory] [--questionnaire N] [--sysop NAME] [--version V]\n"
    "                   [--public DIR] [--users DIR] [--sysop-base DIR] [--lan DIR]\n";

constexpr const char* HelpText =
    "\n"
    "List a GT host's user file and message bases without changing them, or check\n"
    "everything a run of quorvane would touch before a caller is on line.\n"
    "\n"
    "  users      the records of a user file\n"
    "  base       the headers and bodies of a message base, by the host version\n"
    "             (when not given, line 9 of the QUORVANE.CNF that GTPATH names)\n"
    "  check      GTPATH and the drives, QUORVANE.CNF as quorvane reads it, the\n"
    "             user file, the bases, the logs, and the answer, master and\n"
    "             template files of the questionnaire (every one found when it is\n"
    "             not given): one line per item, ok, warn or FAIL; exit status 0,\n"
    "             1 with a warning, 2 with a failure\n"
    "  init       a starting QUORVANE.CNF and the templates of questionnaire N\n"
    "             (1 when not given) in the GT directory (GTPATH when not given),\n"
    "             never over a file that is there, then the check; on a terminal\n"
    "             it asks for what the options do not give\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Full documentation: gtview(1) and /usr/share/doc/gt-quorvane/README.md\n";

// Every item on standard output, one line each; the exit status by the worst.
int ShowCheck(const std::optional<std::string>& questionnaire, const dos::Environment& env,
              Out& out) {
  const std::vector<tools::Finding> findings = tools::CheckGtDirectory(env, questionnaire);
  // On a terminal each item is wrapped to its 80 columns, the lines after
  // the first indented under the text; elsewhere (a pipe, a file) it stays
  // one line, for grep.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (const tools::Finding& finding : findings) {
    const std::string line = tools::FindingLine(finding);
    if (!terminal) {
      out.Text(line) << "\n";
      continue;
    }
    constexpr std::size_t Indent = 5;  // "ok   ", "warn ", "FAIL "
    out.Text(line.substr(0, Indent));
    bool first = true;
    for (const std::string_view piece :
         Wrapped(std::string_view(line).substr(Indent), ScreenColumns - Indent)) {
      if (!first) out << std::string(Indent, ' ');
      first = false;
      out.Text(piece) << "\n";
    }
  }
  return tools::CheckExitStatus(findings);
}

// The options of init: "--name value" or "--name=value"; the directory, a
// word without "--", at most once. given holds the names that were given.
tools::InitOptions InitOptionsOf(const std::vector<std::string>& words,
                                 std::vector<std::string>& given) {
  tools::InitOptions o;
  bool haveDir = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0) {
      if (haveDir) throw UsageError{};
      o.gtDir = word;
      haveDir = true;
      given.push_back("directory");
      continue;
    }
    std::string name = word.substr(2), value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= words.size()) throw UsageError{};
      value = words[++i];
    }
    if (name == "questionnaire")
      o.questionnaire = value;
    else if (name == "sysop")
      o.sysopName = value;
    else if (name == "version")
      o.hostVersion = value;
    else if (name == "public")
      o.publicBase = value;
    else if (name == "users")
      o.userBase = value;
    else if (name == "sysop-base")
      o.sysopBase = value;
    else if (name == "lan")
      o.lanUserDir = value;
    else
      throw UsageError{};
    given.push_back(name);
  }
  return o;
}

bool Given(const std::vector<std::string>& given, const std::string& name) {
  return std::find(given.begin(), given.end(), name) != given.end();
}

// One question on the terminal: the answer, or the default for an empty one
// (or at the end of the input).
std::string Ask(const std::string& question, const std::string& byDefault) {
  std::fputs(process::Printable(question + " [" + byDefault + "]: ").c_str(), stdout);
  std::fflush(stdout);
  std::string answer;
  int c = 0;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') answer += static_cast<char>(c);
  if (c == EOF) std::fputs("\n", stdout);
  return answer.empty() ? byDefault : answer;
}

// What the options leave open, asked on the terminal; an answer that
// quorvane would not take is asked again.
void AskForTheRest(tools::InitOptions& o, const std::vector<std::string>& given) {
  const auto ask = [](std::string& value, const std::string& question,
                      const std::function<std::string(const std::string&)>& problem) {
    for (;;) {
      const std::string answer = Ask(question, value);
      const std::string why = problem(answer);
      if (why.empty()) {
        value = answer;
        return;
      }
      std::fputs(("  " + process::Printable(why) + "\n").c_str(), stdout);
    }
  };
  const auto with = [&o](auto set) {
    return [&o, set](const std::string& answer) {
      tools::InitOptions trial = o;
      set(trial, answer);
      return tools::InitProblem(trial);
    };
  };
  if (!Given(given, "directory"))
    ask(o.gtDir, "GT directory (GTPATH)",
        with([](tools::InitOptions& t, const std::string& a) { t.gtDir = a; }));
  if (!Given(given, "questionnaire"))
    ask(o.questionnaire, "Questionnaire number",
        with([](tools::InitOptions& t, const std::string& a) { t.questionnaire = a; }));
  if (!Given(given, "sysop"))
    ask(o.sysopName, "Sysop's name (line 8)",
        with([](tools::InitOptions& t, const std::string& a) { t.sysopName = a; }));
  if (!Given(given, "version"))
    ask(o.hostVersion, "GT version, 15 to 18 (line 9)",
        with([](tools::InitOptions& t, const std::string& a) { t.hostVersion = a; }));
  const tools::StartingFile config = tools::StartingFiles(o).front();
  struct Base {
    const char* name;
    const char* question;
    std::optional<std::string> tools::InitOptions::*field;
    std::size_t line;
  };
  const Base bases[] = {
      {"public", "Public message base (line 3)", &tools::InitOptions::publicBase, 2},
      {"users", "User message base (line 4)", &tools::InitOptions::userBase, 3},
      {"sysop-base", "Sysop message base (line 5)", &tools::InitOptions::sysopBase, 4},
  };
  for (const Base& b : bases) {
    if (Given(given, b.name)) continue;
    std::string value = config.lines[b.line];
    ask(value, b.question, [](const std::string& a) {
      return a.empty() ? std::string("a message base needs its directory") : std::string();
    });
    o.*b.field = value;
  }
  if (!Given(given, "lan")) {
    const std::string answer =
        Ask("LAN mode: the directory of the shared USER.CTL (none: off)", "none");
    if (answer != "none") o.lanUserDir = answer;
  }
}

// init: the options (and on a terminal the answers), the files written or
// kept, then the check of the GT directory with that questionnaire.
int Init(const std::vector<std::string>& words, const dos::Environment& env, Out& out) {
  std::vector<std::string> given;
  tools::InitOptions o = InitOptionsOf(words, given);
  if (!Given(given, "directory")) o.gtDir = env("GTPATH").value_or("");
  if (isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) AskForTheRest(o, given);
  std::vector<tools::InitResult> results;
  try {
    results = tools::WriteStartingFiles(o, env);
  } catch (const std::runtime_error& e) {
    throw ViewError(e.what());
  }
  for (const tools::InitResult& r : results)
    out << (r.written ? "wrote " : "kept  ") << process::Printable(r.path)
        << (r.written ? "" : " (it is there already)") << "\n";
  out << "\ngtview check " << process::Printable(o.questionnaire)
      << " with GTPATH=" << process::Printable(upgrade::ShellWord(o.gtDir)) << ":\n";
  const std::string gtDir = o.gtDir;
  const dos::Environment checked = [env, gtDir](const std::string& name) {
    return name == "GTPATH" ? std::optional<std::string>(gtDir) : env(name);
  };
  return ShowCheck(o.questionnaire, checked, out);
}

// The host version of "base <dir> [V | --version V | --version=V]"; without
// one, line 9 of the QUORVANE.CNF that GTPATH names, as a run takes it, and
// 16 when there is no such file.
std::string BaseVersion(const std::vector<std::string>& rest, const dos::Environment& env) {
  if (rest.size() == 1 && rest[0].rfind("--version=", 0) == 0) return rest[0].substr(10);
  if (rest.size() == 1 && rest[0].rfind("-", 0) != 0) return rest[0];
  if (rest.size() == 2 && rest[0] == "--version") return rest[1];
  if (!rest.empty()) throw UsageError{};
  std::optional<std::string> configured;
  try {
    configured = tools::ConfiguredHostVersion(env);
  } catch (const Failure& f) {
    throw ViewErrorOf(f, "GTPATH's QUORVANE.CNF", env);
  }
  if (!configured) return "16";
  if (!gtfiles::KnownHostVersion(*configured))
    throw ViewError("host version '" + *configured +
                    "' on line 9 of GTPATH's QUORVANE.CNF is not one of 15 to 18 (correct the "
                    "line, or give the version: --version 16)");
  return *configured;
}

// Started as root, gtview gives up root's rights before it opens a file of
// the board: it runs as GT_USER, else as the owner of the GT directory
// (GTPATH), or, without GTPATH, of the directory its command line names.
std::string GiveUpRoot(const std::vector<std::string>& args, const dos::Environment& env) {
  if (!process::StartedAsRoot()) return {};
  std::string named;
  if (const std::optional<std::string> gtPath = env("GTPATH"); gtPath && !gtPath->empty())
    named = *gtPath;
  else if (args.size() >= 2 && args[0] == "users")
    named = DirectoryOf(args[1]);
  else if (args.size() >= 2 && (args[0] == "base" || args[0] == "init"))
    named = args[1];
  std::string dir;
  if (!named.empty()) {
    try {
      dir = dos::HostPath(named, env);
    } catch (const Failure&) {
      // Not to be found: gtview, as nobody, reports it.
    }
  }
  return process::GiveUpRoot(dir, env, process::RootOwned::AsNobody);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const dos::Environment env = dos::ProcessEnvironment();
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(UsageText, stdout);
    std::fputs(HelpText, stdout);
    return 0;
  }
  if (process::OnlyWord(argc, argv, "--version")) {
    std::fputs(process::VersionText("gtview").c_str(), stdout);
    return 0;
  }
  if (const std::string reason = GiveUpRoot(args, env); !reason.empty()) {
    std::fputs(process::Printable("gtview: " + reason).append("\n").c_str(), stderr);
    return 2;
  }
  try {
    Out out(console::ProcessCharset());
    if (!args.empty() && args.size() <= 2 && args[0] == "check") {
      return ShowCheck(args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt, env,
                       out);
    } else if (args.size() == 2 && args[0] == "users") {
      ShowUsers(args[1], env, out);
    } else if (!args.empty() && args[0] == "init") {
      return Init({args.begin() + 1, args.end()}, env, out);
    } else if (args.size() >= 2 && args[0] == "base") {
      ShowBase(args[1], BaseVersion({args.begin() + 2, args.end()}, env), env, out);
    } else {
      throw UsageError{};
    }
  } catch (const UsageError&) {
    std::fputs(UsageText, stderr);
    return 2;
  } catch (const ViewError& e) {
    // Paths come from the command line and the configuration: shown as text.
    std::fputs(process::Printable("gtview: " + std::string(e.what())).append("\n").c_str(), stderr);
    return 1;
  } catch (const std::exception& e) {
    std::fputs(process::Printable("gtview: " + std::string(e.what())).append("\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
