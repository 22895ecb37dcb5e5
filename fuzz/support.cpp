/*
 * Builds a throwaway folder that stands for DOS drive D and fills its GT directory with a small
 * set of host files. TheSandbox constructs it once; a target then overwrites a file with its input
 * through Write and reaches it by DOS path through Env. Targets that run stages call Reset first,
 * because a run may change other files too. Confined tells beforehand whether a DOS path stays in
 * the folder.
 */
#include "fuzz/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"

namespace gtfuzz {

namespace fs = std::filesystem;

namespace {

std::string DosLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Each replaced stretch is as long as its new text, so the record keeps its size and the rest
// stays NUL, including the status byte that marks it in use. Name and city must fit their fields;
// nothing here cuts them.
std::string UserRecordBytes(const std::string& name, const std::string& city, char level) {
  std::string r(gtfiles::UserRecord::Bytes, '\0');
  r.replace(gtfiles::UserRecord::UserNameOffset, name.size(), name);
  r.replace(gtfiles::UserRecord::CityOffset, city.size(), city);
  r[gtfiles::UserRecord::AccessLevelOffset] = level;
  return r;
}

// MESSAGE.CTL of a base whose last message is number 41.
std::string HeaderFileBytes() {
  std::string record(gtfiles::MessageHeader::Bytes, '\0');
  record[gtfiles::MessageHeader::NumberLowOffset] = 41;
  return record;
}

fs::path MakeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/dev/shm");
  if (!fs::is_directory(base)) base = fs::temp_directory_path();
  std::string pattern = (base / "gtfuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links are resolved because Confined compares paths as text, and relative paths are completed
  // from the working directory, which the system reports resolved.
  return fs::canonical(pattern);
}

}  // namespace

Sandbox::Sandbox() : root_(MakeRoot()), gtRoot_(root_ / "GT") {
  fs::current_path(root_);
  Reset();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Steps out of the folder before deleting it; the error codes keep exceptions from leaving the
  // destructor.
  fs::current_path("/", ec);
  fs::remove_all(root_, ec);
}

void Sandbox::Reset() {
  // Everything but the GT directory: a run may only write inside the
  // sandbox, and what it left at its top is cleared too.
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  // The loop above removed GT as well, and Write creates no folders, so these must exist first.
  for (const char* base : {"PUBLIC", "USERS", "SYSOP"})
    fs::create_directories(gtRoot_ / base / "GTMSGS");
  Write("QUORVANE.CNF", DosLines({"reserved one", "reserved two", "D:\\GT\\PUBLIC", "D:\\GT\\USERS",
                                  "D:\\GT\\SYSOP", "", "D:\\GT", "Sysop Sam", "16"}));
  Write("GT.CNF", "GT host configuration\r\n");
  for (const char* base : {"PUBLIC", "USERS", "SYSOP"})
    Write(std::string(base) + "/MESSAGE.CTL", HeaderFileBytes());
  Write("GTUSER.BBS", "1 JOHN SMITH\r\n");
  Write("USER.CTL", UserRecordBytes("SYSOP", "", 'Z') +
                        UserRecordBytes("MARY JONES", "Boston", 'A') +
                        UserRecordBytes("JOHN SMITH", "Springfield", 'A') +
                        UserRecordBytes("PETER PAN", "Neverland", 'B'));
  Write("ANSWER5.BBS",
        DosLines({"<< MARY JONES >>", "no", ".", "<< JOHN SMITH >>", "yes", "blue", "."}));
  Write("ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome aboard", "Hi @FIRST@ from @CITY@!", ""}));
  Write("ACCESS5.PUB", DosLines({"Quorvane", "New caller", "Say hello to @FIRST@ of @CITY@."}));
}

void Sandbox::Write(const std::string& name, std::string_view bytes) const {
  std::ofstream out(gtRoot_ / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

void Sandbox::Remove(const std::string& name) const {
  fs::remove(gtRoot_ / name);
}

std::string Sandbox::Read(const std::string& name) const {
  std::ifstream in(gtRoot_ / name, std::ios::binary);
  std::ostringstream bytes;
  // A missing file inserts nothing, which leaves the result empty.
  bytes << in.rdbuf();
  return bytes.str();
}

dos::Environment Sandbox::Env() const {
  std::string drive = root_.string();
  return [drive](const std::string& name) -> std::optional<std::string> {
    if (name == "DOS_DRIVE_D") return drive;
    if (name == "GTPATH") return std::string("D:\\GT");
    return std::nullopt;
  };
}

bool Sandbox::Confined(std::string_view dosPath) const {
  std::string host;
  try {
    host = dos::HostPath(dosPath, Env());
  } catch (const process::Failure&) {
    return true;  // no place on the host: the run fails there and writes nothing
  }
  // Works on text alone, so the file need not exist. With root /dev/shm/r, the path
  // /dev/shm/r/GT/../../x becomes /dev/shm/x, then ../x, and is refused.
  fs::path normal = fs::absolute(host).lexically_normal();
  fs::path inside = normal.lexically_relative(root_);
  return !inside.empty() && *inside.begin() != "..";
}

Sandbox& TheSandbox() {
  // Destroyed at normal exit only: abort skips this, so the folder remains after a failed Require.
  static Sandbox sandbox;
  return sandbox;
}

void ReportEscape(const char* what) {
  std::fprintf(stderr, "gtfuzz: what escaped: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "gtfuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace gtfuzz
