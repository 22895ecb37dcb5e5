// gtview check of a questionnaire's files: the answer file, its side files,
// the master file and the template.
#include "tools/checker.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"
#include "upgrade/rules/messages.h"
#include "upgrade/rules/msgbase.h"
#include "upgrade/rules/text.h"

namespace tools {

// Derives the questionnaires from the names in the GT directory, for a check that was not given
// one. The files are not opened here; CheckQuestionnaire does that for each result.
std::vector<std::string> Checker::FoundQuestionnaires() {
  // Pairs sort by length first, so "2" (length 1) comes before "10" (length 2), where plain text
  // order would put "10" first. Being a set, it also keeps one entry when ANSWER2.BBS and
  // ACCESS2.ALL both name "2".
  std::set<std::pair<std::size_t, std::string>> found;  // 2 before 10
  Item(run_.gtPath, [&] {
    for (const std::string& name : dos::DirectoryNames(run_.gtPath, env_))
      if (std::optional<std::string> n = QuestionnaireOf(name)) found.insert({n->size(), *n});
  });
  if (found.empty())
    Add(Verdict::Warn, run_.gtPath +
                           ": no questionnaire's files (ANSWER<N>.BBS, ACCESS<N>.ALL, ...) "
                           "to check (give the questionnaire: gtview check N)");
  std::vector<std::string> result;
  for (const auto& entry : found) result.push_back(entry.second);
  return result;
}

// Checks the files of one questionnaire, each in an item of its own. The word becomes part of file
// names, so it is tested before any path is formed, and a refused word ends the method with a
// single finding.
void Checker::CheckQuestionnaire(const std::string& n) {
  // quorvane's own test of the word, which goes into the file names.
  if (!upgrade::IsFileNamePart(n)) {
    Add(Verdict::Fail, "questionnaire " + Quoted(n) +
                           ": not part of a DOS file name (a \\, /, :, .. or a control "
                           "character; quorvane stops with error 64 at line 67)");
    return;
  }
  const auto path = [&](QuestionnaireFile file) {
    return upgrade::QuestionnaireFilePath(run_.gtPath, n, file);
  };
  const std::string answers = path(QuestionnaireFile::Answers);
  Item(answers, [&] {
    std::optional<dos::File> file = Inspect(answers);
    if (!file) {
      Add(Verdict::Ok, answers + ": not present (a run finds no answers)");
      return;
    }
    dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
    std::uint64_t blocks = 0;
    std::string_view line;
    // Counts the header lines of the answer blocks. The length test keeps the two marks from
    // sharing a blank: "<< >>" has five characters and both starts with "<< " and ends with " >>",
    // yet is not a header.
    while (reader.NextView(line))
      if (line.rfind("<< ", 0) == 0 && line.size() >= 6 && line.ends_with(" >>")) ++blocks;
    // Asks whether the file may be deleted, not just written as in CheckWritable, because a run
    // moves the answers away.
    const std::string refusal = dos::WriteRefusal(answers, dos::WriteUse::Delete, env_);
    if (!refusal.empty())
      Add(Verdict::Fail, refusal);
    else
      Add(Verdict::Ok, answers + ": " + Plural(blocks, "answer block", "answer blocks"));
  });
  // Without an answer file there is no owner or file system to look at, so the user file stands in
  // for it. The answer file is still passed along, because the findings speak of the writer that
  // lets go of it.
  CheckLease(dos::KindOf(answers, env_) == dos::Kind::File ? answers : run_.userFile, answers);
  CheckWritable(path(QuestionnaireFile::AnswerArchive),
                "not present, created by the first run with all answers");
  // These exist only while a move of the answer file is under way, so they go through
  // CheckSideFile, for which a missing file is the normal case and gives no finding.
  for (const QuestionnaireFile side :
       {QuestionnaireFile::MoveJournal, QuestionnaireFile::MovedAnswers,
        QuestionnaireFile::RewrittenAnswers})
    CheckSideFile(path(side));
  CheckSetAside(n);

  struct Template {
    QuestionnaireFile file;
    const char* missing;  // empty: the announcement, which has a built-in text
  };
  static const Template templates[] = {
      {QuestionnaireFile::NoneTemplate, "a caller who gave no answers"},
      {QuestionnaireFile::SomeTemplate, "a caller who gave only some answers"},
      {QuestionnaireFile::AllTemplate, "a caller who answered all"},
      {QuestionnaireFile::AnnouncementTemplate, ""},
  };
  // The empty text of the last entry reaches CheckTemplate as missingWho and turns a missing file
  // from a warning into an Ok.
  for (const Template& t : templates) CheckTemplate(path(t.file), t.missing);
}

// Decides by the kind of directory entry and not by opening the file. That way a symbolic link is
// seen as a link, whatever it leads to.
void Checker::CheckSideFile(const std::string& path) {
  Item(path, [&] {
    switch (dos::EntryOf(path, env_)) {
      case dos::Entry::Missing:
        return;
      case dos::Entry::File:
        Add(Verdict::Ok, path +
                             ": left by a run that was stopped in a move of the answer "
                             "file; the next run finishes it and removes it");
        return;
      case dos::Entry::SymbolicLink:
        Add(Verdict::Warn, path +
                               ": a symbolic link in place of a side file of quorvane's "
                               "own; the next run removes the link (never what it leads to)");
        return;
      case dos::Entry::Directory:
      // Neither a directory nor a special file can be used as a side file, so both take the reason
      // from WriteRefusal and add how the run ends.
      case dos::Entry::Other:
        Add(Verdict::Fail, dos::WriteRefusal(path, dos::WriteUse::Write, env_) +
                               "; quorvane stops with error 75 at line 185");
        return;
    }
  });
}

// Adds one warning for each set-aside file of this questionnaire, as several stopped moves can
// leave several. Names that belong to other questionnaires are skipped, so a check of all of them
// reports each file under its own word.
void Checker::CheckSetAside(const std::string& n) {
  Item(run_.gtPath, [&] {
    for (const std::string& name : dos::DirectoryNames(run_.gtPath, env_)) {
      if (!upgrade::IsSetAsideName(name, n)) continue;
      Add(Verdict::Warn,
          run_.gtPath + name +
              ": a stopped move of the answer file that a run could not finish from what the "
              "files show, set aside with nothing removed (the error log says when; compare it "
              "with " +
              upgrade::QuestionnaireFilePath(run_.gtPath, n, QuestionnaireFile::AnswerArchive) +
              ", whose lines may be there twice, then remove it)");
    }
  });
}

namespace {

// Whether this process may take a lease on a file it does not own.
bool HasLeaseCapability() {
  // The kernel lists the capability sets of the process here as hexadecimal masks; CapEff is the
  // effective set, the one that counts when a call is made.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    // "CapEff:" has 7 characters; strtoull skips the white space after it and reads the mask in
    // base 16.
    const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    // Bit number CAP_LEASE of the mask is the answer. That number is 28, so a mask of 10000000
    // (hexadecimal) shifted right by 28 leaves 1.
    return (effective >> CAP_LEASE) & 1;
  }
  // A file that cannot be opened or has no such line counts as not having the capability, which
  // leads to a warning rather than to silence.
  return false;
}

// Falls back to the bare number, as in "uid 1005", when the system knows no name for the user. The
// name is copied into a string at once, because getpwuid may reuse its storage at the next call
// and CheckLease names two users in one finding.
std::string UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  const std::string number = "uid " + std::to_string(uid);
  return entry != nullptr ? std::string(entry->pw_name) + " (" + number + ")" : number;
}

