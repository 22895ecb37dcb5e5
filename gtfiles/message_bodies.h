// Where a message base keeps the body of a message, by the host version: in
// GTMSGS\, a file of its own per message (version 15), or a group file of ten
// messages in which each body begins with its start-of-message line (16 to
// 18).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gtfiles {

inline constexpr const char* BodyDirectoryName = "GTMSGS";
// A start-of-message line is this mark (byte 24, "SOM") and the slot digit,
// the whole line, ended by CR LF.
inline constexpr std::string_view StartOfMessageMark = "\x18SOM";

// "15" (a file per message) or "16" to "18" (group files of ten).
bool KnownHostVersion(std::string_view hostVersion);
bool GroupedHostVersion(std::string_view hostVersion);

// "00042.msg" for message 42 (host version 15).
std::string MsgBodyName(int number);
// "00005.MES" for the group of messages 41 to 50 (16 to 18); empty for
// message 1, whose group file GroupFileName gives.
std::string MesGroupName(int number);
// The group file of message number 1 and up.
std::string GroupFileName(int number);
// The slot 0 to 9 of message number within its group.
int MesSlotNumber(int number);
// The line that begins the body of the message in the slot: "\x18SOM3".
std::string StartOfMessageLine(int slot);

// Whether a line (as read, without its line end) is a start-of-message
// line: the mark and one digit, the whole line. A line that only begins so
// ("\x18SOM7 quoted text") is text of a body.
bool IsStartOfMessageLine(std::string_view line);

}  // namespace gtfiles
