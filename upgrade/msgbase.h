// The message base writer: numbered headers in MESSAGE.CTL and the bodies in
// GTMSGS\, and the weekday code every header carries.
//
// A message is posted in this order, so that a base never holds a header
// without its body and two nodes never give one number twice:
//   1. MESSAGE.CTL is opened for record access (in LAN mode deny-write and
//      locked as a whole) and held until step 4 is done;
//   2. its last whole record gives the new number;
//   3. a body that this program's own stopped run left behind (one whose
//      header it never wrote) is removed, the body is written into the
//      GTMSGS directory and its file closed;
//   4. the new header is written right after the last whole record, the lock
//      is removed and the file closed.
// A failure before step 4 leaves MESSAGE.CTL as it was. Nothing is waited for
// while MESSAGE.CTL is held: a body file that another node holds lets go of
// it, and after the wait the post starts over from step 1.
//
// A group file (16 to 18) holds the host's bodies and the program's, and the
// host's rule appends and removes nothing: no byte of it is cut that the
// program cannot show it wrote itself. The proof is the record of its own
// write, QUORVANE.PST in the base's directory (PostNote), made before the
// body is written and removed once the header is: the message's number, the
// group file's identity, where the body began and the bytes written. A body
// is cut away only when that record names it, under the hold of MESSAGE.CTL:
// no header has its number yet (the last header's number is lower), the group
// file is the same file, and its bytes from the noted start to its end are
// the noted bytes or their beginning (a write cut short), with nothing after
// them. Anything else stays as it is (a body of the host's, one that text
// quoted in a message resembles, one that the host appended behind), and so
// does the record of a post that a crash may have cut short only in part:
// a record proves a cut only together with the bytes it names. No sync is
// needed for that: a record that did not reach the disk removes nothing,
// one whose body did not removes nothing either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "upgrade/rules/msgbase.h"
#include "upgrade/run_context.h"

namespace upgrade {

// 1 Sunday to 7 Saturday.
int DayOfWeek(RunContext& context);
int ComputeWeekdayCode(RunContext& context);

using gtfiles::GroupedHostVersion;
using gtfiles::GroupFileName;
using gtfiles::KnownHostVersion;
using gtfiles::MesGroupName;
using gtfiles::MesSlotNumber;
using gtfiles::MsgBodyName;

// MESSAGE.CTL of one base, held open from reading its last record until the
// new record is written. Closing (or destroying) it removes the lock.
class HeaderFile {
 public:
  // Opens baseDir + "MESSAGE.CTL" for record access, created empty when
  // missing. In LAN mode other processes are denied write access and the
  // whole file is locked (offset 0, length 2^32 - 1). Held elsewhere: 70.
  static HeaderFile Open(const dos::Environment& env, const std::string& baseDir, bool lanMode);
  // The number of the next message, from the last whole record. Without
  // records failure 63; a number that cannot be stored failure 5.
  int NextNumber();
  // Writes the record right after the last whole record.
  void WriteRecord(const MessageHeader& header);
  void Close();

 private:
  dos::File file_;
  bool locked_ = false;
  std::uint64_t recordCount_ = 0;
};

// The record of a body written into a group file, QUORVANE.PST: the
// signature "QVPOST" CR LF (0-7), the message's number (8-15), the group
// file's device (16-23) and file number (24-31), the offset at which the body
// begins (32-39) and its length L (40-47), all little-endian; the body's
// bytes (48 to 48 + L - 1); an FNV-1a check of every byte before it (4 bytes).
struct PostNote {
  static constexpr std::size_t FixedBytes = 52;
  std::uint64_t number = 0;
  dos::FileIdentity groupFile;
  std::uint64_t startOffset = 0;
  std::string body;
};
std::string EncodePostNote(const PostNote& note);
// False when the bytes are not a whole record (one cut short as it was written).
bool DecodePostNote(std::string_view bytes, PostNote& note);

// The body file of one message, open for writing. Lines are collected and
// written with one write by Close; into a group file, the record of the
// write (PostNote) is made first.
class MessageBody {
 public:
  // The message's text goes to the file from startOffset on. notePath is
  // where the record of a group file's write goes; noteFree, when given, is
  // that name as RemoveOwnLeftover found it free under the hold of
  // MESSAGE.CTL, which keeps it so: the record is made there without a look.
  MessageBody(dos::File file, std::string dosPath, bool grouped, std::uint64_t startOffset,
              std::string notePath, int number, std::optional<dos::Name> noteFree);
  void WriteLine(std::string_view line);
  void Close(const dos::Environment& env);
  // The post is whole (its header is written): the record of the write goes,
  // deleted by the handle that made it and held it since.
  void Posted(const dos::Environment& env);
  // Leaves the body file as it was before the message, as far as it can: from
  // a group file, what this post wrote is cut away when the file still ends
  // with it (see above), a file of its own is deleted. Never fails.
  void Discard(const dos::Environment& env) noexcept;

 private:
  // Deletes the record: by its handle while it is held, else by its name.
  void DropNote(const dos::Environment& env);
  dos::File file_;
  std::string dosPath_;
  bool grouped_;
  std::uint64_t startOffset_;
  std::string notePath_;
  int number_;
  std::optional<dos::Name> noteFree_;
  std::string text_;
  bool noted_ = false;  // the record of this write was made
  dos::File note_;      // the record, held from its making until it goes
};

// Under the hold of MESSAGE.CTL, before message number is posted: removes
// the body that the record in the base names, when it is proven to be a
// leftover of this program's own stopped post (see above), and the record.
// Returns the record's name when it found the name free (for a group file's
// post), as the body takes it (MessageBody).
std::optional<dos::Name> RemoveOwnLeftover(RunContext& context, const BaseSettings& settings,
                                           const std::string& baseDir, int number);

// Creates or opens the body file of message number in baseDir + "GTMSGS\" by
// the host version's rule; a grouped body starts with the start-of-message
// line (byte 24, "SOM", the slot digit). Failure 5 for an unknown version.
// noteFree is what RemoveOwnLeftover answered.
MessageBody OpenMessageBody(RunContext& context, const BaseSettings& settings,
                            const std::string& baseDir, int number,
                            std::optional<dos::Name> noteFree = std::nullopt);

// Posts one message to the base: the number, the body, then the header (see
// the top of this file). Steps carry the location numbers location to
// location + 5. Returns the message's number.
int PostMessage(RunContext& context, const BaseSettings& settings, const std::string& baseDir,
                const MessageFields& fields, const std::vector<std::string>& bodyLines,
                int location);

}  // namespace upgrade