// The kind of network file system the file lies on; empty for a local one.
std::string NetworkFileSystem(const std::string& hostPath) {
  struct statfs fs {};
  // A failed call gives the same empty result as a local disk, so no finding about a network rests
  // on a guess.
  if (::statfs(hostPath.c_str(), &fs) != 0) return {};
  // The field is a signed type on some platforms. Without the cast, a value with its top bit set,
  // such as 0xFF534D42, could be negative there and match none of the cases.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969ul:
      return "NFS";
    case 0x517Bul:
    case 0xFF534D42ul:
    case 0xFE534D42ul:
      return "SMB";
    case 0x65735546ul:
      return "FUSE";
    default:
      return {};
  }
}

}  // namespace

// Warns when a run could not take a kernel lease, and adds nothing when it could. path is the file
// whose owner and file system are tested, answers the file named in the text; the two differ when
// the answer file does not exist.
void Checker::CheckLease(const std::string& path, const std::string& answers) {
  Item(path, [&] {
    const std::string host = dos::HostPath(path, env_);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return;  // not there: the lines above say so
    const std::string limit =
        ": a run takes up what such a writer appends during its move only until the answer "
        "file has been unchanged for 50 ms, and a block written later is lost";
    // Tested before the owner, since on such a file system neither ownership nor the capability
    // helps.
    if (const std::string network = NetworkFileSystem(host); !network.empty()) {
      Add(Verdict::Warn, path + ": on " + network +
                             ", which gives no kernel leases: a run cannot see when a writer "
                             "that takes no share modes (a DOS host in DOSBox or dosemu2) lets "
                             "go of " +
                             answers + limit +
                             " (run the host in its LAN mode, or keep the GT directory on a "
                             "local disk of the machine that runs quorvane)");
      return;
    }
    // Linux grants a lease to the owner of the file or to a process with CAP_LEASE. The test is
    // made for the user running this check, so its result holds for quorvane only when both run as
    // the same user.
    if (st.st_uid == ::geteuid() || HasLeaseCapability()) return;
    const std::string me = UserName(::geteuid());
    Add(Verdict::Warn,
        path + ": belongs to " + UserName(st.st_uid) + ", and " + me +
            ", who runs this check, may not take a kernel lease on another's file (no "
            "CAP_LEASE): a run of quorvane as " +
            me +
            " cannot see when a writer that takes no share modes (a DOS host in DOSBox) "
            "lets go of " +
            answers + limit +
            " (give the service CAP_LEASE, as gtdoor.service does with "
            "AmbientCapabilities=CAP_LEASE, or run quorvane as the host's user; run this "
            "check as the user that runs quorvane)");
  });
}

