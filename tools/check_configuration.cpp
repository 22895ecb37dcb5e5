// gtview check of GTPATH, the drives it reaches and QUORVANE.CNF as a run
// understands it.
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

// Reports the drive of a path at most once per check, whatever number of paths name it. Paths
// without a drive letter are passed over.
void Checker::NoteDrive(std::string_view dosPath) {
  if (dosPath.size() < 2 || dosPath[1] != ':') return;
  const std::string letter = upgrade::UpperCase(dosPath.substr(0, 1));
  // The letter is tested before it is inserted, so only A to Z enter drivesNamed_. The insertion
  // also comes before the environment is asked: after "d:\gt" a later "D:\MSG" returns here, even
  // if the variable for D is not set.
  if (letter[0] < 'A' || letter[0] > 'Z' || !drivesNamed_.insert(letter).second) return;
  const std::optional<std::string> dir = env_ ? env_("DOS_DRIVE_" + letter) : std::nullopt;
  if (!dir || dir->empty()) return;  // the path's own item says what is wrong
  // The variable names a directory of this machine as it is spelt, which
  // quorvane takes as it stands (no DOS lookup, no case folding).
  std::error_code error;
  // The overload with an error code reports a failed lookup as false instead of throwing, so a
  // missing or unreachable directory ends quietly here.
  if (!std::filesystem::is_directory(*dir, error)) return;
  const std::string variable = "DOS_DRIVE_" + letter;
  if (dir->front() != '/')
    Add(Verdict::Warn, "drive " + letter + ": is " + *dir + " (" + variable +
                           "), a relative path: it is " + FullHostPath(*dir) +
                           " only from this directory, and quorvane finds it from the "
                           "directory the host starts it in (set " +
                           variable + "=" + FullHostPath(*dir) + ")");
  else
    Add(Verdict::Ok, "drive " + letter + ": is " + *dir + " (" + variable + ")");
}

// A false result ends the whole check in Items, since the other paths are built from this
// directory. A relative path is only a warning and still returns true.
bool Checker::CheckGtPath() {
  const std::optional<std::string> value = env_ ? env_("GTPATH") : std::nullopt;
  if (!value || value->empty()) {
    Add(Verdict::Fail,
        "GTPATH is not set (set it to the GT directory, for example GTPATH='D:\\GT' "
        "with DOS_DRIVE_D=/srv/bbs)");
    return false;
  }
  // Tested on the raw value, before any file name is formed from it, so the finding quotes exactly
  // what the environment holds.
  if (EdgeBlank(*value)) {
    Add(Verdict::Fail, "GTPATH " + Quoted(*value) +
                           " begins or ends with a blank, which becomes part of the directory "
                           "name (remove the blank)");
    return false;
  }
  // From here on run_.gtPath and the file names in run_ are filled in; the later checks use these
  // and not the variable's text.
  upgrade::FormFileNames(run_, *value);
  NoteDrive(run_.gtPath);
  const std::string problem = DirectoryProblem(run_.gtPath);
  if (!problem.empty()) {
    Add(Verdict::Fail, "GTPATH " + problem);
    return false;
  }
  const std::string host = dos::HostPath(run_.gtPath, env_);
  if (RelativeDosPath(run_.gtPath))
    Add(Verdict::Warn, "GTPATH " + run_.gtPath + " is relative: it is " + FullHostPath(host) +
                           " only from this directory, and quorvane finds it from the "
                           "directory the host starts it in (give it its drive letter, or "
                           "the full path " +
                           FullHostPath(host) + ")");
  else
    Add(Verdict::Ok, "GTPATH " + run_.gtPath + " is " + host);
  return true;
}

// The GT directory as a user would type it in a command. The closing backslash is dropped from
// "D:\GT\", but "D:\" and "\" keep theirs, because without it they would no longer name a root
// directory.
std::string Checker::GtDirectoryWord() const {
  std::string dir = run_.gtPath;
  if (dir.size() > 1 && dir.back() == '\\' && dir[dir.size() - 2] != ':') dir.pop_back();
  return dir;
}

