// The message base writer: numbered headers in MESSAGE.CTL and the bodies in
// GTMSGS\, and the weekday code every header carries.
//
// A message is posted in this order, so that a base never holds a header
// without its body and two nodes never give one number twice:
//   1. MESSAGE.CTL is opened for record access (in LAN mode deny-write and
//      locked as a whole) and held until step 4 is done;
//   2. its last whole record gives the new number;
//   3. what a stopped run left behind for the number (a body without its
//      header) is removed, the body is written into GTMSGS\ and its file
//      closed;
//   4. the new header is written right after the last whole record, the lock
//      is removed and the file closed.
// A failure before step 4 leaves MESSAGE.CTL as it was. Nothing is waited for
// while MESSAGE.CTL is held: a body file that another node holds lets go of
// it, and after the wait the post starts over from step 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "upgrade/rules/msgbase.h"
#include "upgrade/run_context.h"

namespace upgrade {

// 1 Sunday to 7 Saturday.
int DayOfWeek(Platform& p);
int ComputeWeekdayCode(Platform& p);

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

// The body file of one message, open for writing. Lines are collected and
// written with one write by Close.
class MessageBody {
 public:
  // The message's text goes to the file from startOffset on.
  MessageBody(dos::File file, std::string dosPath, bool grouped, std::uint64_t startOffset);
  void WriteLine(std::string_view line);
  void Close();
  // Leaves the body file as it was before the message, as far as it can: a
  // group file is cut back to where the message began, a file of its own is
  // deleted. Never fails.
  void Discard(const dos::Environment& env) noexcept;

 private:
  dos::File file_;
  std::string dosPath_;
  bool grouped_;
  std::uint64_t startOffset_;
  std::string text_;
};

// Creates or opens the body file of message number in baseDir + "GTMSGS\" by
// the host version's rule; a grouped body starts with the start-of-message
// line (byte 24, "SOM", the slot digit). Failure 5 for an unknown version.
MessageBody OpenMessageBody(Platform& p, const BaseSettings& settings, const std::string& baseDir,
                            int number);

// Posts one message to the base: the number, the body, then the header (see
// the top of this file). Steps carry the location numbers location to
// location + 5. Returns the message's number.
int PostMessage(Platform& p, const BaseSettings& settings, const std::string& baseDir,
                const MessageFields& fields, const std::vector<std::string>& bodyLines,
                int location);

}  // namespace upgrade
