// GTUSER.BBS: the caller's line read from the drop file, the name taken from
// it, the search of the user file for that name and the caller on the screen
// (or the stop that says the caller was not found).
#include "fuzz/stages.h"
#include "upgrade/caller.h"
#include "upgrade/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("GTUSER.BBS", gtfuzz::Bytes(data, size));
  gtfuzz::Machine machine(sandbox);
  upgrade::Platform& p = machine.platform();
  upgrade::RunState run;
  gtfuzz::RunStage([&] {
    upgrade::BuildFileNames(p, run);
    upgrade::SelectUserFile(p, run);
    upgrade::ReadCallerName(p, run);
    upgrade::FindUserRecord(p, run);
    upgrade::ShowCaller(p, run);
  });
  return 0;
}
