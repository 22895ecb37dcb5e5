// Template expansion: the input is both message templates of questionnaire 5
// (ACCESS5.ALL for the private message, ACCESS5.PUB for the announcement) in
// a whole run with option 3, which posts the report, the private message and
// the announcement. Each line is also expanded on its own with names that
// themselves hold the macros.

#include <algorithm>

#include "fuzz/support.h"
#include "upgrade/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = std::min(input.find('\n', start), input.size());
    std::string_view line = input.substr(start, end - start);
    std::string out = upgrade::ExpandMacros(line, "@CITY@", "@FIRST@");
    const bool macros = line.find("@FIRST@") != std::string_view::npos ||
                        line.find("@CITY@") != std::string_view::npos;
    gtfuzz::Require(macros || out == line, "a line without macros changed");
    gtfuzz::Require(!macros || out.size() == line.size() - 1 || out.size() == line.size() ||
                        out.size() == line.size() + 1,
                    "more than the macros changed");
    start = end + 1;
  }

  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("ACCESS5.ALL", input);
  sandbox.Write("ACCESS5.PUB", input);
  gtfuzz::WholeRun(sandbox, "5 A B 3");
  return 0;
}
