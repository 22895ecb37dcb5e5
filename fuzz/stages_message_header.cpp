// The last header of MESSAGE.CTL: two messages posted to a base whose header
// file is the input (after its first byte). The first byte chooses the host
// version (bits 0 and 1: "15" to "18") and LAN mode (bit 2). After each post
// that succeeds, the header file must end with one new whole record that
// carries the number the post returned.

#include "fuzz/stages.h"
#include "upgrade/msgbase.h"
#include "upgrade/rules/run_state.h"

namespace {

constexpr const char* BaseDir = "D:\\GT\\SYSOP\\";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  if (input.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("SYSOP/MESSAGE.CTL", input);

  gtfuzz::Machine machine(sandbox);
  upgrade::RunContext& context = machine.platform();
  upgrade::RunState run;
  run.hostVersion = std::to_string(15 + (flags & 3));
  run.lanMode = (flags & 4) != 0;
  run.weekdayCode = 3;
  const upgrade::MessageFields fields{"Quorvane", "Sysop Sam", "Questionnaire Activity", true};
  const std::vector<std::string> body = {"Quorvane - Questionnaire Activity Report:", ""};
  gtfuzz::RunStage([&] {
    int previous = 0;
    for (int message = 0; message < 2; ++message) {
      const std::size_t records =
          sandbox.Read("SYSOP/MESSAGE.CTL").size() / upgrade::MessageHeader::Bytes;
      int number = upgrade::PostMessage(context, run, BaseDir, fields, body, 7000);
      std::string after = sandbox.Read("SYSOP/MESSAGE.CTL");
      gtfuzz::Require(after.size() >= (records + 1) * upgrade::MessageHeader::Bytes,
                      "the new record is missing");
      upgrade::MessageHeader last;
      after.copy(reinterpret_cast<char*>(last.bytes.data()), last.bytes.size(),
                 records * upgrade::MessageHeader::Bytes);
      gtfuzz::Require(last.number() == number, "the new record does not carry the number given");
      gtfuzz::Require(number >= 1 && number <= 32767, "a number that cannot be stored");
      if (message == 1)
        gtfuzz::Require(number == previous + 1, "two posts did not get consecutive numbers");
      previous = number;
    }
  });
  return 0;
}
