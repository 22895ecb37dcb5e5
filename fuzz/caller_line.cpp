// GTUSER.BBS: the caller's line read from the drop file as the caller stage
// reads it, the name taken from it and USER.CTL of the GT directory searched
// for that name. The first and last names are words of the line, the full
// name is made of them, and the search finds a record that is there.
#include "fuzz/support.h"
#include "upgrade/rules/caller.h"

namespace {

constexpr std::size_t TextBufferBytes = 4096;  // as the caller stage reads

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Write("GTUSER.BBS", gtfuzz::Bytes(data, size));
  std::string line;
  const bool read = gtfuzz::ApplyRule([&] {
    dos::File file = dos::File::Open("D:\\GT\\GTUSER.BBS", dos::Mode::Input,
                                     dos::Share::Compatibility, sandbox.Env());
    dos::TextReader reader(file, TextBufferBytes);
    line = reader.ReadLine();
    file.Close();
  });
  if (!read) return 0;  // an empty drop file: failure 62
  const upgrade::CallerName name = upgrade::CallerNameFromLine(line);
  for (const std::string* word : {&name.firstName, &name.lastName})
    gtfuzz::Require(word->find(' ') == std::string::npos, "a blank inside a name");
  gtfuzz::Require(name.fullName == name.firstName + " " + name.lastName ||
                      (name.lastName.empty() && name.fullName == name.firstName),
                  "the full name is not made of the first and the last name");

  dos::File users = dos::File::Open("D:\\GT\\USER.CTL", dos::Mode::Input, dos::Share::Compatibility,
                                    sandbox.Env());
  const auto count = static_cast<std::int64_t>(users.Length() / upgrade::UserRecord::Bytes);
  upgrade::UserRecord found;
  const std::int64_t record =
      upgrade::SearchUserFile(users, count, upgrade::NameMatcher(name.fullName), found);
  gtfuzz::Require(record == 0 || (record >= 2 && record <= count),
                  "the search found a record that is not there");
  return 0;
}
