// QUORVANE.CNF: a whole run on a GT directory whose configuration file is the
// input. Inputs whose directory lines lead out of the sandbox are not run: a
// run writes into the message bases and the LAN user file those lines name.
#include "fuzz/stages.h"
#include "upgrade/config.h"

namespace {

// The configuration as the run reads it, so that its directories can be
// checked before the run writes anywhere.
bool StaysInside(gtfuzz::Sandbox& sandbox) {
  gtfuzz::Machine machine(sandbox);
  upgrade::RunContext& context = machine.platform();
  upgrade::RunState run;
  bool read = false;
  gtfuzz::RunStage([&] {
    upgrade::BuildFileNames(context, run);
    upgrade::ReadConfiguration(context, run);
    read = true;
  });
  if (!read) return true;  // the run stops there too
  for (const std::string* dir :
       {&run.publicBaseDir, &run.userBaseDir, &run.sysopBaseDir, &run.lanUserDir}) {
    std::string base = upgrade::WithBackslash(*dir);
    if (!sandbox.Confined(base + "GTMSGS\\X") || !sandbox.Confined(base + "X")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("QUORVANE.CNF", gtfuzz::Bytes(data, size));
  if (!StaysInside(sandbox)) return -1;
  gtfuzz::WholeRun(sandbox);
  return 0;
}
