// Test support: a message base read back from its bytes, headers of
// MESSAGE.CTL and bodies from GTMSGS by the host version's rule, independent
// of the writer's code.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/gt_fixture.h"

namespace gttest {

struct PostedMessage {
  std::string raw;  // the 128 header bytes
  int number = 0;
  std::string from, to, subject;  // up to the NUL, or all 31 bytes without one
  std::string date, time;         // the 8 and 5 bytes as stored
  int weekday = 0;
  int addressed = 0;
  std::vector<std::string> body;
};

// The number, sender, recipient, subject and addressed flag in one line:
// "42 | Quorvane | Sysop Sam | Questionnaire Activity | 1".
inline std::string Summary(const PostedMessage& m) {
  return std::to_string(m.number) + " | " + m.from + " | " + m.to + " | " + m.subject + " | " +
         std::to_string(m.addressed);
}

inline std::string HeaderText(const std::string& raw, std::size_t offset) {
  std::string field = raw.substr(offset, 31);
  return field.substr(0, field.find('\0'));
}

inline std::string Padded5(int value) {
  std::string text = std::to_string(value);
  return std::string(text.size() < 5 ? 5 - text.size() : 0, '0') + text;
}

// The body lines of message number in a grouped base's GTMSGS (the lines after
// its start-of-message line up to the next one or the end of the file).
inline std::vector<std::string> GroupedBody(const std::filesystem::path& baseDir, int number,
                                            bool* found = nullptr) {
  std::string file = Padded5((number - 1) / 10 + 1) + ".MES";
  std::vector<std::string> lines = SplitDosLines(ReadBytes(baseDir / "GTMSGS" / file));
  std::string start = "\x18SOM" + std::to_string((number - 1) % 10);
  std::vector<std::string> body;
  bool inside = false;
  if (found) *found = false;
  for (const std::string& line : lines) {
    // A start-of-message line is the whole line: the mark and one digit.
    if (line.size() == 5 && line.rfind("\x18SOM", 0) == 0 && line[4] >= '0' && line[4] <= '9') {
      if (inside) break;
      inside = line == start;
      if (inside && found) *found = true;
      continue;
    }
    if (inside) body.push_back(line);
  }
  return body;
}

inline std::vector<PostedMessage> ReadBase(const std::filesystem::path& baseDir,
                                           const std::string& hostVersion) {
  std::string bytes = ReadBytes(baseDir / "MESSAGE.CTL");
  std::vector<PostedMessage> messages;
  for (std::size_t at = 0; at + 128 <= bytes.size(); at += 128) {
    PostedMessage m;
    m.raw = bytes.substr(at, 128);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m.raw[i]); };
    m.number = byte(2) * 256 + byte(1);
    m.from = HeaderText(m.raw, 3);
    m.to = HeaderText(m.raw, 34);
    m.subject = HeaderText(m.raw, 65);
    m.date = m.raw.substr(96, 8);
    m.time = m.raw.substr(107, 5);
    m.weekday = byte(113);
    m.addressed = byte(118);
    if (hostVersion == "15")
      m.body = SplitDosLines(ReadBytes(baseDir / "GTMSGS" / (Padded5(m.number) + ".msg")));
    else
      m.body = GroupedBody(baseDir, m.number);
    messages.push_back(m);
  }
  return messages;
}

// One header record of MESSAGE.CTL holding only a number, the other bytes fill.
inline std::string HeaderRecord(int number, char fill = '\0') {
  std::string r(128, fill);
  r[1] = static_cast<char>(number % 256);
  r[2] = static_cast<char>(number / 256);
  return r;
}

}  // namespace gttest
