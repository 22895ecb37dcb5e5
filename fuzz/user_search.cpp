// The user-file search: the input's first line is the caller's full name, the
// rest is USER.CTL (the first byte, which chooses LAN mode in
// stages_user_search, is passed over). The search, read from the end in large
// blocks, must find the record that a plain record-by-record reading finds.
#include "fuzz/support.h"
#include "upgrade/rules/caller.h"
#include "upgrade/rules/text.h"

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The highest record from the last down to 2 with status 0 whose trimmed,
// upper-cased name field, cut to the full name's length, equals the trimmed,
// upper-cased full name; 0 for none.
std::int64_t PlainSearch(std::string_view fullName, std::string_view users) {
  const std::string wanted = upgrade::UpperCase(Trim(fullName));
  for (std::size_t r = users.size() / upgrade::UserRecord::Bytes; r >= 2; --r) {
    std::string_view record = users.substr((r - 1) * upgrade::UserRecord::Bytes);
    if (record[upgrade::UserRecord::StatusOffset] != 0) continue;
    std::string_view name =
        record.substr(upgrade::UserRecord::UserNameOffset, upgrade::UserRecord::UserNameBytes);
    if (upgrade::UpperCase(Trim(name).substr(0, fullName.size())) == wanted)
      return static_cast<std::int64_t>(r);
  }
  return 0;
}

std::int64_t RealSearch(const gtfuzz::Sandbox& sandbox, std::string_view fullName) {
  dos::File file = dos::File::Open("D:\\GT\\USER.CTL", dos::Mode::Input, dos::Share::Compatibility,
                                   sandbox.Env());
  const auto count = static_cast<std::int64_t>(file.Length() / upgrade::UserRecord::Bytes);
  upgrade::UserRecord found;
  return upgrade::SearchUserFile(file, count, upgrade::NameMatcher(fullName), found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  if (input.empty()) return 0;
  input.remove_prefix(1);
  std::size_t newline = input.find('\n');
  std::string_view name = input.substr(0, newline);
  std::string_view users =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Write("USER.CTL", users);
  gtfuzz::Require(RealSearch(sandbox, name) == PlainSearch(name, users),
                  "the search found another record than a plain reading");
  return 0;
}
