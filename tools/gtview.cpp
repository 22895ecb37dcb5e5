// gtview: a read-only inspector of the GT host's files.
//
//   gtview users <USER.CTL>             the user records
//   gtview base <dir> <hostVersion>     the messages of a base: headers of
//                                       MESSAGE.CTL, bodies from GTMSGS
//
// Files are opened for reading only and deny nothing to other processes, so a
// running node is never held up. Bytes outside printable ASCII are shown as
// \xNN. Exit status 0, or 1 with a message on standard error.
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"

namespace {

constexpr std::size_t UserRecordBytes = 176;
constexpr std::size_t HeaderBytes = 128;

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string FailureText(int code) {
  switch (code) {
    case 53:
      return "file not found";
    case 70:
      return "held by another process";
    case 75:
      return "access denied";
    case 76:
      return "path not found";
    default:
      return "failure " + std::to_string(code);
  }
}

// The whole file, read in large blocks; nullopt when it does not exist.
std::optional<std::string> ReadWhole(const std::string& path, const dos::Environment& env,
                                     bool mustExist) {
  try {
    dos::File file = dos::File::Open(path, dos::Mode::Input, dos::Share::DenyNone, env);
    std::string bytes(static_cast<std::size_t>(file.Length()), '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t got =
          file.ReadAt(at, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20));
      if (got == 0) break;
      at += got;
    }
    bytes.resize(at);
    return bytes;
  } catch (const platform::Failure& f) {
    if (!mustExist && (f.code() == 53 || f.code() == 76)) return std::nullopt;
    throw ViewError("cannot read " + path + ": " + FailureText(f.code()));
  }
}

// Printable ASCII as it is, everything else as \xNN.
std::string Shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A text field up to its NUL (all of it without one), trailing blanks removed.
std::string FieldText(std::string_view record, std::size_t offset, std::size_t size) {
  std::string_view field = record.substr(offset, size);
  field = field.substr(0, field.find('\0'));
  std::size_t last = field.find_last_not_of(' ');
  return std::string(last == std::string_view::npos ? std::string_view()
                                                    : field.substr(0, last + 1));
}

std::vector<std::string> TextLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1A') break;
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(line);
  return lines;
}

std::string Padded5(int value) {
  std::string text = std::to_string(value);
  if (text.size() < 5) text.insert(0, 5 - text.size(), '0');
  return text;
}

void ShowUsers(const std::string& path, const dos::Environment& env) {
  std::string bytes = *ReadWhole(path, env, true);
  if (bytes.size() % UserRecordBytes != 0)
    throw ViewError(path + " is not a user file: " + std::to_string(bytes.size()) +
                    " bytes are not a whole number of 176-byte records");
  std::printf("%-6s %-5s %-6s %-30s %-31s %s\n", "record", "user", "status", "name", "city",
              "level");
  for (std::size_t r = 0; r * UserRecordBytes < bytes.size(); ++r) {
    std::string_view record = std::string_view(bytes).substr(r * UserRecordBytes, UserRecordBytes);
    std::printf("%-6zu %-5zu %-6u %-30s %-31s %s\n", r + 1, r,
                static_cast<unsigned>(static_cast<unsigned char>(record[0])),
                Shown(FieldText(record, 1, 30)).c_str(), Shown(FieldText(record, 71, 31)).c_str(),
                Shown(record.substr(134, 1)).c_str());
  }
}

// The body of message number: its own file (version 15) or its part of the
// group file (16 to 18), from its start-of-message line to the next one.
std::vector<std::string> Body(const std::string& dir, const std::string& version, int number,
                              const dos::Environment& env, std::string& problem) {
  if (version == "15") {
    std::string name = Padded5(number) + ".msg";
    std::optional<std::string> bytes = ReadWhole(dir + "/GTMSGS/" + name, env, false);
    if (!bytes) problem = "no body file " + name;
    return bytes ? TextLines(*bytes) : std::vector<std::string>{};
  }
  std::string name = Padded5((number - 1) / 10 + 1) + ".MES";
  std::optional<std::string> bytes = ReadWhole(dir + "/GTMSGS/" + name, env, false);
  if (!bytes) {
    problem = "no group file " + name;
    return {};
  }
  std::string start = "\x18SOM" + std::to_string((number - 1) % 10);
  std::vector<std::string> body;
  bool inside = false, found = false;
  for (const std::string& line : TextLines(*bytes)) {
    if (line.rfind("\x18SOM", 0) == 0) {
      if (inside) break;
      inside = line == start;
      found = found || inside;
      continue;
    }
    if (inside) body.push_back(line);
  }
  if (!found) problem = "no start-of-message line for slot " + start.substr(4) + " in " + name;
  return body;
}

void ShowBase(const std::string& dir, const std::string& version, const dos::Environment& env) {
  if (version != "15" && version != "16" && version != "17" && version != "18")
    throw ViewError("host version " + version + " is not one of 15 to 18");
  std::string path = dir + "/MESSAGE.CTL";
  std::string bytes = *ReadWhole(path, env, true);
  if (bytes.size() % HeaderBytes != 0)
    throw ViewError(path + " is not a header file: " + std::to_string(bytes.size()) +
                    " bytes are not a whole number of 128-byte records");
  for (std::size_t r = 0; r * HeaderBytes < bytes.size(); ++r) {
    std::string_view h = std::string_view(bytes).substr(r * HeaderBytes, HeaderBytes);
    int number = static_cast<unsigned char>(h[2]) * 256 + static_cast<unsigned char>(h[1]);
    std::printf("message %d (record %zu)\n", number, r + 1);
    std::printf("  from:      %s\n", Shown(FieldText(h, 3, 31)).c_str());
    std::printf("  to:        %s\n", Shown(FieldText(h, 34, 31)).c_str());
    std::printf("  subject:   %s\n", Shown(FieldText(h, 65, 31)).c_str());
    std::printf("  date:      [%s]  time: [%s]  weekday: %u  addressed: %u\n",
                Shown(h.substr(96, 8)).c_str(), Shown(h.substr(107, 5)).c_str(),
                static_cast<unsigned>(static_cast<unsigned char>(h[113])),
                static_cast<unsigned>(static_cast<unsigned char>(h[118])));
    if (number < 1) {
      std::printf("  (no body: number %d)\n", number);
      continue;
    }
    std::string problem;
    std::vector<std::string> body = Body(dir, version, number, env, problem);
    if (!problem.empty()) std::printf("  (%s)\n", problem.c_str());
    for (const std::string& line : body) std::printf("  | %s\n", Shown(line).c_str());
  }
}

int Usage() {
  std::fputs(
      "usage: gtview users <USER.CTL>\n"
      "       gtview base <directory> <hostVersion 15..18>\n",
      stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const dos::Environment env = dos::ProcessEnvironment();
  try {
    if (args.size() == 2 && args[0] == "users") {
      ShowUsers(args[1], env);
    } else if (args.size() == 3 && args[0] == "base") {
      ShowBase(args[1], args[2], env);
    } else {
      return Usage();
    }
  } catch (const ViewError& e) {
    std::fprintf(stderr, "gtview: %s\n", e.what());
    return 1;
  } catch (const platform::Failure& f) {
    std::fprintf(stderr, "gtview: %s\n", FailureText(f.code()).c_str());
    return 1;
  }
  return 0;
}
