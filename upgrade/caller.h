// The caller: the quick index from TRAK.BBS, the name from GTUSER.BBS, the
// record in USER.CTL, the caller on the screen, the level check and the one
// write this program makes to the user file, the new access level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upgrade/run_state.h"
#include "upgrade/step.h"

namespace upgrade {

void ReadQuickIndex(Platform& p, RunState& run);
void ReadCallerName(Platform& p, RunState& run);
// Opens the user file (left open) and finds the caller's record; stops the
// run when it is not there.
void FindUserRecord(Platform& p, RunState& run);
void ShowCaller(Platform& p, RunState& run);
// True when the stored level equals the starting level; otherwise shows
// "Request declined." on row 10.
bool LevelMatches(Platform& p, RunState& run);
// Stores the first character of newLevel as the caller's access level and
// closes the user file; in LAN mode under a lock on the caller's record, which
// is read again under that lock so that another node's change survives. When
// the level read then is no longer the starting level, nothing is written and
// the request is declined as LevelMatches declines it: the run goes to its
// normal end from here.
void WriteAccessLevel(Platform& p, RunState& run, std::string_view newLevel);

// The record number on line 6 of TRAK.BBS, rounded to the nearest whole
// number (its leading number, 0 when it has none); fewer lines: failure 62.
std::int64_t QuickIndexFrom(dos::TextReader& reader);

struct CallerName {
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
CallerName CallerNameFromLine(std::string_view line);

// Compares records of USER.CTL with the caller's full name: the trimmed,
// upper-cased name must equal the first n characters (n the untrimmed name's
// length) of the trimmed, upper-cased name field.
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view fullName);
  bool Matches(const unsigned char* record) const;

 private:
  std::string wanted_;
  std::size_t length_;
};

// The search of the user file from its last record down to record 2, read
// from the end in large blocks. When another node has locked a record of a
// block, that block is read one record at a time from its top, so the search
// meets only locks on records it reads; a failed read (70) leaves the search
// at that record, and Run goes on from there.
class UserSearch {
 public:
  explicit UserSearch(std::int64_t recordCount) : high_(recordCount) {}
  // The highest record number whose name matches and whose status is 0; 0
  // when none does.
  std::int64_t Run(dos::File& file, const NameMatcher& matcher, UserRecord& found);

 private:
  std::int64_t high_;  // the highest record not yet looked at
};

// A whole search from record recordCount down.
std::int64_t SearchUserFile(dos::File& file, std::int64_t recordCount, const NameMatcher& matcher,
                            UserRecord& found);

}  // namespace upgrade
