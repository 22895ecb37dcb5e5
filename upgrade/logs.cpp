#include "upgrade/logs.h"

#include "upgrade/display.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

constexpr int MessageRow = layout::StopMessage.row;

}  // namespace

void LogError(RunContext& context, std::string_view text, int location) {
  Step(context, location, [&] { AppendErrorLog(context, text); });
}

void LogActivity(RunContext& context, std::string_view text, int location) {
  Step(context, location, [&] { AppendActivityLog(context, text); });
}

bool FileExists(RunContext& context, std::string_view path, dos::File* kept) {
  if (path.empty()) return false;
  // A device or a FIFO is there, as a DOS device would be: the step that
  // opens it for its data refuses it with its failure code. A drive that no
  // DOS_DRIVE_X maps, or a directory missing on the way, is not there
  // (RequireFile names the cause); any other failure of the look is the
  // step's.
  const dos::Kind kind = dos::FileTest(path, context.env, kept);
  return kind == dos::Kind::File || kind == dos::Kind::Other;
}

dos::File OpenTested(RunContext& context, dos::File& kept, std::string_view path) {
  if (kept.IsOpen()) return std::move(kept);
  return dos::File::Open(path, dos::Mode::Input, dos::Share::Compatibility, context.env);
}

namespace {

// RequireFile's test, the open kept into kept when given.
void RequireThere(RunContext& context, std::string_view path, int location,
                  const std::function<std::string()>& whyMissing, dos::File* kept) {
  // A file that another node holds is waited for at the step, not missing.
  if (Step(context, location, [&] { return FileExists(context, path, kept); })) return;
  // A file beyond a drive that is not mapped, or a directory that is missing.
  if (const std::string way = dos::WayDetail(path, context.env); !way.empty())
    context.explain(way);
  else if (whyMissing)
    context.explain(whyMissing());
  MissingFileStop(context, path, location);
}

}  // namespace

dos::File RequireFile(RunContext& context, std::string_view path, int location,
                      const std::function<std::string()>& whyMissing) {
  dos::File kept;
  RequireThere(context, path, location, whyMissing, &kept);
  return kept;
}

void RequirePresent(RunContext& context, std::string_view path, int location) {
  RequireThere(context, path, location, {}, nullptr);
}

void MissingFileStop(RunContext& context, std::string_view path, int location) {
  BeginStop(context);
  std::string message = UpperCase(path) + "could not be found - ABORTING";
  LogError(context, message, location);
  CenterPrint(context, message, MessageRow, location);
  throw RunEnd{};
}

}  // namespace upgrade
