// gtview's listings of a user file and of a message base (listing.h).
#include "tools/listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"
#include "upgrade/rules/config.h"

namespace tools {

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

}  // namespace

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

namespace {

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

std::size_t Digits(std::uint64_t value) {
  return std::to_string(value).size();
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

}  // namespace

// The directory that a path on the command line names its file in.
std::string DirectoryOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos)
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  return path.substr(0, separator == 0 ? 1 : separator);
}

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

}  // namespace tools
