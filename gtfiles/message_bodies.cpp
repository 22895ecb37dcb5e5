/*
 * Maps a message number to the file and slot that hold its body, and finds where a group file is
 * to be cut before a body is added. Names and slots come from arithmetic on the number; no file is
 * touched.
 */
#include "gtfiles/message_bodies.h"

namespace gtfiles {

bool KnownHostVersion(std::string_view hostVersion) {
  return hostVersion == "15" || GroupedHostVersion(hostVersion);
}

bool GroupedHostVersion(std::string_view hostVersion) {
  return hostVersion == "16" || hostVersion == "17" || hostVersion == "18";
}

std::string MsgBodyName(int number) {
  std::string prefix;
  if (number < 10)
    prefix = "0000";
  else if (number < 100)
    prefix = "000";
  else if (number < 1000)
    prefix = "00";
  else if (number < 10000)
    prefix = "0";
  return prefix + std::to_string(number) + ".msg";
}

std::string MesGroupName(int number) {
  if (number < 1) return {};
  int group = (number - 1) / 10 + 1;
  // True for message 1 alone, where both are 1; GroupFileName supplies that name.
  if (number <= group) return {};
  std::string prefix;
  // The limits are message numbers, not groups: message 91 opens group 10, giving 00010.MES.
  if (number < 91)
    prefix = "0000";
  else if (number < 991)
    prefix = "000";
  else if (number < 9991)
    prefix = "00";
  else
    prefix = "0";
  return prefix + std::to_string(group) + ".MES";
}

std::string GroupFileName(int number) {
  // Message 1 is the first of group 1.
  if (number == 1) return "00001.MES";
  return MesGroupName(number);
}

int MesSlotNumber(int number) {
  return (number - 1) % 10;
}

std::string StartOfMessageLine(int slot) {
  return std::string(StartOfMessageMark) + std::to_string(slot);
}

std::size_t GroupFileCut(std::string_view text, int slot) {
  std::size_t cut = text.size();  // the start of the first line after the bodies kept
  bool cutFound = false;
  for (std::size_t at = text.find(StartOfMessageMark); at != std::string_view::npos;
       at = text.find(StartOfMessageMark, at + 1)) {
    // The mark counts only at a line start with a digit behind it, so the same bytes inside a
    // message's text are passed over.
    const bool lineStart = at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
    const std::size_t digitAt = at + StartOfMessageMark.size();
    if (!lineStart || digitAt >= text.size() || text[digitAt] < '0' || text[digitAt] > '9')
      continue;
    if (text[digitAt] - '0' < slot) {
      // For slot 2, bodies 0, 3, 1 keep everything: 3 sets a cut and 1 cancels it. Bodies 0, 1, 3
      // are cut at 3.
      cutFound = false;  // a body that stays: the cut is behind it
    } else if (!cutFound) {
      cut = at;
      cutFound = true;
    }
  }
  return cutFound ? cut : text.size();
}

}  // namespace gtfiles
