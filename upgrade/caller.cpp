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

dos::Share UserFileShare(const RunState& run) {
  return run.lanMode ? dos::Share::DenyNone : dos::Share::Compatibility;
}

void ReadRecord(dos::File& file, std::int64_t number, UserRecord& record) {
  if (number < 1) throw Failure(process::code::BadRecordNumber);
  record.bytes.fill(0);
  file.ReadAt(UserRecordOffset(number), record.bytes.data(), UserRecord::Bytes);
}

void CallerNotFound(Platform& p, RunState& run) {
  Step(p, at::NotFoundClose, [&] { run.CloseAllFiles(); });
  Step(p, at::NotFoundBeep, [&] {
    p.screen.Beep();
    p.screen.Beep();
  });
  std::string message = "I could not find " + run.fullName + "'s record in the user file!";
  LogError(p, message, at::NotFoundLog);
  Step(p, at::NotFoundColor, [&] { p.screen.SetColor(layout::CallerNotFound.color); });
  CenterPrint(p, message, layout::CallerNotFound.row, at::NotFoundShow);
  throw RunEnd{};
}

}  // namespace

void ReadQuickIndex(Platform& p, RunState& run, dos::File& tested) {
  Step(p, at::QuickIndex, [&] {
    dos::File file = OpenTested(p, tested, run.trackFile);
    dos::TextReader reader(file, TextBufferBytes);
    run.quickIndexRecord = QuickIndexFrom(reader);
    file.Close();
    run.quickIndexActive = true;
  });
}

void ReadCallerName(Platform& p, RunState& run) {
  dos::File tested = RequireFile(p, run.dropFile, at::DropFileRequired);
  dos::File file = Step(p, at::DropFileOpen, [&] { return OpenTested(p, tested, run.dropFile); });
  dos::TextReader reader(file, TextBufferBytes);
  std::string line = Step(p, at::DropFileRead, [&] { return reader.ReadLine(); });
  Step(p, at::DropFileClose, [&] { file.Close(); });
  CallerName name = Step(p, at::NameSplit, [&] { return CallerNameFromLine(line); });
  run.firstName = name.firstName;
  run.lastName = name.lastName;
  run.fullName = name.fullName;
}

void FindUserRecord(Platform& p, RunState& run) {
  // The user file is never created here: a missing one stops the run.
  bool present = Step(p, at::UserFileProbe, [&] {
    // A regular file of that name is there: the open for record access that
    // follows at once opens it (and waits there for a node that holds it, as
    // the probe's open would). Anything else, and a look that fails, is
    // probed by the open, which names what is missing or what failed.
    bool regularFile = false;
    try {
      regularFile = dos::Name::Look(run.userFile, p.env).entry() == dos::Entry::File;
    } catch (const Failure&) {
    }
    if (regularFile) return true;
    try {
      dos::File probe = dos::File::Open(run.userFile, dos::Mode::Input, UserFileShare(run), p.env);
      return true;
    } catch (const Failure& f) {
      if (f.code() == process::code::FileNotFound || f.code() == process::code::PathNotFound) {
        if (!f.detail().empty()) p.explain(f.detail());
        return false;
      }
      throw;
    }
  });
  if (!present) MissingFileStop(p, run.userFile, at::UserFileMissing);
  Step(p, at::UserFileOpen, [&] {
    run.userFileHandle =
        dos::File::Open(run.userFile, dos::Mode::Random, UserFileShare(run), p.env);
  });
  std::int64_t count = Step(p, at::UserFileLength, [&] {
    return static_cast<std::int64_t>(run.userFileHandle.Length() / UserRecord::Bytes);
  });

  if (run.quickIndexActive) {
    bool inFile = Step(p, at::QuickIndexRecord, [&] {
      if (run.quickIndexRecord < 1) throw Failure(process::code::BadRecordNumber);
      if (run.quickIndexRecord > count) return false;
      ReadRecord(run.userFileHandle, run.quickIndexRecord, run.userRecord);
      return true;
    });
    if (!inFile) CallerNotFound(p, run);
    run.userRecordNumber = run.quickIndexRecord;
    return;
  }

  NameMatcher matcher = Step(p, at::SearchName, [&] { return NameMatcher(run.fullName); });
  UserSearch search(count);
  std::int64_t number = Step(p, at::UserFileSearch, [&] {
    return search.Run(run.userFileHandle, matcher, run.userRecord);
  });
  if (number == 0) {
    // The screen says only that the caller is not there: a name that no
    // search can find is named as the cause on standard error.
    if (const std::string cause = UnfindableNameCause(
            CallerName{run.firstName, run.lastName, run.fullName}, run.dropFile);
        !cause.empty())
      p.explain(cause);
    CallerNotFound(p, run);
  }
  run.userRecordNumber = number;
}

void ShowCaller(Platform& p, RunState& run) {
  Step(p, at::CityField, [&] {
    std::string field = run.userRecord.cityField();
    run.city = field.substr(0, field.find('\0'));
  });
  Step(p, at::CallerShow, [&] {
    p.screen.SetColor(layout::CallerName.color);
    p.screen.Locate(layout::CallerName.row, layout::CallerName.column);
    p.screen.Print(run.fullName);
    p.screen.Locate(layout::CallerLevel.row, layout::CallerLevel.column);
    p.screen.Print(std::string("Level ") + run.userRecord.accessLevel());
    std::string user = "User " + std::to_string(run.userRecordNumber - 1);
    int column = layout::CallerNumberEnd - static_cast<int>(user.size());
    if (column < 1 || !p.screen.Locate(layout::CallerLevel.row, column))
      throw Failure(process::code::IllegalFunctionCall);
    p.screen.Print(user);
  });
}

namespace {

// The caller's record holds the level that the command line starts from.
bool AtStartLevel(const RunState& run) {
  return run.startLevel == std::string(1, run.userRecord.accessLevel());
}

void ShowDeclined(Platform& p) {
  Step(p, at::LevelDeclined, [&] {
    p.screen.SetColor(layout::Declined.color);
    p.screen.Locate(layout::Declined.row, layout::Declined.column);
    p.screen.Print("Request declined.");
  });
}

}  // namespace

bool LevelMatches(Platform& p, RunState& run) {
  bool same = Step(p, at::LevelTest, [&] { return AtStartLevel(run); });
  if (!same) ShowDeclined(p);
  return same;
}

void WriteAccessLevel(Platform& p, RunState& run, std::string_view newLevel) {
  const std::uint64_t offset = UserRecordOffset(run.userRecordNumber);
  if (run.lanMode) {
    const bool unchanged = Step(p, at::LevelLock, [&] {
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
      Step(p, at::DeclinedClose, [&] { run.CloseAllFiles(); });
      ShowDeclined(p);
      FinishRun(p);
    }
  }
  Step(p, at::LevelSet,
       [&] { run.userRecord.setAccessLevel(newLevel.empty() ? ' ' : newLevel.front()); });
  Step(p, at::LevelWrite, [&] {
    run.userFileHandle.WriteAt(offset, run.userRecord.bytes.data(), UserRecord::Bytes);
    run.levelWritten = true;
    // On the disk before the answers move: a stop after the move never
    // leaves the caller archived at his old level.
    run.userFileHandle.Sync();
    if (run.lanMode) run.userFileHandle.Unlock(offset, UserRecord::Bytes);
  });
  Step(p, at::UserFileClose, [&] { run.userFileHandle.Close(); });
}

}  // namespace upgrade
