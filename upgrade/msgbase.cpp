#include "upgrade/msgbase.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "gtfiles/little_endian.h"
#include "upgrade/locations.h"
#include "upgrade/record_check.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace code = process::code;

constexpr std::uint64_t WholeFileLockBytes = 0xFFFFFFFFull;  // 2^32 - 1

// The record of a body's write, in the base's directory.
constexpr const char* PostNoteName = "QUORVANE.PST";
// A record larger than this is none of the program's (a body is a few
// kilobytes): it is not read.
constexpr std::uint64_t PostNoteLimitBytes = 4 << 20;

// The record's fields, little-endian.
constexpr std::size_t NoteSignatureOffset = 0;
constexpr std::size_t NoteSignatureBytes = 8;
constexpr std::size_t NoteNumberOffset = 8;
constexpr std::size_t NoteDeviceOffset = 16;
constexpr std::size_t NoteInodeOffset = 24;
constexpr std::size_t NoteStartOffset = 32;
constexpr std::size_t NoteLengthOffset = 40;
constexpr std::size_t NoteFieldBytes = 8;
constexpr std::size_t NoteBodyOffset = 48;
constexpr std::size_t NoteCheckBytes = RecordCheckBytes;
static_assert(NoteSignatureOffset + NoteSignatureBytes == NoteNumberOffset);
static_assert(NoteNumberOffset + NoteFieldBytes == NoteDeviceOffset);
static_assert(NoteDeviceOffset + NoteFieldBytes == NoteInodeOffset);
static_assert(NoteInodeOffset + NoteFieldBytes == NoteStartOffset);
static_assert(NoteStartOffset + NoteFieldBytes == NoteLengthOffset);
static_assert(NoteLengthOffset + NoteFieldBytes == NoteBodyOffset);
static_assert(NoteBodyOffset + NoteCheckBytes == PostNote::FixedBytes);
constexpr std::string_view NoteSignature = "QVPOST\r\n";
static_assert(NoteSignature.size() == NoteSignatureBytes);

std::string NotePath(const std::string& baseDir) {
  return baseDir + PostNoteName;
}

// Whether the group file ends with what a post wrote from start on (all of
// it, or its beginning when the write was cut short), with nothing after it.
// False for anything else: those bytes are not shown to be the program's.
bool EndsWithOwnWrite(dos::File& group, std::uint64_t start, std::string_view written) {
  const std::uint64_t length = group.Length();
  if (length <= start || length - start > written.size()) return false;
  std::string now(static_cast<std::size_t>(length - start), '\0');
  if (group.ReadAt(start, now.data(), now.size()) != now.size()) return false;
  return written.substr(0, now.size()) == now;
}

// The record's name holds only a regular file of the program's own: a link
// there is removed (the link only), a directory or anything else stops the
// post with 75 before anything is changed. True when a file is there.
bool NoteThere(const dos::Name& name, const dos::Environment& env) {
  const std::string& path = name.dosPath();
  const dos::Entry entry = name.entry();
  if (entry == dos::Entry::Directory || entry == dos::Entry::Other)
    throw Failure(code::PathFileAccessError, dos::WriteRefusal(path, dos::WriteUse::Write, env));
  if (entry == dos::Entry::SymbolicLink) dos::DeleteLink(path, env);
  return entry == dos::Entry::File;
}

}  // namespace

std::string EncodePostNote(const PostNote& note) {
  std::string bytes(NoteBodyOffset, '\0');
  bytes.replace(NoteSignatureOffset, NoteSignatureBytes, NoteSignature);
  gtfiles::PutLittleEndian(bytes, NoteNumberOffset, note.number, NoteFieldBytes);
  gtfiles::PutLittleEndian(bytes, NoteDeviceOffset, note.groupFile.device, NoteFieldBytes);
  gtfiles::PutLittleEndian(bytes, NoteInodeOffset, note.groupFile.inode, NoteFieldBytes);
  gtfiles::PutLittleEndian(bytes, NoteStartOffset, note.startOffset, NoteFieldBytes);
  gtfiles::PutLittleEndian(bytes, NoteLengthOffset, note.body.size(), NoteFieldBytes);
  bytes += note.body;
  const std::size_t checkAt = bytes.size();
  bytes.resize(checkAt + NoteCheckBytes);
  PutRecordCheck(bytes, checkAt);
  return bytes;
}

bool DecodePostNote(std::string_view bytes, PostNote& note) {
  if (bytes.size() < PostNote::FixedBytes ||
      bytes.substr(NoteSignatureOffset, NoteSignatureBytes) != NoteSignature)
    return false;
  const std::uint64_t length = gtfiles::GetLittleEndian(bytes, NoteLengthOffset, NoteFieldBytes);
  if (length != bytes.size() - PostNote::FixedBytes) return false;
  if (!RecordCheckHolds(bytes, bytes.size() - NoteCheckBytes)) return false;
  note = {};
  note.number = gtfiles::GetLittleEndian(bytes, NoteNumberOffset, NoteFieldBytes);
  note.groupFile.device = gtfiles::GetLittleEndian(bytes, NoteDeviceOffset, NoteFieldBytes);
  note.groupFile.inode = gtfiles::GetLittleEndian(bytes, NoteInodeOffset, NoteFieldBytes);
  note.startOffset = gtfiles::GetLittleEndian(bytes, NoteStartOffset, NoteFieldBytes);
  note.body = std::string(bytes.substr(NoteBodyOffset, static_cast<std::size_t>(length)));
  return true;
}

