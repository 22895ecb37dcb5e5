// QUORVANE.CNF: the nine lines read as the configuration stage reads them,
// taken into the run record, the user file chosen and the message-base lines
// checked; every directory the lines name is mapped to the host as a run
// would map it. The lines stand in their fields unchanged, and the trees a
// run may write in are exactly the directories it knows.
#include "fuzz/support.h"
#include "upgrade/rules/config.h"

namespace {

constexpr std::size_t ConfigBufferBytes = 4096;  // as the configuration stage reads

// The host path of a DOS path, or nothing when a run could not map it either.
void MapToHost(const gtfuzz::Sandbox& sandbox, const std::string& dosPath) {
  gtfuzz::ApplyRule([&] { dos::HostPath(dosPath, sandbox.Env()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Write("QUORVANE.CNF", gtfuzz::Bytes(data, size));
  upgrade::RunState run;
  upgrade::FormFileNames(run, "D:\\GT");
  upgrade::ConfigurationText lines;
  const bool read = gtfuzz::ApplyRule([&] {
    dos::File file =
        dos::File::Open(run.configFile, dos::Mode::Input, dos::Share::Compatibility, sandbox.Env());
    dos::TextReader reader(file, ConfigBufferBytes);
    for (std::string& line : lines) line = reader.ReadLine();
    file.Close();
  });
  if (!read) return 0;  // fewer than nine lines: the run stops there
  upgrade::TakeConfiguration(run, lines);
  gtfuzz::Require(run.publicBaseDir == lines[2] && run.userBaseDir == lines[3] &&
                      run.sysopBaseDir == lines[4] && run.lanSwitch == lines[5] &&
                      run.sysopName == lines[7] && run.hostVersion == lines[8],
                  "a configuration line did not stand in its field as it is");
  upgrade::RefusedHostVersion(run.hostVersion);
  upgrade::ChooseUserFile(run);
  gtfuzz::Require(
      run.userFile.size() >= 8 && run.userFile.compare(run.userFile.size() - 8, 8, "USER.CTL") == 0,
      "the user file is not USER.CTL");
  gtfuzz::Require(run.lanMode || run.userFile == run.gtPath + "USER.CTL",
                  "the user file outside LAN mode is not the GT directory's");
  MapToHost(sandbox, run.userFile);
  if (upgrade::MessageBaseLineEmpty(run)) return 0;  // the run stops there
  upgrade::AddBaseBackslashes(run);
  std::vector<std::string> expected = {run.publicBaseDir, run.userBaseDir, run.sysopBaseDir};
  if (run.lanMode) expected.push_back(run.lanUserDir);
  gtfuzz::Require(upgrade::ConfiguredDirectories(run) == expected,
                  "the configured directories are not the ones the run knows");
  for (const std::string& dir : expected) {
    gtfuzz::Require(!dir.empty() && dir.back() == '\\', "a directory without its trailing \\");
    MapToHost(sandbox, dir + "GTMSGS\\X");
  }
  return 0;
}
