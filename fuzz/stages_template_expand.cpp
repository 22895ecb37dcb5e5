// Template expansion in a whole run: the input is both message templates of questionnaire 5
// (ACCESS5.ALL for the private message, ACCESS5.PUB for the announcement) in
// a whole run with option 3, which posts the report, the private message and
// the announcement.
#include "fuzz/stages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("ACCESS5.ALL", input);
  sandbox.Write("ACCESS5.PUB", input);
  gtfuzz::WholeRun(sandbox, "5 A B 3");
  return 0;
}
