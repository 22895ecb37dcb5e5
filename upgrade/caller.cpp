#include "upgrade/caller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "upgrade/display.h"
#include "upgrade/locations.h"
#include "upgrade/logs.h"
#include "upgrade/rules/text.h"
#include "upgrade/run_end.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace at = location::caller;

constexpr std::size_t TextBufferBytes = 4096;

// In LAN mode other nodes may keep the file open too, so WriteAccessLevel guards its change with a
// record lock instead.
dos::Share UserFileShare(const RunState& run) {
  return run.lanMode ? dos::Share::DenyNone : dos::Share::Compatibility;
}

// Record numbers start at 1; a lower one fails before any offset is computed from it. The buffer
// is zeroed first, so bytes of a record read earlier cannot be taken for this one's.
void ReadRecord(dos::File& file, std::int64_t number, UserRecord& record) {
  if (number < 1) throw Failure(process::code::BadRecordNumber);
  record.bytes.fill(0);
  file.ReadAt(UserRecordOffset(number), record.bytes.data(), UserRecord::Bytes);
}

void CallerNotFound(RunContext& context, RunState& run) {
  Step(context, at::NotFoundClose, [&] { run.CloseAllFiles(); });
  Step(context, at::NotFoundBeep, [&] {
    context.screen.Beep();
    context.screen.Beep();
  });
  std::string message = "I could not find " + run.fullName + "'s record in the user file!";
  LogError(context, message, at::NotFoundLog);
  Step(context, at::NotFoundColor, [&] { context.screen.SetColor(layout::CallerNotFound.color); });
  CenterPrint(context, message, layout::CallerNotFound.row, at::NotFoundShow);
  throw RunEnd{};
}

}  // namespace

void ReadQuickIndex(RunContext& context, RunState& run, dos::File& tested) {
  Step(context, at::QuickIndex, [&] {
    dos::File file = OpenTested(context, tested, run.trackFile);
    dos::TextReader reader(file, TextBufferBytes);
    run.quickIndexRecord = QuickIndexFrom(reader);
    file.Close();
    run.quickIndexActive = true;
  });
}

void ReadCallerName(RunContext& context, RunState& run) {
  dos::File tested = RequireFile(context, run.dropFile, at::DropFileRequired);
  dos::File file =
      Step(context, at::DropFileOpen, [&] { return OpenTested(context, tested, run.dropFile); });
  dos::TextReader reader(file, TextBufferBytes);
  std::string line = Step(context, at::DropFileRead, [&] { return reader.ReadLine(); });
  Step(context, at::DropFileClose, [&] { file.Close(); });
  CallerName name = Step(context, at::NameSplit, [&] { return CallerNameFromLine(line); });
  run.firstName = name.firstName;
  run.lastName = name.lastName;
  run.fullName = name.fullName;
}

void FindUserRecord(RunContext& context, RunState& run) {
  // The user file is never created here: a missing one stops the run.
  bool present = Step(context, at::UserFileProbe, [&] {
    // A regular file of that name is there: the open for record access that
    // follows at once opens it (and waits there for a node that holds it, as
    // the probe's open would). Anything else, and a look that fails, is
    // probed by the open, which names what is missing or what failed.
    bool regularFile = false;
    try {
      regularFile = dos::Name::Look(run.userFile, context.env).entry() == dos::Entry::File;
    } catch (const Failure&) {
    }
    if (regularFile) return true;
    try {
      dos::File probe =
          dos::File::Open(run.userFile, dos::Mode::Input, UserFileShare(run), context.env);
      return true;
    } catch (const Failure& f) {
      if (f.code() == process::code::FileNotFound || f.code() == process::code::PathNotFound) {
        if (!f.detail().empty()) context.explain(f.detail());
        return false;
      }
      throw;
    }
  });
  if (!present) MissingFileStop(context, run.userFile, at::UserFileMissing);
  Step(context, at::UserFileOpen, [&] {
    run.userFileHandle =
        dos::File::Open(run.userFile, dos::Mode::Random, UserFileShare(run), context.env);
  });
  std::int64_t count = Step(context, at::UserFileLength, [&] {
    return static_cast<std::int64_t>(run.userFileHandle.Length() / UserRecord::Bytes);
  });

  if (run.quickIndexActive) {
    bool inFile = Step(context, at::QuickIndexRecord, [&] {
      if (run.quickIndexRecord < 1) throw Failure(process::code::BadRecordNumber);
      if (run.quickIndexRecord > count) return false;
      ReadRecord(run.userFileHandle, run.quickIndexRecord, run.userRecord);
      return true;
    });
    if (!inFile) CallerNotFound(context, run);
    run.userRecordNumber = run.quickIndexRecord;
    return;
  }

  NameMatcher matcher = Step(context, at::SearchName, [&] { return NameMatcher(run.fullName); });
  UserSearch search(count);
  std::int64_t number = Step(context, at::UserFileSearch, [&] {
    return search.Run(run.userFileHandle, matcher, run.userRecord);
  });
  if (number == 0) {
    // The screen says only that the caller is not there: a name that no
    // search can find is named as the cause on standard error.
    if (const std::string cause = UnfindableNameCause(
            CallerName{run.firstName, run.lastName, run.fullName}, run.dropFile);
        !cause.empty())
      context.explain(cause);
    CallerNotFound(context, run);
  }
  run.userRecordNumber = number;
}

