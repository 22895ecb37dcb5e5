/*
 * Turns the value of GTPATH and the text of QUORVANE.CNF into the paths and settings of a
 * RunState, and words the cause when that file is missing. FormFileNames comes first, as the other
 * paths start from run.gtPath; TakeConfiguration then fills the fields that ChooseUserFile and the
 * message-base functions read. MessageBaseLineEmpty has to be asked before AddBaseBackslashes,
 * which turns an empty line into "\". When there is no configuration, MissingConfigurationCause
 * looks through the neighbouring directories with NearbyConfigurationDirs to suggest a GTPATH.
 */
#include "upgrade/rules/config.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "platform/process/failure.h"
#include "platform/process/printable.h"
#include "upgrade/rules/text.h"

namespace upgrade {

// An empty text becomes "\" alone, so a caller that must notice an unset directory has to test for
// it beforehand.
std::string WithBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

bool IsFileNamePart(std::string_view word) {
  if (word.find("..") != std::string_view::npos) return false;
  return std::none_of(word.begin(), word.end(), [](char c) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control byte; the
    // cast lets it pass.
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == '/' || c == ':' || byte < 0x20 || byte == 0x7F;
  });
}

std::string QuestionnaireFilePath(const std::string& gtPath, std::string_view questionnaire,
                                  QuestionnaireFile file) {
  struct Name {
    const char* stem;
    const char* extension;
  };
  // Indexed by the value of QuestionnaireFile, so the rows keep the order of that enum:
  // MoveJournal is 6, which for questionnaire "3" gives ANSWER3.JNL.
  static constexpr Name names[] = {
      {"ANSWER", ".BBS"}, {"ANSWER", ".SAV"}, {"ACCESS", ".ALL"},
      {"ACCESS", ".SOM"}, {"ACCESS", ".NON"}, {"ACCESS", ".PUB"},
      {"ANSWER", ".JNL"}, {"ANSWER", ".MOV"}, {"ANSWER", ".NEW"},
  };
  // Catches a missing row as long as RewrittenAnswers stays the last enumerator; two rows swapped
  // would still compile.
  static_assert(std::size(names) ==
                static_cast<std::size_t>(QuestionnaireFile::RewrittenAnswers) + 1);
  const Name& name = names[static_cast<std::size_t>(file)];
  return gtPath + name.stem + std::string(questionnaire) + name.extension;
}

std::string SetAsidePath(const std::string& gtPath, std::string_view questionnaire,
                         QuestionnaireFile file, int number) {
  const char letter = file == QuestionnaireFile::MoveJournal ? 'J' : 'M';
  // Two digits with a leading zero: 7 gives "07". A number of 100 would come out as "00" again,
  // hence the limit SetAsideNumbers.
  const char digits[] = {static_cast<char>('0' + number / 10 % 10),
                         static_cast<char>('0' + number % 10), '\0'};
  return gtPath + "ANSWER" + std::string(questionnaire) + "." + letter + digits;
}

bool IsSetAsideName(std::string_view name, std::string_view questionnaire) {
  const std::string upper = UpperCase(name);
  const std::string stem = "ANSWER" + UpperCase(questionnaire) + ".";
  // The exact length, the stem plus a letter and two digits, is checked first so that the three
  // characters read below exist: "answer3.j07" passes, "ANSWER3.JNL" fails at its digits.
  if (upper.size() != stem.size() + 3 || !upper.starts_with(stem)) return false;
  const char letter = upper[stem.size()];
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return (letter == 'J' || letter == 'M') && digit(upper[stem.size() + 1]) &&
         digit(upper[stem.size() + 2]);
}

void FormFileNames(RunState& run, std::string_view gtPathValue) {
  // Set before the rest because the paths below are built on it; run.questionnaire must already
  // hold its word.
  run.gtPath = WithBackslash(std::string(gtPathValue));
  run.configFile = run.gtPath + "QUORVANE.CNF";
  run.hostConfigFile = run.gtPath + "GT.CNF";
  run.dropFile = run.gtPath + "GTUSER.BBS";
  run.trackFile = run.gtPath + "TRAK.BBS";
  run.answerFile = QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::Answers);
  run.answerArchive =
      QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::AnswerArchive);
}

void TakeConfiguration(RunState& run, const ConfigurationText& lines) {
  run.publicBaseDir = lines[2];
  run.userBaseDir = lines[3];
  run.sysopBaseDir = lines[4];
  run.lanSwitch = lines[5];
  run.lanUserDir = lines[6];
  run.sysopName = lines[7];
  run.hostVersion = lines[8];
}

bool RefusedHostVersion(std::string_view v) {
  return v == "14" || v == "19" || v == "20";
}

void ChooseUserFile(RunState& run) {
  if (UpperCase(run.lanSwitch) == "LAN") {
    run.lanMode = true;
    // Changed in the run itself, so ConfiguredDirectories called later returns the directory in
    // this form.
    run.lanUserDir = WithBackslash(run.lanUserDir);
    run.userFile = run.lanUserDir + "USER.CTL";
  } else {
    run.lanMode = false;
    run.userFile = run.gtPath + "USER.CTL";
  }
}