int DayOfWeek(RunContext& context) {
  return context.now().weekday + 1;
}

int ComputeWeekdayCode(RunContext& context) {
  return WeekdayCode(DayOfWeek(context));
}

HeaderFile HeaderFile::Open(const dos::Environment& env, const std::string& baseDir, bool lanMode) {
  HeaderFile header;
  header.file_ = dos::File::Open(baseDir + gtfiles::HeaderFileName, dos::Mode::Random,
                                 lanMode ? dos::Share::DenyWrite : dos::Share::Compatibility, env);
  if (lanMode) {
    header.file_.Lock(0, WholeFileLockBytes);
    header.locked_ = true;
  }
  return header;
}

int HeaderFile::NextNumber() {
  recordCount_ = file_.Length() / MessageHeader::Bytes;
  if (recordCount_ < 1) throw Failure(process::code::BadRecordNumber);
  MessageHeader last;
  std::size_t got =
      file_.ReadAt((recordCount_ - 1) * MessageHeader::Bytes, last.bytes.data(), last.bytes.size());
  if (got != MessageHeader::Bytes) throw Failure(process::code::BadRecordNumber);
  return NextMessageNumber(last.number());
}

void HeaderFile::WriteRecord(const MessageHeader& header) {
  file_.WriteAt(recordCount_ * MessageHeader::Bytes, header.bytes.data(), header.bytes.size());
  ++recordCount_;
}

void HeaderFile::Close() {
  if (locked_) {
    file_.Unlock(0, WholeFileLockBytes);
    locked_ = false;
  }
  file_.Close();
}

MessageBody::MessageBody(dos::File file, std::string dosPath, bool grouped,
                         std::uint64_t startOffset, std::string notePath, int number,
                         std::optional<dos::Name> noteFree)
    : file_(std::move(file)),
      dosPath_(std::move(dosPath)),
      grouped_(grouped),
      startOffset_(startOffset),
      notePath_(std::move(notePath)),
      number_(number),
      noteFree_(std::move(noteFree)) {}

void MessageBody::DropNote(const dos::Environment& env) {
  if (note_.IsOpen()) {
    note_.Delete();
    note_.Close();
  } else {
    dos::DeleteIfThere(notePath_, env);
  }
}

void MessageBody::WriteLine(std::string_view line) {
  text_ += line;
  text_ += "\r\n";
}

void MessageBody::Close(const dos::Environment& env) {
  if (grouped_ && !text_.empty()) {
    // The record of the write comes first: a stop after it leaves what the
    // next post needs to take the body away again.
    const dos::FileIdentity identity = file_.Identity();
    const std::string record =
        EncodePostNote({static_cast<std::uint64_t>(number_), identity, startOffset_, text_});
    // RemoveOwnLeftover has just made room at its name. The record stays
    // held until it goes (Posted, Discard), so its holder deletes it.
    // Only the holder of the base's header file ever makes, reads or
    // removes the record: it is the program's own, with no share mode.
    note_ = noteFree_ ? dos::File::Open(*noteFree_, dos::Mode::Create, dos::Share::Private, env)
                      : dos::File::Open(notePath_, dos::Mode::Create, dos::Share::Private, env);
    noted_ = true;
    note_.WriteAt(0, record.data(), record.size());
  }
  if (!text_.empty()) file_.WriteAt(startOffset_, text_.data(), text_.size());
  file_.Close();
}

void MessageBody::Posted(const dos::Environment& env) {
  if (!noted_) return;
  DropNote(env);
  noted_ = false;
}

void MessageBody::Discard(const dos::Environment& env) noexcept {
  try {
    if (grouped_) {
      if (!file_.IsOpen())
        file_ = dos::File::Open(dosPath_, dos::Mode::Random, dos::Share::Compatibility, env);
      if (EndsWithOwnWrite(file_, startOffset_, text_)) file_.Truncate(startOffset_);
      file_.Close();
      // What is left is not this post's, or is gone: the record has done.
      if (noted_) DropNote(env);
      noted_ = false;
    } else {
      file_.Close();
      dos::Delete(dosPath_, env);
    }
  } catch (...) {
    // Best effort: the failure that led here is the one reported. A record
    // left behind lets the next post finish the removal.
  }
}