std::string Checker::ConfigLine(int number) const {
  return run_.configFile + " line " + std::to_string(number);
}

// Judges one directory line and adds exactly one finding, for the first test that applies. raw is
// the text as the file has it and serves the tests for NUL, emptiness and blanks; understood is
// the path a run would use and serves the rest. The result is true for Ok and Warn, so a path
// without a drive letter still counts as usable.
bool Checker::CheckDirectoryLine(int number, const std::string& role, const std::string& raw,
                                 const std::string& understood, const std::string& whenEmpty) {
  const std::string head = ConfigLine(number) + ", " + role;
  if (raw.find('\0') != std::string::npos) {
    Add(Verdict::Fail, head +
                           ", holds a NUL byte, which no DOS path may hold (a run that "
                           "uses it fails with error 64: remove the byte)");
    return false;
  }
  if (raw.empty()) {
    Add(Verdict::Fail, head + ", is empty " + whenEmpty);
    return false;
  }
  // This has to look at raw: once a backslash has been added, a blank at the end of the line is no
  // longer the last character.
  if (EdgeBlank(raw)) {
    Add(Verdict::Fail, head + ", " + Quoted(raw) +
                           " begins or ends with a blank, which becomes part of the directory "
                           "name (remove the blank)");
    return false;
  }
  // A directory that the line names is judged against the trees that the
  // environment sets, as a run judges it: one that lies outside them, by
  // its name or through a link, fails the run with 75.
  if (const std::string refusal = dos::TreeRefusal(understood, env_); !refusal.empty()) {
    Add(Verdict::Fail, head + ", " + refusal);
    return false;
  }
  if (RelativeDosPath(understood))
    Add(Verdict::Warn, head + ", " + understood +
                           " has no drive letter: quorvane finds it from the directory the "
                           "host starts it in (give it its drive letter, as in D:\\GT\\SYSOP)");
  else
    Add(Verdict::Ok, head + ": " + understood);
  return true;
}