void ShowCaller(RunContext& context, RunState& run) {
  Step(context, at::CityField, [&] {
    std::string field = run.userRecord.cityField();
    run.city = field.substr(0, field.find('\0'));
  });
  Step(context, at::CallerShow, [&] {
    context.screen.SetColor(layout::CallerName.color);
    context.screen.Locate(layout::CallerName.row, layout::CallerName.column);
    context.screen.Print(run.fullName);
    context.screen.Locate(layout::CallerLevel.row, layout::CallerLevel.column);
    context.screen.Print(std::string("Level ") + run.userRecord.accessLevel());
    std::string user = "User " + std::to_string(run.userRecordNumber - 1);
    int column = layout::CallerNumberEnd - static_cast<int>(user.size());
    if (column < 1 || !context.screen.Locate(layout::CallerLevel.row, column))
      throw Failure(process::code::IllegalFunctionCall);
    context.screen.Print(user);
  });
}

namespace {

// The caller's record holds the level that the command line starts from.
bool AtStartLevel(const RunState& run) {
  // Compares whole strings, so a starting level that is empty or longer than one character matches
  // no record.
  return run.startLevel == std::string(1, run.userRecord.accessLevel());
}

void ShowDeclined(RunContext& context) {
  Step(context, at::LevelDeclined, [&] {
    context.screen.SetColor(layout::Declined.color);
    context.screen.Locate(layout::Declined.row, layout::Declined.column);
    context.screen.Print("Request declined.");
  });
}

}  // namespace

bool LevelMatches(RunContext& context, RunState& run) {
  bool same = Step(context, at::LevelTest, [&] { return AtStartLevel(run); });
  if (!same) ShowDeclined(context);
  return same;
}

void WriteAccessLevel(RunContext& context, RunState& run, std::string_view newLevel) {
  const std::uint64_t offset = UserRecordOffset(run.userRecordNumber);
  if (run.lanMode) {
    const bool unchanged = Step(context, at::LevelLock, [&] {
      run.userFileHandle.Lock(offset, UserRecord::Bytes);
      // Another node may have changed the record since it was found: only
      // the level byte is changed in what is read now, and only while the
      // level is still the starting level.
      try {
        ReadRecord(run.userFileHandle, run.userRecordNumber, run.userRecord);
      } catch (...) {
        run.userFileHandle.Unlock(offset, UserRecord::Bytes);
        throw;
      }
      if (AtStartLevel(run)) return true;
      run.userFileHandle.Unlock(offset, UserRecord::Bytes);
      return false;
    });
    if (!unchanged) {
      // Declined as the level check declines: nothing written, archived,
      // logged or posted, and the run goes to its normal end.
      Step(context, at::DeclinedClose, [&] { run.CloseAllFiles(); });
      ShowDeclined(context);
      FinishRun(context);
    }
  }
  Step(context, at::LevelSet,
       [&] { run.userRecord.setAccessLevel(newLevel.empty() ? ' ' : newLevel.front()); });
  Step(context, at::LevelWrite, [&] {
    run.userFileHandle.WriteAt(offset, run.userRecord.bytes.data(), UserRecord::Bytes);
    run.levelWritten = true;
    // On the disk before the answers move: a stop after the move never
    // leaves the caller archived at his old level.
    run.userFileHandle.Sync();
    if (run.lanMode) run.userFileHandle.Unlock(offset, UserRecord::Bytes);
  });
  Step(context, at::UserFileClose, [&] { run.userFileHandle.Close(); });
}

}  // namespace upgrade