std::vector<std::string> ConfiguredDirectories(const RunState& run) {
  std::vector<std::string> dirs;
  for (const std::string* dir : {&run.publicBaseDir, &run.userBaseDir, &run.sysopBaseDir}) {
    if (!dir->empty()) dirs.push_back(*dir);
  }
  // ChooseUserFile decides lanMode, so it has to run before this list is asked for.
  if (run.lanMode) dirs.push_back(run.lanUserDir);
  return dirs;
}

bool MessageBaseLineEmpty(const RunState& run) {
  return run.publicBaseDir.empty() || run.userBaseDir.empty() || run.sysopBaseDir.empty();
}

void AddBaseBackslashes(RunState& run) {
  run.publicBaseDir = WithBackslash(run.publicBaseDir);
  run.sysopBaseDir = WithBackslash(run.sysopBaseDir);
  run.userBaseDir = WithBackslash(run.userBaseDir);
}

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A path of this machine, from the root: its parts are joined by "/".
bool LinuxStyle(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// Whether dir holds a QUORVANE.CNF, by the DOS layer's lookup; a look that
// fails for any reason is no answer, so it is not one.
bool HoldsConfiguration(const std::string& dir, char separator, const dos::Environment& env) {
  try {
    return dos::KindOf(dir + separator + "QUORVANE.CNF", env) == dos::Kind::File;
  } catch (const process::Failure&) {
    return false;
  }
}

}  // namespace

std::string ShellWord(std::string_view path) {
  std::string word(path);
  if (word.find_first_of("\\ '\"$`;&|()<>*?[]#~") == std::string::npos) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the path closes them, stands
  // escaped and opens them again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> NearbyConfigurationDirs(std::string_view gtPath,
                                                 const dos::Environment& env) {
  // gtPath must not be empty, since its last character is read below. Trailing separators go,
  // except that of a root: "D:\GT\" becomes "D:\GT", while "D:\" and "/" stay.
  std::string dir(gtPath);
  while (dir.size() > 1 && IsSeparator(dir.back()) && dir[dir.size() - 2] != ':') dir.pop_back();
  const char separator = LinuxStyle(dir) ? '/' : '\\';
  const std::string prefix = IsSeparator(dir.back()) ? dir : dir + separator;
  std::vector<std::string> found;
  try {
    // Counts the names looked at, not those that hold a file, which bounds the lookups in a large
    // directory.
    std::size_t looked = 0;
    for (const std::string& name : dos::DirectoryNames(dir, env)) {
      if (++looked > NearbyDirectoriesLooked) break;
      if (HoldsConfiguration(prefix + name, separator, env)) found.push_back(prefix + name);
    }
  } catch (const process::Failure&) {
    // A failed listing gives up the whole search, the directory above included.
    return {};
  }
  const std::size_t cut = dir.find_last_of("\\/");
  // A root ends in its separator and has nothing above it. For "D:\GT" the cut is 2, and above is
  // "D:", which gets its separator back as "D:\".
  if (cut != std::string::npos && cut + 1 < dir.size()) {
    std::string above = dir.substr(0, cut);
    if (above.empty() || above.back() == ':')
      above += dir[cut];  // the root, / or D: and its separator
    // HoldsConfiguration adds a separator itself, so that of a root is taken off: "/" is passed as
    // an empty text and looked up as "/QUORVANE.CNF".
    if (HoldsConfiguration(IsSeparator(above.back()) ? above.substr(0, above.size() - 1) : above,
                           separator, env))
      found.push_back(above);
  }
  return found;
}

std::string MissingConfigurationCause(const RunState& run, const dos::Environment& env) {
  const std::string shown = process::OneSpelling(run.configFile);
  std::string cause = shown + ": no such file";
  try {
    // Left out when it equals the spelling already shown; a failure to form it just leaves the
    // cause shorter.
    if (const std::string host = dos::HostPath(run.configFile, env); host != shown)
      cause += " " + host;
  } catch (const process::Failure&) {
  }
  const std::vector<std::string> nearby = NearbyConfigurationDirs(run.gtPath, env);
  if (!nearby.empty())
    return cause + "; GTPATH names the directory that holds it, and " +
           process::OneSpelling(nearby.front()) +
           " holds one (set GTPATH=" + ShellWord(process::OneSpelling(nearby.front())) + ")";
  std::string gtDir = process::OneSpelling(run.gtPath);
  // A root keeps its separator, as "D:" alone means the current directory of that drive.
  if (gtDir.size() > 1 && IsSeparator(gtDir.back()) && gtDir[gtDir.size() - 2] != ':')
    gtDir.pop_back();
  return cause +
         " (GTPATH names the GT directory, which holds QUORVANE.CNF: correct GTPATH, "
         "or write a starting one with: gtview init " +
         ShellWord(gtDir) + ")";
}

}  // namespace upgrade
