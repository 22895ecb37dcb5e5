#include "upgrade/rules/caller.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "upgrade/rules/text.h"

namespace upgrade {

using process::Failure;

namespace {

// The quick index is the sixth line of TRAK.BBS.
constexpr int QuickIndexLinesBefore = 5;

constexpr std::int64_t SearchBlockRecords = 5957;  // about 1 MiB a read

}  // namespace

std::uint64_t UserRecordOffset(std::int64_t number) {
  return static_cast<std::uint64_t>(number - 1) * UserRecord::Bytes;
}

std::int64_t QuickIndexFrom(dos::TextReader& reader) {
  for (int i = 0; i < QuickIndexLinesBefore; ++i) reader.ReadLine();
  double value = NearestWhole(LeadingValue(reader.ReadLine()));
  // Far beyond any user file; keeps the record arithmetic in range.
  value = std::clamp(value, -1.0e15, 1.0e15);
  return static_cast<std::int64_t>(value);
}

bool IsBlockHeader(std::string_view line) {
  return line.size() >= 6 && line.starts_with("<< ") && line.ends_with(" >>");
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

std::string UnfindableNameCause(const CallerName& name, std::string_view dropFile) {
  const std::string file(dropFile);
  if (name.firstName.empty())
    return file +
           ": its first line names no caller (the host writes the node number and "
           "the caller's first and last name there, as in \"1 JOHN SMITH\")";
  if (!name.lastName.empty() || name.fullName == name.firstName) return {};
  return file + ": the caller " + name.firstName +
         " has a first name only, and the user file is searched for \"" + name.fullName +
         "\" with a blank after it, which no name field padded with NUL bytes holds (give the "
         "caller a last name on the host)";
}

NameMatcher::NameMatcher(std::string_view fullName)
    : wanted_(UpperCase(TrimBlanks(fullName))),
      length_(fullName.size()),
      anyFirst_(wanted_.empty()),
      first_(anyFirst_ ? 0 : static_cast<unsigned char>(wanted_[0])),
      firstLower_(first_ >= 'A' && first_ <= 'Z' ? static_cast<unsigned char>(first_ - 'A' + 'a')
                                                 : first_) {}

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
  // Never more than the records to look at; every byte of it is read into
  // before it is looked at (a dos::ReadBuffer).
  const std::size_t blockRecords =
      static_cast<std::size_t>(std::clamp<std::int64_t>(high_ - 1, 1, SearchBlockRecords));
  const std::size_t blockBytes = blockRecords * UserRecord::Bytes;
  dos::ReadBuffer owned(blockBytes);
  unsigned char* const block = reinterpret_cast<unsigned char*>(owned.data());
  while (high_ >= 2) {
    std::int64_t low =
        std::max<std::int64_t>(2, high_ - static_cast<std::int64_t>(blockRecords) + 1);
    std::size_t records = static_cast<std::size_t>(high_ - low + 1);
    std::size_t got = 0;
    try {
      got = file.ReadAt(UserRecordOffset(low), block, records * UserRecord::Bytes);
    } catch (const Failure& f) {
      if (f.code() != process::code::PermissionDenied) throw;
      // Another node has locked a record of the block, maybe one below the
      // caller that the search never reaches: the block is read one record
      // at a time from its top, and only a locked record that the search
      // reads is waited for (a retry goes on from that record).
      for (; high_ >= low; --high_) {
        unsigned char* record = block;
        const std::size_t one = file.ReadAt(UserRecordOffset(high_), record, UserRecord::Bytes);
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
      const unsigned char* record = block + i * UserRecord::Bytes;
      if (matcher.MayMatch(record) && matcher.Matches(record)) {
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

}  // namespace upgrade