std::optional<dos::Name> RemoveOwnLeftover(RunContext& context, const BaseSettings& settings,
                                           const std::string& baseDir, int number) {
  if (!GroupedHostVersion(settings.hostVersion)) return std::nullopt;
  const std::string notePath = NotePath(baseDir);
  // The program makes the record only in this spelling.
  dos::Name name = dos::Name::LookAsSpelt(notePath, context.env);
  if (!NoteThere(name, context.env)) {
    if (name.entry() == dos::Entry::Missing) return name;
    return std::nullopt;
  }
  dos::File note = dos::File::OpenIfThere(notePath, dos::Share::DenyAll, context.env);
  if (!note.IsOpen()) return std::nullopt;
  PostNote noted;
  bool whole = false;
  if (const std::uint64_t length = note.Length(); length <= PostNoteLimitBytes) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    bytes.resize(note.ReadAt(0, bytes.data(), bytes.size()));
    whole = DecodePostNote(bytes, noted);
  }
  // A header with the noted number (or a later one) was written: the body is
  // a message of the base. Else the noted group file, when it is still the
  // same file and ends with the noted bytes, gets them taken away.
  if (whole && noted.number >= static_cast<std::uint64_t>(number) &&
      noted.number <= static_cast<std::uint64_t>(HighestMessageNumber)) {
    const std::string group =
        baseDir + gtfiles::BodyDirectoryName + "\\" + GroupFileName(static_cast<int>(noted.number));
    dos::File file = dos::File::OpenIfThere(group, dos::Share::Compatibility, context.env);
    if (file.IsOpen() && file.Identity() == noted.groupFile &&
        EndsWithOwnWrite(file, noted.startOffset, noted.body)) {
      file.Close();
      file = dos::File::Open(group, dos::Mode::Random, dos::Share::Compatibility, context.env);
      if (file.Identity() == noted.groupFile &&
          EndsWithOwnWrite(file, noted.startOffset, noted.body))
        file.Truncate(noted.startOffset);
    }
    file.Close();
  }
  note.Delete();
  note.Close();
  return std::nullopt;
}

MessageBody OpenMessageBody(RunContext& context, const BaseSettings& settings,
                            const std::string& baseDir, int number,
                            std::optional<dos::Name> noteFree) {
  if (!KnownHostVersion(settings.hostVersion)) throw Failure(process::code::IllegalFunctionCall);
  std::string dir = baseDir + gtfiles::BodyDirectoryName + "\\";
  if (!GroupedHostVersion(settings.hostVersion)) {
    std::string path =
        dir + Step(context, location::msgbase::BodyName, [&] { return MsgBodyName(number); });
    dos::File file =
        dos::File::Open(path, dos::Mode::Output, dos::Share::Compatibility, context.env);
    return MessageBody(std::move(file), path, false, 0, NotePath(baseDir), number,
                       std::move(noteFree));
  }
  // The body is appended: nothing the group file holds is taken away here.
  std::string path = dir + GroupFileName(number);
  dos::File file = dos::File::Open(path, dos::Mode::Extend, dos::Share::Compatibility, context.env);
  const std::uint64_t start = file.AppendOffset();
  MessageBody body(std::move(file), path, true, start, NotePath(baseDir), number,
                   std::move(noteFree));
  body.WriteLine(gtfiles::StartOfMessageLine(MesSlotNumber(number)));
  return body;
}

int PostMessage(RunContext& context, const BaseSettings& settings, const std::string& baseDir,
                const MessageFields& fields, const std::vector<std::string>& bodyLines,
                int location) {
  // A version without a body rule fails before the base is touched.
  Step(context, location, [&] {
    if (!KnownHostVersion(settings.hostVersion)) throw Failure(process::code::IllegalFunctionCall);
  });
  // One step from opening MESSAGE.CTL to closing it. While it is held, a
  // file that another node holds (the body file, 70) is not waited for: the
  // header file is let go, and after the wait the post starts over from
  // reading the last header, which may have changed meanwhile.
  return Step(context, location, [&] {
    HeaderFile header = Holding(context, location, [&] {
      return HeaderFile::Open(context.env, baseDir, settings.lanMode);
    });
    int number = Holding(context, location + 1, [&] { return header.NextNumber(); });
    MessageHeader record = Holding(context, location + 2, [&] {
      return BuildMessageHeader(number, fields, context.now(), settings.weekdayCode);
    });
    MessageBody body = Holding(context, location + 3, [&] {
      std::optional<dos::Name> noteFree = RemoveOwnLeftover(context, settings, baseDir, number);
      MessageBody opened = OpenMessageBody(context, settings, baseDir, number, std::move(noteFree));
      try {
        for (const std::string& line : bodyLines) opened.WriteLine(line);
        opened.Close(context.env);
      } catch (...) {
        // A post that starts over finds a body file without this message.
        opened.Discard(context.env);
        throw;
      }
      return opened;
    });
    try {
      Holding(context, location + 4, [&] { header.WriteRecord(record); });
    } catch (...) {
      // The header could not be written (a full disk) and the run ends: the
      // body goes too, so the base holds no body without its header. The
      // header file is still held, so no other node has posted meanwhile.
      body.Discard(context.env);
      throw;
    }
    Holding(context, location + 5, [&] {
      body.Posted(context.env);
      header.Close();
    });
    return number;
  });
}

}  // namespace upgrade
