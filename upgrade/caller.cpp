#include "upgrade/caller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "upgrade/display.h"
#include "upgrade/logs.h"
#include "upgrade/run.h"
#include "upgrade/text.h"

namespace upgrade {

namespace {

// Location numbers of the steps, in run order.
namespace at {
constexpr int QuickIndex = 83;
constexpr int DropFileRequired = 122;
constexpr int DropFileOpen = 124;
constexpr int DropFileRead = 125;
constexpr int DropFileClose = 126;
constexpr int NameSplit = 137;
constexpr int UserFileOpen = 154;
constexpr int UserFileLength = 156;
constexpr int UserFileSearch = 158;
constexpr int SearchName = 159;
constexpr int NotFoundClose = 165;
constexpr int NotFoundBeep = 166;
constexpr int NotFoundLog = 168;
constexpr int NotFoundShow = 169;
constexpr int CityField = 176;
constexpr int CallerShow = 177;
constexpr int LevelTest = 180;
constexpr int LevelDeclined = 181;
constexpr int LevelLock = 3040;
constexpr int LevelSet = 3041;
constexpr int LevelWrite = 3042;
constexpr int UserFileClose = 3043;
}  // namespace at

constexpr std::size_t TextBufferBytes = 4096;
// The quick index is the sixth line of TRAK.BBS.
constexpr int QuickIndexLinesBefore = 5;

constexpr std::size_t SearchBlockRecords = 1489;  // about 256 KiB a read

dos::Share UserFileShare(const RunState& run) {
  return run.lanMode ? dos::Share::DenyNone : dos::Share::Compatibility;
}

std::uint64_t RecordOffset(std::int64_t number) {
  return static_cast<std::uint64_t>(number - 1) * UserRecord::Bytes;
}

void ReadRecord(dos::File& file, std::int64_t number, UserRecord& record) {
  if (number < 1) throw Failure(process::code::BadRecordNumber);
  record.bytes.fill(0);
  file.ReadAt(RecordOffset(number), record.bytes.data(), UserRecord::Bytes);
}

void CallerNotFound(Platform& p, RunState& run) {
  Step(p, at::NotFoundClose, [&] { run.CloseAllFiles(); });
  Step(p, at::NotFoundBeep, [&] {
    p.screen.Beep();
    p.screen.Beep();
  });
  std::string message = "I could not find " + run.fullName + "'s record in the user file!";
  LogError(p, message, at::NotFoundLog);
  Step(p, at::NotFoundShow, [&] { p.screen.SetColor(12); });
  CenterPrint(p, message, 13, at::NotFoundShow);
  throw RunEnd{};
}

}  // namespace

void ReadQuickIndex(Platform& p, RunState& run) {
  Step(p, at::QuickIndex, [&] {
    dos::File file =
        dos::File::Open(run.trackFile, dos::Mode::Input, dos::Share::Compatibility, p.env);
    dos::TextReader reader(file, TextBufferBytes);
    run.quickIndexRecord = QuickIndexFrom(reader);
    file.Close();
    run.quickIndexActive = true;
  });
}

std::int64_t QuickIndexFrom(dos::TextReader& reader) {
  for (int i = 0; i < QuickIndexLinesBefore; ++i) reader.ReadLine();
  double value = std::nearbyint(LeadingValue(reader.ReadLine()));
  // Far beyond any user file; keeps the record arithmetic in range.
  value = std::clamp(value, -1.0e15, 1.0e15);
  return static_cast<std::int64_t>(value);
}

CallerName CallerNameFromLine(std::string_view line) {
  std::vector<std::string> words = SplitWords(line);
  CallerName name;
  if (words.size() > 1) name.firstName = words[1];
  if (words.size() > 2) name.lastName = words[2];
  bool dropped =
      name.lastName.find(',') != std::string::npos || name.lastName == "SY" || name.lastName == ";";
  if (dropped) {
    name.lastName.clear();
    name.fullName = name.firstName;
  } else {
    name.fullName = name.firstName + " " + name.lastName;
  }
  return name;
}

void ReadCallerName(Platform& p, RunState& run) {
  RequireFile(p, run.dropFile, at::DropFileRequired);
  dos::File file = Step(p, at::DropFileOpen, [&] {
    return dos::File::Open(run.dropFile, dos::Mode::Input, dos::Share::Compatibility, p.env);
  });
  dos::TextReader reader(file, TextBufferBytes);
  std::string line = Step(p, at::DropFileRead, [&] { return reader.ReadLine(); });
  Step(p, at::DropFileClose, [&] { file.Close(); });
  CallerName name = Step(p, at::NameSplit, [&] { return CallerNameFromLine(line); });
  run.firstName = name.firstName;
  run.lastName = name.lastName;
  run.fullName = name.fullName;
}

NameMatcher::NameMatcher(std::string_view fullName)
    : wanted_(UpperCase(TrimBlanks(fullName))), length_(fullName.size()) {}

bool NameMatcher::Matches(const unsigned char* record) const {
  if (record[UserRecord::StatusOffset] != 0) return false;
  // Most names fail at their first character, which needs no trimming.
  const unsigned char first = record[UserRecord::UserNameOffset];
  if (!wanted_.empty() && first != ' ' && first != static_cast<unsigned char>(wanted_[0]) &&
      !(first >= 'a' && first <= 'z' &&
        first - 'a' + 'A' == static_cast<unsigned char>(wanted_[0])))
    return false;
  std::string_view field(reinterpret_cast<const char*>(record + UserRecord::UserNameOffset),
                         UserRecord::UserNameBytes);
  std::string_view stored = TrimBlanks(field).substr(0, length_);
  if (stored.size() != wanted_.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    char c = stored[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wanted_[i]) return false;
  }
  return true;
}

std::int64_t UserSearch::Run(dos::File& file, const NameMatcher& matcher, UserRecord& found) {
  std::vector<unsigned char> block(SearchBlockRecords * UserRecord::Bytes);
  while (high_ >= 2) {
    std::int64_t low =
        std::max<std::int64_t>(2, high_ - static_cast<std::int64_t>(SearchBlockRecords) + 1);
    std::size_t records = static_cast<std::size_t>(high_ - low + 1);
    std::size_t got = 0;
    try {
      got = file.ReadAt(RecordOffset(low), block.data(), records * UserRecord::Bytes);
    } catch (const Failure& f) {
      if (f.code() != process::code::PermissionDenied) throw;
      // Another node has locked a record of the block, maybe one below the
      // caller that the search never reaches: the block is read one record
      // at a time from its top, and only a locked record that the search
      // reads is waited for (a retry goes on from that record).
      for (; high_ >= low; --high_) {
        unsigned char* record = block.data();
        const std::size_t one = file.ReadAt(RecordOffset(high_), record, UserRecord::Bytes);
        if (one == UserRecord::Bytes && matcher.Matches(record)) {
          std::memcpy(found.bytes.data(), record, UserRecord::Bytes);
          return high_;
        }
      }
      continue;
    }
    // The file may have shrunk since it was measured: only whole records count.
    std::size_t whole = std::min(records, got / UserRecord::Bytes);
    for (std::size_t i = whole; i-- > 0;) {
      const unsigned char* record = block.data() + i * UserRecord::Bytes;
      if (matcher.Matches(record)) {
        std::memcpy(found.bytes.data(), record, UserRecord::Bytes);
        return low + static_cast<std::int64_t>(i);
      }
    }
    high_ = low - 1;
  }
  return 0;
}

std::int64_t SearchUserFile(dos::File& file, std::int64_t recordCount, const NameMatcher& matcher,
                            UserRecord& found) {
  return UserSearch(recordCount).Run(file, matcher, found);
}

void FindUserRecord(Platform& p, RunState& run) {
  // The user file is never created here: a missing one stops the run.
  bool present = Step(p, at::UserFileOpen, [&] {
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
  if (!present) MissingFileStop(p, run.userFile, at::UserFileOpen);
  Step(p, at::UserFileOpen, [&] {
    run.userFileHandle =
        dos::File::Open(run.userFile, dos::Mode::Random, UserFileShare(run), p.env);
  });
  std::int64_t count = Step(p, at::UserFileLength, [&] {
    return static_cast<std::int64_t>(run.userFileHandle.Length() / UserRecord::Bytes);
  });

  if (run.quickIndexActive) {
    bool inFile = Step(p, at::UserFileLength, [&] {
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
  if (number == 0) CallerNotFound(p, run);
  run.userRecordNumber = number;
}

void ShowCaller(Platform& p, RunState& run) {
  Step(p, at::CityField, [&] {
    std::string field = run.userRecord.cityField();
    run.city = field.substr(0, field.find('\0'));
  });
  Step(p, at::CallerShow, [&] {
    p.screen.SetColor(11);
    p.screen.Locate(4, 2);
    p.screen.Print(run.fullName);
    p.screen.Locate(5, 2);
    p.screen.Print(std::string("Level ") + run.userRecord.accessLevel());
    std::string user = "User " + std::to_string(run.userRecordNumber - 1);
    int column = 39 - static_cast<int>(user.size());
    if (column < 1 || !p.screen.Locate(5, column))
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
    p.screen.SetColor(12);
    p.screen.Locate(10, 2);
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
  const std::uint64_t offset = RecordOffset(run.userRecordNumber);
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
      Step(p, at::UserFileClose, [&] { run.CloseAllFiles(); });
      ShowDeclined(p);
      FinishRun(p);
    }
  }
  Step(p, at::LevelSet,
       [&] { run.userRecord.setAccessLevel(newLevel.empty() ? ' ' : newLevel.front()); });
  Step(p, at::LevelWrite, [&] {
    run.userFileHandle.WriteAt(offset, run.userRecord.bytes.data(), UserRecord::Bytes);
    if (run.lanMode) run.userFileHandle.Unlock(offset, UserRecord::Bytes);
  });
  Step(p, at::UserFileClose, [&] { run.userFileHandle.Close(); });
}

}  // namespace upgrade
