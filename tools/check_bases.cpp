// gtview check of the three message bases: their files, the next message
// number and the body file.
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

void Checker::CheckBases() {
  static const char* const roles[] = {"public", "user", "sysop"};
  const std::string dirs[] = {run_.publicBaseDir, run_.userBaseDir, run_.sysopBaseDir};
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // The usable test comes first so that a skipped entry never enters the set; a later usable
    // entry with the same directory is then still checked.
    if (!baseUsable_[i] || !seen.insert(upgrade::UpperCase(dirs[i])).second) continue;
    std::string role = roles[i];
    for (int k = i + 1; k < 3; ++k)
      if (upgrade::UpperCase(dirs[k]) == upgrade::UpperCase(dirs[i]))
        role += std::string(" and ") + roles[k];
    CheckBase(role + " base", dirs[i]);
  }
}

// A directory problem ends the check at once. Otherwise the header file yields the next message
// number, and the body part uses it to test the file that the next message would go to.
void Checker::CheckBase(const std::string& role, const std::string& dir) {
  NoteDrive(dir);
  const std::string problem = DirectoryProblem(dir);
  if (!problem.empty()) {
    Add(Verdict::Fail, role + " " + problem);
    return;
  }
  const std::string headers = dir + gtfiles::HeaderFileName;
  // Set only when the last header yields a successor. It stays empty after every early return
  // below, and the body part then reports no more than that the directory is present.
  std::optional<int> next;
  // A return in this block leaves only the block, so the body directory is still examined after a
  // header failure.
  Item(headers, [&] {
    std::optional<dos::File> file = Inspect(headers);
    if (!file) {
      Add(Verdict::Fail, headers + ": not found (posting to the " + role +
                             " fails with error 63: the base needs its header file with at "
                             "least one header)");
      return;
    }
    const std::uint64_t length = file->Length();
    // Whole records only: 300 bytes give 2 headers with 44 bytes over, and the last header is then
    // read at offset 128.
    const std::uint64_t count = length / gtfiles::MessageHeader::Bytes;
    if (count == 0) {
      Add(Verdict::Fail, headers + ": no header (posting to the " + role +
                             " fails with error 63: the base needs at least one header)");
      return;
    }
    if (const std::uint64_t rest = length % gtfiles::MessageHeader::Bytes; rest != 0)
      Add(Verdict::Warn, headers + ": " + std::to_string(rest) +
                             " bytes after the last whole 128-byte record are ignored (the "
                             "next header is written over them)");
    gtfiles::MessageHeader last;
    if (file->ReadAt((count - 1) * gtfiles::MessageHeader::Bytes, last.bytes.data(),
                     last.bytes.size()) != gtfiles::MessageHeader::Bytes)
      throw Failure(code::BadRecordNumber);
    const std::string lastText =
        Plural(count, "header", "headers") + ", last number " + std::to_string(last.number());
    try {
      next = upgrade::NextMessageNumber(last.number());
    } catch (const Failure& f) {
      // Only this code means that the numbers are used up; any other failure is passed on.
      if (f.code() != code::IllegalFunctionCall) throw;
      Add(Verdict::Fail, headers + ": " + lastText + ", no room for another message before " +
                             std::to_string(upgrade::HighestMessageNumber) +
                             " (posting fails with error 5: renumber the base with the "
                             "host's tools)");
      return;
    }
    // The next number is itself still free, hence the + 1: when it equals the highest number,
    // there is room for one message.
    const int room = upgrade::HighestMessageNumber - *next + 1;
    const std::string refusal = dos::WriteRefusal(headers, dos::WriteUse::Write, env_);
    // A refusal and a shortage of numbers can both be reported; the ok line appears only when
    // neither applies.
    if (!refusal.empty()) Add(Verdict::Fail, refusal);
    if (room < FewNumbersLeft)
      Add(Verdict::Warn,
          headers + ": " + lastText + ", room for only " +
              Plural(static_cast<std::uint64_t>(room), "more message", "more messages") +
              " (renumber the base with the host's tools soon)");
    else if (refusal.empty())
      Add(Verdict::Ok, headers + ": " + lastText + ", room for " +
                           Plural(static_cast<std::uint64_t>(room), "more", "more"));
  });

  const std::string bodies = dir + gtfiles::BodyDirectoryName;
  const std::string bodiesProblem = DirectoryProblem(bodies);
  if (!bodiesProblem.empty()) {
    Add(Verdict::Fail, bodiesProblem);
    return;
  }
  // Without a next number or a known host version no body file name can be formed.
  if (!next || !gtfiles::KnownHostVersion(run_.hostVersion)) {
    Add(Verdict::Ok, bodies + ": present");
    return;
  }
  // The host version decides the naming scheme: a group file for grouped versions, otherwise a
  // name made from the message number.
  const std::string name = gtfiles::GroupedHostVersion(run_.hostVersion)
                               ? gtfiles::GroupFileName(*next)
                               : gtfiles::MsgBodyName(*next);
  const std::string body = bodies + "\\" + name;
  Item(body, [&] {
    const std::string refusal = dos::WriteRefusal(body, dos::WriteUse::Write, env_);
    if (!refusal.empty())
      Add(Verdict::Fail, refusal);
    else
      Add(Verdict::Ok, bodies + ": message " + std::to_string(*next) + " goes to " + name);
  });
}

}  // namespace tools
