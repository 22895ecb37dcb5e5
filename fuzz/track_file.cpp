// TRAK.BBS: the quick index read from the tracking file as the caller stage
// reads it, its sixth line rounded to a record number. The number stays in
// the range the record arithmetic can take, and so does the record's offset
// in USER.CTL.
#include "fuzz/support.h"
#include "upgrade/rules/caller.h"

namespace {

constexpr std::size_t TextBufferBytes = 4096;  // as the caller stage reads

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Write("TRAK.BBS", gtfuzz::Bytes(data, size));
  std::int64_t record = 0;
  const bool read = gtfuzz::ApplyRule([&] {
    dos::File file = dos::File::Open("D:\\GT\\TRAK.BBS", dos::Mode::Input,
                                     dos::Share::Compatibility, sandbox.Env());
    dos::TextReader reader(file, TextBufferBytes);
    record = upgrade::QuickIndexFrom(reader);
    file.Close();
  });
  if (!read) return 0;  // fewer than six lines: failure 62
  gtfuzz::Require(record >= -1'000'000'000'000'000 && record <= 1'000'000'000'000'000,
                  "a quick index beyond the record arithmetic");
  if (record >= 1)
    gtfuzz::Require(upgrade::UserRecordOffset(record) ==
                        static_cast<std::uint64_t>(record - 1) * upgrade::UserRecord::Bytes,
                    "the record's offset overflowed");
  return 0;
}
