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

bool IsStartOfMessageLine(std::string_view line) {
  return line.size() == StartOfMessageMark.size() + 1 && line.starts_with(StartOfMessageMark) &&
         line.back() >= '0' && line.back() <= '9';
}

}  // namespace gtfiles
