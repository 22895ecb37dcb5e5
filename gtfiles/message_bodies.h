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
// A start-of-message line is this mark (byte 24, "SOM") and the slot digit.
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

// Where a group file is cut before the body of the message in slot is added,
// so that nothing a stopped run left behind (a body whose header was never
// written) stays in front of it: the end of the last body of a lower slot,
// which is the start of the next start-of-message line after it; the first
// start-of-message line when no body has a lower slot; the end of the text
// when nothing follows the bodies kept.
std::size_t GroupFileCut(std::string_view text, int slot);

}  // namespace gtfiles
