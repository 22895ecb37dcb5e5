// TRAK.BBS: a whole run on a GT directory with the input as its tracking
// file, whose sixth line gives the caller's record number.
#include "fuzz/stages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("TRAK.BBS", gtfuzz::Bytes(data, size));
  gtfuzz::WholeRun(sandbox);
  return 0;
}
