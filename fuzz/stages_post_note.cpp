// The record of a body's write (SYSOP\QUORVANE.PST) and the group file it
// names, both from outside: one post to a GT 16 base whose last header is
// message 41, so that the new body goes to slot 1 of 00005.MES. The first
// byte of the input holds flags (bit 0: the record gets the group file's
// real identity and a fitting check, so that it can prove a cut), the next
// two the group file's length (little-endian); then the group file, then
// the record. After the post the group file must be exactly what it was,
// less only the bytes that the record proves to be a stopped post's own (its
// number has no header, the same file, the file ends with the noted bytes or
// their start) and what the append rule cuts at a Ctrl-Z in the last 128
// bytes, then the new body; and the record must be gone.

#include <sys/stat.h>

#include "fuzz/stages.h"
#include "upgrade/msgbase.h"
#include "upgrade/record_check.h"
#include "upgrade/rules/run_state.h"

namespace {

constexpr const char* BaseDir = "D:\\GT\\SYSOP\\";
constexpr const char* GroupName = "SYSOP/GTMSGS/00005.MES";
constexpr const char* NoteName = "SYSOP/QUORVANE.PST";

void PutNumber(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  if (input.size() < 3) return 0;
  const unsigned flags = static_cast<unsigned char>(input[0]);
  const std::size_t groupBytes =
      static_cast<unsigned char>(input[1]) + 256u * static_cast<unsigned char>(input[2]);
  input.remove_prefix(3);
  if (groupBytes > input.size()) return 0;
  const std::string group(input.substr(0, groupBytes));
  std::string note(input.substr(groupBytes));

  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  std::string header(upgrade::MessageHeader::Bytes, '\0');
  header[1] = 41;
  sandbox.Write("SYSOP/MESSAGE.CTL", header);
  sandbox.Write(GroupName, group);
  const std::filesystem::path groupPath = sandbox.gtRoot() / GroupName;
  struct stat st {};
  if (::stat(groupPath.c_str(), &st) != 0) return 0;
  if ((flags & 1) != 0 && note.size() >= upgrade::PostNote::FixedBytes) {
    PutNumber(note, 16, static_cast<std::uint64_t>(st.st_dev), 8);
    PutNumber(note, 24, static_cast<std::uint64_t>(st.st_ino), 8);
    const std::size_t checkAt = note.size() - 4;
    PutNumber(note, checkAt, upgrade::RecordCheck(std::string_view(note).substr(0, checkAt)), 4);
  }
  sandbox.Write(NoteName, note);

  // What may go: the noted bytes, when the record proves them.
  std::string kept = group;
  upgrade::PostNote noted;
  if (upgrade::DecodePostNote(note, noted) && noted.number >= 42 && noted.number <= 50 &&
      noted.groupFile == dos::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                           static_cast<std::uint64_t>(st.st_ino)} &&
      noted.startOffset < group.size() && group.size() - noted.startOffset <= noted.body.size() &&
      noted.body.compare(0, group.size() - noted.startOffset, group, noted.startOffset) == 0)
    kept.resize(static_cast<std::size_t>(noted.startOffset));
  // The append rule: the text ends at a Ctrl-Z within its last 128 bytes.
  const std::size_t scan = std::min<std::size_t>(128, kept.size());
  if (const std::size_t at = kept.find('\x1A', kept.size() - scan); at != std::string::npos)
    kept.resize(at);

  gtfuzz::Machine machine(sandbox);
  upgrade::RunContext& context = machine.platform();
  upgrade::RunState run;
  run.hostVersion = "16";
  run.lanMode = (flags & 2) != 0;
  run.weekdayCode = 3;
  const upgrade::MessageFields fields{"Quorvane", "Sysop Sam", "Questionnaire Activity", true};
  gtfuzz::RunStage([&] {
    const int number = upgrade::PostMessage(context, run, BaseDir, fields, {"the new body"}, 7000);
    gtfuzz::Require(number == 42, "the post did not get number 42");
    gtfuzz::Require(sandbox.Read(GroupName) == kept + "\x18SOM1\r\nthe new body\r\n",
                    "the group file lost bytes that the record does not prove its own, or kept "
                    "ones it proves");
    gtfuzz::Require(sandbox.Read(NoteName).empty(), "the record of the write is left");
  });
  sandbox.Remove(NoteName);
  return 0;
}
