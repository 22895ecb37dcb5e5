// ANSWER5.BBS: a whole run on a GT directory with the input (after its first
// byte) as the answer file of questionnaire 5. The first byte chooses the
// command tail, and with it the rule that ends the caller's block. When the
// run archived the answers, the master file must hold every line of the answer
// file, each ended by CR LF, those after a Ctrl-Z too, and the answer file
// must be gone.
#include <array>

#include "fuzz/stages.h"

namespace {

constexpr std::array<std::string_view, 8> Tails = {
    "5 A B 1",      // four words: the block ends at "."
    "5 A B 1 3",    // five words: three lines
    "5 A B 1 0",    // five words: no line
    "5 A A 3",      // identical levels, the option rewrite
    "5 A A 5 2",    //
    "5 A B 1 2 9",  // six words: nothing is read
    "5 A B 4",      // option 4: no log entry for no answers
    "5 A B 1 ",     // a trailing blank: an empty required count
};

// The answer file's text lines as the master file keeps them: a line ends at
// CR LF, a bare CR or a bare LF; a Ctrl-Z ends the line it is on when text
// precedes it and is passed over at the start of a line; a last line without a
// line end is still a line.
std::string AsMasterLines(std::string_view text) {
  std::string out;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x1A') {
      if (open) out += line + "\r\n";
      line.clear();
      open = false;
    } else if (c == '\r' || c == '\n') {
      out += line + "\r\n";
      line.clear();
      open = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) out += line + "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  if (input.empty()) return 0;
  std::string_view tail = Tails[static_cast<unsigned char>(input.front()) % Tails.size()];
  input.remove_prefix(1);
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("ANSWER5.BBS", input);
  gtfuzz::WholeRun(sandbox, tail);
  std::string master = sandbox.Read("ANSWER5.SAV");
  gtfuzz::Require(master.empty() || master == AsMasterLines(input),
                  "the master file is not the answer file's lines");
  gtfuzz::Require(master.empty() || sandbox.Read("ANSWER5.BBS").empty(),
                  "the answer file is still there after its lines were archived");
  return 0;
}