// missingWho names the callers who would go without a message when the template is missing. An
// empty one marks the template that has a built-in text and makes its absence an Ok.
void Checker::CheckTemplate(const std::string& path, std::string_view missingWho) {
  Item(path, [&] {
    std::optional<dos::File> file = Inspect(path);
    if (!file) {
      if (missingWho.empty())
        Add(Verdict::Ok, path + ": not present, the built-in welcome is used");
      else
        Add(Verdict::Warn, path + ": not found (" + std::string(missingWho) +
                               " gets no private message: write one, line 1 the sender, "
                               "line 2 the subject, then the text)");
      return;
    }
    dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
    // Read as quorvane reads a template (line 1 the sender, line 2 the
    // subject, then the text), the text looked at line by line as it goes
    // by rather than kept.
    upgrade::MessageTemplate text;
    // Only counts are kept for the text, so a long template takes no more memory than a short one.
    std::uint64_t textLines = 0;
    bool utf8 = false;
    try {
      text.fromLine = reader.ReadLine();
      text.subjectLine = reader.ReadLine();
      utf8 = Utf8WithNonAscii(text.fromLine + text.subjectLine);
      std::string_view line;
      while (reader.NextView(line)) {
        ++textLines;
        // One line with UTF-8 letters is enough. After it the test is skipped and the remaining
        // lines are only counted.
        utf8 = utf8 || Utf8WithNonAscii(line);
      }
    } catch (const Failure& f) {
      if (f.code() != code::InputPastEnd) throw;
      Add(Verdict::Fail, path +
                             ": fewer than two lines (posting it fails with error 62: line 1 "
                             "the sender, line 2 the subject, then the text)");
      return;
    }
    if (utf8) {
      // The mark is itself a non-ASCII UTF-8 sequence of three bytes, so a file that is plain
      // ASCII apart from it also comes here. Whether it is there decides which command
      // ConvertCommand builds.
      const bool mark = text.fromLine.starts_with(Utf8ByteOrderMark);
      Add(Verdict::Warn,
          path + ": UTF-8 text" +
              (mark ? std::string(" that begins with a byte-order mark (the host shows it as "
                                  "three characters before the sender)")
                    : std::string()) +
              ", but the host reads code page 437 (convert it" + (mark ? " without the mark" : "") +
              ": " + ConvertCommand(dos::HostPath(path, env_), mark) + ")");
      return;
    }
    Add(Verdict::Ok, path + ": from " + Quoted(text.fromLine) + ", subject " +
                         Quoted(text.subjectLine) + ", " +
                         Plural(textLines, "line of text", "lines of text"));
  });
}

}  // namespace tools
