// gtview check of the caller's files and the user file (its place, its
// search and the quick index).
#include "tools/checker.h"

#include <algorithm>
#include <filesystem>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"
#include "upgrade/rules/messages.h"
#include "upgrade/rules/msgbase.h"
#include "upgrade/rules/text.h"

namespace tools {

// Reads the drop file and then the track file, each as an item of its own, so a problem in the
// first does not keep the second from being read. What it leaves in run_ and callerKnown_ decides
// how CheckUserFile looks the caller up and whether WarnUnlessCaller can compare names, so it has
// to run before both.
void Checker::CheckCaller() {
  Item(run_.dropFile, [&] {
    std::optional<dos::File> file = Inspect(run_.dropFile);
    if (!file) {
      Add(Verdict::Warn, run_.dropFile +
                             ": not found (the host writes it for each caller; a run "
                             "without it stops)");
      // Leaves only this item. callerKnown_ is not set, so no search by name and no comparison of
      // names follows later.
      return;
    }
    dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
    std::string line;
    if (!reader.Next(line)) {
      Add(Verdict::Warn, run_.dropFile + ": empty (a run on it fails with error 62)");
      return;
    }
    const upgrade::CallerName name = upgrade::CallerNameFromLine(line);
    run_.firstName = name.firstName;
    run_.lastName = name.lastName;
    run_.fullName = name.fullName;
    // Set only once all three names are stored, since the later checks use run_.fullName on the
    // strength of this flag.
    callerKnown_ = true;
    Add(Verdict::Ok, run_.dropFile + ": the caller is " + name.fullName);
  });
  Item(run_.trackFile, [&] {
    std::optional<dos::File> file = Inspect(run_.trackFile);
    if (!file) {
      Add(Verdict::Ok, run_.trackFile + ": not present, the caller is found by name");
      return;
    }
    dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
    try {
      run_.quickIndexRecord = upgrade::QuickIndexFrom(reader);
    } catch (const Failure& f) {
      // Only running out of lines has a finding of its own here; every other failure goes on to
      // the enclosing item.
      if (f.code() != code::InputPastEnd) throw;
      Add(Verdict::Fail, run_.trackFile +
                             ": fewer than six lines (a run fails with error 62: remove it, or "
                             "let the host write it)");
      return;
    }
    // Set before the range test on purpose: a track file that names record 0 still counts as an
    // active quick index. CheckUserFile then neither reads a record nor falls back to the search
    // by name, because both of its branches ask for something this state does not give.
    run_.quickIndexActive = true;
    if (run_.quickIndexRecord < 1) {
      Add(Verdict::Fail, run_.trackFile + ": record " + std::to_string(run_.quickIndexRecord) +
                             " on line 6 is below 1 (a run fails with error 63)");
      return;
    }
    Add(Verdict::Ok,
        run_.trackFile + ": quick index, record " + std::to_string(run_.quickIndexRecord));
  });
}

// Depends on CheckConfiguration for userFileUsable_ and on CheckCaller for the way to the caller:
// by record number when the quick index is active, otherwise by name when the caller is known,
// otherwise not at all. Details found on the way are added to one text, which becomes the closing
// Ok finding.
void Checker::CheckUserFile() {
  if (!userFileUsable_) return;
  const std::string& path = run_.userFile;
  NoteDrive(path);
  Item(path, [&] {
    std::optional<dos::File> file = Inspect(path);
    if (!file) {
      Add(Verdict::Fail, path + ": not found (quorvane stops without the host's user file" +
                             (run_.lanMode ? std::string(", which line 7 places") : "") + ")");
      return;
    }
    const std::uint64_t length = file->Length();
    // Whole records only. With 176-byte records a file of 1000 bytes gives count 5 and rest 120,
    // and the 120 bytes lead to a warning, not a failure.
    const auto count = static_cast<std::int64_t>(length / UserRecord::Bytes);
    const std::uint64_t rest = length % UserRecord::Bytes;
    if (rest != 0)
      Add(Verdict::Warn, path + ": " + std::to_string(rest) +
                             " bytes after the last whole 176-byte record are ignored "
                             "(the file is cut short or is not a user file)");
    // A refusal is reported at once but does not end the item, so the lookup of the caller still
    // runs; it only suppresses the closing "writable" line.
    const std::string refusal = dos::WriteRefusal(path, dos::WriteUse::Write, env_);
    if (!refusal.empty()) Add(Verdict::Fail, refusal);
    std::string text = path + ": " + Plural(static_cast<std::uint64_t>(count), "record", "records");
    if (run_.quickIndexActive && run_.quickIndexRecord >= 1) {
      // Record numbers start at 1, so count itself is the last valid one. This test must come
      // before the read below, which relies on the whole record lying inside the file.
      if (run_.quickIndexRecord > count) {
        Add(Verdict::Warn, run_.trackFile + ": record " + std::to_string(run_.quickIndexRecord) +
                               " is beyond the " +
                               Plural(static_cast<std::uint64_t>(count), "record", "records") +
                               " of " + path + " (the caller is not found)");
      } else {
        UserRecord record;
        // The number is turned into a zero-based offset: record 3 starts at byte 2 * 176 = 352.
        file->ReadAt(static_cast<std::uint64_t>(run_.quickIndexRecord - 1) * UserRecord::Bytes,
                     record.bytes.data(), UserRecord::Bytes);
        text += ", the quick index's record " + std::to_string(run_.quickIndexRecord) +
                " has level " + std::string(1, record.accessLevel());
        WarnUnlessCaller(record);
      }
    } else if (callerKnown_ && !run_.quickIndexActive) {
      UserRecord record;
      // The search fills record only for a match and returns its number counted from 1, which
      // leaves 0 free to mean that no record matched.
      const std::int64_t number =
          upgrade::SearchUserFile(*file, count, upgrade::NameMatcher(run_.fullName), record);
      if (number == 0) {
        const std::string cause = upgrade::UnfindableNameCause(
            upgrade::CallerName{run_.firstName, run_.lastName, run_.fullName}, run_.dropFile);
        Add(Verdict::Warn, path + ": " + run_.fullName + " of " + run_.dropFile +
                               " is not in it (a run stops: \"I could not find " + run_.fullName +
                               "'s record in the user file!\")" +
                               (cause.empty() ? "" : "; " + cause));
      } else {
        text += ", " + run_.fullName + " is record " + std::to_string(number) + " with level " +
                std::string(1, record.accessLevel());
      }
    }
    // A caller who was not found does not suppress this line: the file then gets both the warning
    // and an Ok finding with its record count.
    if (refusal.empty()) Add(Verdict::Ok, text + ", writable");
  });
}

// Compares the record the quick index points at with the caller's name, using the same matcher as
// the search by name. The record is taken by value because its status byte is overwritten for the
// comparison, and the caller's copy must stay as read.
void Checker::WarnUnlessCaller(UserRecord record) {
  if (!callerKnown_) return;
  record.bytes[UserRecord::StatusOffset] = 0;  // the quick index looks at no status
  if (upgrade::NameMatcher(run_.fullName).Matches(record.bytes.data())) return;
  std::string name(record.field(UserRecord::UserNameOffset, UserRecord::UserNameBytes));
  // Cuts the name at its first NUL. Without a NUL, find returns npos, the largest value, and min
  // keeps the whole field.
  name.resize(std::min(name.size(), name.find('\0')));
  const std::string number = std::to_string(run_.quickIndexRecord);
  Add(Verdict::Warn, run_.trackFile + ": line 6 names record " + number + ", " +
                         Quoted(upgrade::TrimBlanks(name)) + ", not the caller " + run_.fullName +
                         " of " + run_.dropFile + " (a run shows " + run_.fullName +
                         " but raises the level of record " + number +
                         ": the host writes both files for one caller, so one of them is "
                         "left from another call)");
}

}  // namespace tools
