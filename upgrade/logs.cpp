#include "upgrade/logs.h"

#include "upgrade/display.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

constexpr int MessageRow = layout::StopMessage.row;

}  // namespace

void LogError(Platform& p, std::string_view text, int location) {
  Step(p, location, [&] { AppendErrorLog(p, text); });
}

void LogActivity(Platform& p, std::string_view text, int location) {
  Step(p, location, [&] { AppendActivityLog(p, text); });
}

bool FileExists(Platform& p, std::string_view path, dos::File* kept) {
  if (path.empty()) return false;
  // A device or a FIFO is there, as a DOS device would be: the step that
  // opens it for its data refuses it with its failure code. A drive that no
  // DOS_DRIVE_X maps, or a directory missing on the way, is not there
  // (RequireFile names the cause); any other failure of the look is the
  // step's.
  const dos::Kind kind = dos::FileTest(path, p.env, kept);
  return kind == dos::Kind::File || kind == dos::Kind::Other;
}

dos::File OpenTested(Platform& p, dos::File& kept, std::string_view path) {
  if (kept.IsOpen()) return std::move(kept);
  return dos::File::Open(path, dos::Mode::Input, dos::Share::Compatibility, p.env);
}

dos::File RequireFile(Platform& p, std::string_view path, int location,
                      const std::function<std::string()>& whyMissing) {
  // A file that another node holds is waited for at the step, not missing.
  dos::File kept;
  if (Step(p, location, [&] { return FileExists(p, path, &kept); })) return kept;
  // A file beyond a drive that is not mapped, or a directory that is missing.
  if (const std::string way = dos::WayDetail(path, p.env); !way.empty())
    p.explain(way);
  else if (whyMissing)
    p.explain(whyMissing());
  MissingFileStop(p, path, location);
}

void MissingFileStop(Platform& p, std::string_view path, int location) {
  BeginStop(p);
  std::string message = UpperCase(path) + "could not be found - ABORTING";
  LogError(p, message, location);
  CenterPrint(p, message, MessageRow, location);
  throw RunEnd{};
}

}  // namespace upgrade
