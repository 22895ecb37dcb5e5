// The rules of the caller stage, without the screen or the stops: the quick
// index from TRAK.BBS, the caller's name from GTUSER.BBS and the search of
// USER.CTL for the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos/dos.h"
#include "upgrade/rules/run_state.h"

namespace upgrade {

// The byte offset of record number (from 1) in USER.CTL.
std::uint64_t UserRecordOffset(std::int64_t number);

// The record number on line 6 of TRAK.BBS, rounded to the nearest whole
// number (its leading number, 0 when it has none); fewer lines: failure 62.
std::int64_t QuickIndexFrom(dos::TextReader& reader);

struct CallerName {
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
CallerName CallerNameFromLine(std::string_view line);

// Why the user-file search cannot find the caller whom GTUSER.BBS names, when
// the name itself is the cause: no name on the line, or a first name alone
// (the search then wants that word and a blank, as the full name is the first
// and the last name joined by one, which only a name field padded with blanks
// to its end holds). Empty for a name of two words, or one whose last name
// the rule drops. One line for standard error, the fix named.
std::string UnfindableNameCause(const CallerName& name, std::string_view dropFile);

// Whether a line of the answer file begins a caller's block: "<< ", a name
// and " >>", the whole line. A block runs from its header to the next one.
bool IsBlockHeader(std::string_view line);

// Compares records of USER.CTL with the caller's full name: the trimmed,
// upper-cased name must equal the first n characters (n the untrimmed name's
// length) of the trimmed, upper-cased name field.
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view fullName);
  bool Matches(const unsigned char* record) const;
  // False for a record that Matches refuses by its status and the first byte
  // of its name alone, as most records are refused: the search's inner loop,
  // inline, before Matches.
  bool MayMatch(const unsigned char* record) const {
    if (record[UserRecord::StatusOffset] != 0) return false;
    const unsigned char first = record[UserRecord::UserNameOffset];
    return anyFirst_ || first == ' ' || first == first_ || first == firstLower_;
  }

 private:
  std::string wanted_;
  std::size_t length_;
  bool anyFirst_;             // no name wanted: the first byte decides nothing
  unsigned char first_;       // the wanted name's first letter (upper case)
  unsigned char firstLower_;  // the same in lower case (a-z only), else first_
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