// Returns false only when the nine lines could not be taken. Faults in single lines still give
// true and are passed on through baseUsable_ and userFileUsable_, so that one bad line does not
// hide what can be said about the others.
bool Checker::CheckConfiguration() {
  // Set as the last step of the item, so that every earlier way out of it leaves this false and
  // the lines below never work on a run_ that was not filled.
  bool read = false;
  Item(run_.configFile, [&] {
    std::size_t count = 0;
    const std::optional<upgrade::ConfigurationText> text =
        ReadConfigurationText(run_.configFile, env_, count);
    if (!text) {
      // GTPATH one level too high or too low: the directory beside that
      // holds one is named, as quorvane names it on standard error.
      const std::vector<std::string> nearby = upgrade::NearbyConfigurationDirs(run_.gtPath, env_);
      if (!nearby.empty())
        Add(Verdict::Fail, run_.configFile + ": not found, but " + nearby.front() +
                               " holds one (quorvane stops without it: set GTPATH=" +
                               upgrade::ShellWord(nearby.front()) + ")");
      else
        Add(Verdict::Fail, run_.configFile +
                               ": not found (quorvane stops without it: write a starting one "
                               "with gtview init " +
                               upgrade::ShellWord(GtDirectoryWord()) + ")");
      return;
    }
    const upgrade::ConfigurationText& lines = *text;
    byteOrderMark_ = lines[0].starts_with(Utf8ByteOrderMark);
    // count is the number of lines really read. The array always has its full size, with the lines
    // not reached left empty, so its size says nothing about the file.
    if (count < lines.size()) {
      Add(Verdict::Fail, run_.configFile + ": " + Plural(count, "line", "lines") +
                             ", nine are needed (quorvane stops: \"Your Configuration file "
                             "is too short\")");
      return;
    }
    upgrade::TakeConfiguration(run_, lines);
    read = true;
  });
  if (!read) return false;
  Add(Verdict::Ok, run_.configFile + ": nine lines");

  // Copied before AddBaseBackslashes changes the three directories in run_. The test for an empty
  // line also comes before that step, so both see the text as written.
  const std::string rawBases[] = {run_.publicBaseDir, run_.userBaseDir, run_.sysopBaseDir};
  const bool empty = upgrade::MessageBaseLineEmpty(run_);
  upgrade::AddBaseBackslashes(run_);
  const std::string understoodBases[] = {run_.publicBaseDir, run_.userBaseDir, run_.sysopBaseDir};
  static const char* const roles[] = {"public base", "user base", "sysop base"};
  for (int i = 0; i < 3; ++i) {
    baseUsable_[i] =
        CheckDirectoryLine(3 + i, roles[i], rawBases[i], understoodBases[i],
                           "(name its directory; quorvane stops unless lines 3, 4 and 5 all do)");
    if (empty) baseUsable_[i] = false;  // the run stops before any base is used
  }

  // Both are copied before ChooseUserFile, so that the findings quote the file's own words and not
  // what the run made of them.
  const std::string lanSwitch = run_.lanSwitch;
  const std::string rawLanDir = run_.lanUserDir;
  upgrade::ChooseUserFile(run_);
  if (!run_.lanMode && upgrade::UpperCase(upgrade::TrimBlanks(lanSwitch)) == "LAN")
    Add(Verdict::Warn, ConfigLine(6) + " " + Quoted(lanSwitch) +
                           " is not the word LAN: LAN mode is off (remove the blanks to turn "
                           "it on)");
  else
    Add(Verdict::Ok, ConfigLine(6) + ": LAN mode " + (run_.lanMode ? "on" : "off"));
  userFileUsable_ = true;
  if (run_.lanMode)
    userFileUsable_ = CheckDirectoryLine(
        7, "user file directory", rawLanDir, run_.lanUserDir,
        "in LAN mode: quorvane looks for " + run_.userFile +
            " at the root of the file system (name the directory that holds the shared "
            "USER.CTL, for example D:\\GT)");

  // The tests form a chain and only the first that applies is reported: a name with both a blank
  // at its end and UTF-8 letters shows the blank first, and the encoding on the next check.
  const std::string& sysop = run_.sysopName;
  if (sysop.empty())
    Add(Verdict::Warn, ConfigLine(8) +
                           ", sysop, is empty: the reports are addressed to no one (write the "
                           "sysop's name)");
  else if (EdgeBlank(sysop))
    Add(Verdict::Warn, ConfigLine(8) + ", sysop, " + Quoted(sysop) +
                           " begins or ends with a blank, which goes into the headers "
                           "(remove the blank)");
  else if (Utf8WithNonAscii(sysop))
    Add(Verdict::Warn,
        ConfigLine(8) + ", sysop, " + Quoted(sysop) +
            " is UTF-8 text, but the host reads code page 437, so the reports are addressed "
            "to that (convert the file: " +
            ConvertCommand(dos::HostPath(run_.configFile, env_), byteOrderMark_) + ")");
  else
    Add(Verdict::Ok, ConfigLine(8) + ", sysop: " + sysop);

  // Refused versions come before unknown ones because a run ends differently: it stops at once for
  // the first, while for the second each message fails. Neither makes this method return false, so
  // the user file and the bases are still checked.
  const std::string& version = run_.hostVersion;
  if (upgrade::RefusedHostVersion(version))
    Add(Verdict::Fail, ConfigLine(9) + ": host version " + version +
                           " is refused (quorvane stops: write the host's version, 15 to 18)");
  else if (!gtfiles::KnownHostVersion(version))
    Add(Verdict::Fail, ConfigLine(9) + ": host version " + Quoted(version) +
                           " has no body rule, so every message fails with error 5 (write "
                           "15, 16, 17 or 18 and nothing else)");
  else
    Add(Verdict::Ok, ConfigLine(9) + ": host version " + version +
                         (gtfiles::GroupedHostVersion(version) ? ", ten messages to a group file"
                                                               : ", a body file per message"));
  return true;
}

}  // namespace tools
