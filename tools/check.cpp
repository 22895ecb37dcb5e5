// gtview check. Every rule is quorvane's own (the paths, the nine lines, LAN
// mode, the user file's place and search, the quick index, the next message
// number, the body file, the template's form); only the files are opened
// differently: for a look that no other node notices (no share mode, no lock,
// nothing written), and the files a run writes are tested without writing.
#include "tools/check.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "gtfiles/message_bodies.h"
#include "gtfiles/message_header.h"
#include "gtfiles/user_record.h"
#include "platform/process/failure.h"
#include "upgrade/rules/caller.h"
#include "upgrade/rules/config.h"
#include "upgrade/rules/messages.h"
#include "upgrade/rules/msgbase.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/rules/text.h"

namespace tools {

namespace {

namespace code = process::code;
using process::Failure;
using upgrade::QuestionnaireFile;
using upgrade::UserRecord;

// Looks over a GT directory and collects Ok, Warn and Fail findings. CheckGtDirectory builds a
// Checker, whose Run goes from the GT path to the configuration, the caller's files, the user
// file, the message bases, the logs and the questionnaires. These looks share one RunState, filled
// by quorvane's rule functions, and a few flags by which an earlier look tells a later one what
// can be used, so their order matters. A Failure inside one look becomes that item's finding, and
// the next look goes on. FindingLine and CheckExitStatus turn the findings into printed lines and
// an exit status.
constexpr std::size_t ReadBufferBytes = 1 << 16;
// The longest part of a line that the check keeps (the rest is read past):
// memory stays bounded whatever a file holds.
constexpr std::size_t LineCapBytes = 1 << 20;
// Fewer numbers than this left before 32767 is worth a warning.
constexpr int FewNumbersLeft = 100;

// Only the space counts as a blank here, not a tab. Empty text gives false, so a caller that cares
// about emptiness has to test it separately; the test also keeps front() and back() from being
// called on an empty view.
bool EdgeBlank(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

// Meant for messages only: a quote inside the text is left as it is. Words for a command go
// through ShellWord.
std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// A path as one word for a shell: as it stands when it holds only letters,
// digits and "/._-+,:=@%", else in single quotes.
std::string ShellWord(const std::string& path) {
  // An empty path is not plain, so it becomes '' and still counts as a word of the command.
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return path;
  std::string word = "'";
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
  // added and the word is opened again: it's becomes 'it'\''s'.
  for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// The bytes that a UTF-8 editor may put at the start of a file (U+FEFF),
// which code page 437 has no character for.
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

// The command that turns a UTF-8 file on this machine into code page 437 in
// place; a byte-order mark at its start, which iconv refuses, is cut off
// first.
std::string ConvertCommand(const std::string& hostPath, bool byteOrderMark) {
  const std::string file = ShellWord(hostPath);
  // The suffix is added before the quoting, so that it ends up inside the quotes: "/srv/my bbs/A"
  // gives '/srv/my bbs/A.437'.
  const std::string converted = ShellWord(hostPath + ".437");
  const std::string iconv = "iconv -f UTF-8 -t CP437";
  // tail -c +4 starts at the fourth byte and so drops the three bytes of the mark. The output goes
  // to a second file because the shell would empty the original before it was read, and the &&
  // keeps the original in place when iconv fails.
  return (byteOrderMark ? "tail -c +4 " + file + " | " + iconv : iconv + " " + file) + " > " +
         converted + " && mv " + converted + " " + file;
}

// True for a DOS path that is neither on a drive nor from the root: the
// programs find it from their working directory.
bool RelativeDosPath(std::string_view dosPath) {
  // A drive letter alone is enough here: "D:GT" does not count as relative, although it has no
  // root after the colon. "GT" and the empty path are relative, "\GT" and "/GT" are not.
  const bool drive = dosPath.size() >= 2 && dosPath[1] == ':';
  return !drive && (dosPath.empty() || (dosPath[0] != '\\' && dosPath[0] != '/'));
}

// A directory of this machine as a full path from the root.
std::string FullHostPath(const std::string& path) {
  std::error_code error;
  // The path is completed from the current directory. The error_code form reports trouble through
  // error instead of throwing, and the path then goes back as it was spelt, since it only serves a
  // message.
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) return path;
  // Dots are resolved in the text alone, without following links: from /srv, "bbs/../gt/" becomes
  // "/srv/gt/", and the next step cuts the last slash. The size test there keeps the root "/"
  // whole.
  std::string text = full.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// QUORVANE.CNF's nine lines, or nullopt when the file is missing; count
// tells how many lines it has when they are fewer.
std::optional<upgrade::ConfigurationText> ReadConfigurationText(const std::string& path,
                                                                const dos::Environment& env,
                                                                std::size_t& count) {
  std::optional<dos::File> file;
  try {
    file = dos::File::OpenToInspect(path, env);
  } catch (const Failure& f) {
    // Only a missing file is an answer here. Other failures, such as a missing directory on the
    // way, go up to the caller, and ConfiguredHostVersion relies on that to tell the two apart.
    if (f.code() == code::FileNotFound) return std::nullopt;
    throw;
  }
  dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
  upgrade::ConfigurationText lines;
  // With a short file, count stops below nine and the remaining lines stay empty, so a caller must
  // look at count before it uses them. When the file is missing, count is left untouched.
  count = 0;
  while (count < lines.size() && reader.Next(lines[count])) ++count;
  return lines;
}

// Zero takes the plural form: "0 records", "1 record", "2 records".
std::string Plural(std::uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// True for text that is valid UTF-8 and holds at least one byte above 127:
// text written in UTF-8, which the host, reading code page 437, would show as
// two or three wrong glyphs per letter.
bool Utf8WithNonAscii(std::string_view text) {
  bool nonAscii = false;
  for (std::size_t i = 0; i < text.size();) {
    // The cast is needed because char may be signed; a byte such as 0xC3 would then be negative
    // and fail the comparisons below.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // The order of these tests matters. Continuation bytes and the leads 0xC0 and 0xC1 fall
    // through to the last branch and are refused, while 0xF5 and above pass the test for 0xE0 with
    // length 3 and are refused just below. A lone \x84, a letter in code page 437, is therefore
    // not taken for UTF-8.
    if (lead >= 0xF0 && lead <= 0xF4)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead >= 0x80)
      return false;
    if (length > 1) {
      // A sequence cut off by the end of the text makes the whole text invalid, and the size test
      // keeps the loop below inside it. For C3 A9 the length is 2 and A9 & C0 is 80, so the pair
      // passes.
      if (lead > 0xF4 || i + length > text.size()) return false;
      for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
      nonAscii = true;
    }
    i += length;
  }
  // Plain ASCII gives false: its bytes read the same in UTF-8 and in code page 437, so there is
  // nothing to convert.
  return nonAscii;
}

// The questionnaire of a file name ANSWER<N>.BBS, ANSWER<N>.SAV or
// ACCESS<N>.NON, .SOM, .ALL, .PUB, in upper case as a command line gives it.
std::optional<std::string> QuestionnaireOf(std::string_view name) {
  const std::string upper = upgrade::UpperCase(name);
  struct Form {
    std::string_view stem;
    std::vector<std::string_view> extensions;
  };
  static const Form forms[] = {{"ANSWER", {".BBS", ".SAV"}},
                               {"ACCESS", {".NON", ".SOM", ".ALL", ".PUB"}}};
  for (const Form& form : forms) {
    if (upper.rfind(form.stem, 0) != 0) continue;
    for (std::string_view extension : form.extensions) {
      // The subtraction is unsigned and wraps for a name shorter than stem and extension, so
      // middle may only be used after the size test below. That test asks for at least one
      // character between them: "answer12.bbs" gives "12", "ANSWER.BBS" gives nothing.
      const std::size_t middle = upper.size() - form.stem.size() - extension.size();
      if (upper.size() > form.stem.size() + extension.size() &&
          std::string_view(upper).substr(upper.size() - extension.size()) == extension)
        return upper.substr(form.stem.size(), middle);
    }
  }
  return std::nullopt;
}

// One object serves one check. Its looks return little: they add findings and leave what they
// learned in run_ and in the flags, where the later looks pick it up.
class Checker {
 public:
  explicit Checker(const dos::Environment& env) : env_(env) {}

  std::vector<Finding> Run(const std::optional<std::string>& questionnaire) {
    try {
      Items(questionnaire);
    } catch (const Failure& f) {
      // Every look runs as an item of its own; this is only what escaped one.
      Add(Verdict::Fail, "the check stopped: error " + std::to_string(f.code()) + ", " +
                             process::FailureText(f.code()) +
                             (f.detail().empty() ? std::string() : " (" + f.detail() + ")"));
    }
    // A member is not moved by a plain return, hence the explicit move. The object has no findings
    // to give after this, so Run is meant to be called once.
    return std::move(findings_);
  }

 private:
  void Items(const std::optional<std::string>& questionnaire) {
    // Each later path is built from the GT directory, so without it nothing else can be looked at.
    if (!CheckGtPath()) return;
    // False means that the nine lines could not be taken. The user file and the bases are then
    // skipped, because their places come from those lines; the other looks need only the GT path.
    const bool configured = CheckConfiguration();
    CheckPresence(run_.hostConfigFile, Verdict::Fail,
                  "not found (quorvane stops without it; it need only exist)");
    // This must come before CheckUserFile, which uses the caller's name and the quick index record
    // found here.
    CheckCaller();
    if (configured) {
      CheckUserFile();
      CheckBases();
    }
    // Both names are simply appended, which relies on gtPath ending in a backslash. The logs are
    // looked at even when the configuration is unusable.
    for (const char* log : {"QUORVANE.LOG", "QUORVANE.ERR"})
      CheckWritable(run_.gtPath + log, "not present, created by the first run that logs");
    // A questionnaire named by the user is checked even when it has no file yet; without one,
    // those found in the directory are taken. The name is raised to upper case as the splitting of
    // a command line does it.
    std::vector<std::string> questionnaires;
    if (questionnaire)
      questionnaires.push_back(upgrade::UpperCase(*questionnaire));
    else
      questionnaires = FoundQuestionnaires();
    for (const std::string& n : questionnaires) CheckQuestionnaire(n);
  }

  void Add(Verdict verdict, std::string text) { findings_.push_back({verdict, std::move(text)}); }

  // The trees a run writes in, by quorvane's rule, as far as they are known.
  dos::Trees Trees() const { return {}; }

  // Why a file cannot be read: the platform's detail for a cause on this
  // machine, else the failure's code and text.
  std::string Unreadable(const std::string& path, const Failure& f) const {
    if (!f.detail().empty()) return f.detail();
    // The failure code alone does not tell a directory from another refused access, so the kind of
    // the entry is asked to give a message that names the cause.
    if (f.code() == code::PathFileAccessError && dos::KindOf(path, env_) == dos::Kind::Directory)
      return path + ": a directory where quorvane needs a file (rename or remove it)";
    // A FIFO, a device or a socket: the same line as for a file to be written.
    if (dos::KindOf(path, env_) == dos::Kind::Other)
      return dos::WriteRefusal(path, dos::WriteUse::Write, env_);
    return path + ": cannot be read (error " + std::to_string(f.code()) + ", " +
           process::FailureText(f.code()) + ")";
  }

  // Runs one item's look; a failure of the platform on the way is a FAIL of
  // that item.
  template <class F>
  void Item(const std::string& path, F&& look) {
    // Only Failure is caught. Findings that the look added before it failed stay in the list, and
    // the failure is reported under path even if the look was busy with something else.
    try {
      look();
    } catch (const Failure& f) {
      Add(Verdict::Fail, Unreadable(path, f));
    }
  }

  // The file opened for a look, or nullopt when it is missing.
  std::optional<dos::File> Inspect(const std::string& path) {
    // A run refuses a FIFO, a device or a socket (75) before it reads a byte.
    if (dos::KindOf(path, env_) == dos::Kind::Other) throw Failure(code::PathFileAccessError);
    // A missing file is an ordinary answer, since each caller gives it its own verdict and advice.
    // Other failures are passed on for Item to report.
    try {
      return dos::File::OpenToInspect(path, env_);
    } catch (const Failure& f) {
      if (f.code() == code::FileNotFound) return std::nullopt;
      throw;
    }
  }

  // Empty when the directory is there; else the cause and the fix.
  std::string DirectoryProblem(const std::string& dosDir) {
    // The star stands for an entry inside the directory, so that dosDir itself belongs to the way
    // that is examined. The cause found on the way is returned first, because it is more exact
    // than the general line below.
    std::string way = dos::WayDetail(upgrade::WithBackslash(dosDir) + "*", env_);
    if (!way.empty()) return way;
    if (dos::KindOf(dosDir, env_) != dos::Kind::Directory)
      return dosDir + ": not a directory (correct the path)";
    return {};
  }

  // The drive of a path, named once before the first path on it.
  void NoteDrive(std::string_view dosPath) {
    if (dosPath.size() < 2 || dosPath[1] != ':') return;
    const std::string letter = upgrade::UpperCase(dosPath.substr(0, 1));
    // insert reports whether the letter is new, so a drive is named at most once. The letter is
    // remembered before its variable is looked up, so a drive without a usable directory is not
    // tried again for the next path.
    if (letter[0] < 'A' || letter[0] > 'Z' || !drivesNamed_.insert(letter).second) return;
    const std::optional<std::string> dir = env_ ? env_("DOS_DRIVE_" + letter) : std::nullopt;
    if (!dir || dir->empty()) return;  // the path's own item says what is wrong
    // The variable names a directory of this machine as it is spelt, which
    // quorvane takes as it stands (no DOS lookup, no case folding).
    std::error_code error;
    // No finding is added here; the look at the path on this drive reports the problem with its
    // own name.
    if (!std::filesystem::is_directory(*dir, error)) return;
    const std::string variable = "DOS_DRIVE_" + letter;
    // A relative directory works only when the host starts quorvane where the check was started,
    // so the warning also gives the full path to set instead.
    if (dir->front() != '/')
      Add(Verdict::Warn, "drive " + letter + ": is " + *dir + " (" + variable +
                             "), a relative path: it is " + FullHostPath(*dir) +
                             " only from this directory, and quorvane finds it from the "
                             "directory the host starts it in (set " +
                             variable + "=" + FullHostPath(*dir) + ")");
    else
      Add(Verdict::Ok, "drive " + letter + ": is " + *dir + " (" + variable + ")");
  }

  // The result tells whether there is a directory to go on with, not whether all is well: a
  // relative GTPATH is only a warning and still returns true.
  bool CheckGtPath() {
    const std::optional<std::string> value = env_ ? env_("GTPATH") : std::nullopt;
    if (!value || value->empty()) {
      Add(Verdict::Fail,
          "GTPATH is not set (set it to the GT directory, for example GTPATH='D:\\GT' "
          "with DOS_DRIVE_D=/srv/bbs)");
      return false;
    }
    // The blank is tested on the raw value, before FormFileNames builds the paths from it.
    if (EdgeBlank(*value)) {
      Add(Verdict::Fail, "GTPATH " + Quoted(*value) +
                             " begins or ends with a blank, which becomes part of the directory "
                             "name (remove the blank)");
      return false;
    }
    // This fills run_ with the paths of the files in the GT directory. No look that reads a path
    // from run_ may come before it.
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

  // Lines are counted from 1, as an editor shows them, while the array of configuration lines
  // counts from 0.
  std::string ConfigLine(int number) const {
    return run_.configFile + " line " + std::to_string(number);
  }

  // A directory line of QUORVANE.CNF (3, 4, 5, or 7 in LAN mode); false when
  // it is not usable. whenEmpty: what an empty line does, and the fix.
  bool CheckDirectoryLine(int number, const std::string& role, const std::string& raw,
                          const std::string& understood, const std::string& whenEmpty) {
    // raw is the line as the file holds it, understood is the path that quorvane makes of it.
    // Emptiness and blanks have to be tested on raw, because a backslash added at the end would
    // hide them: "D:\GT " turned into "D:\GT \" no longer ends with a blank.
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
    if (EdgeBlank(raw)) {
      Add(Verdict::Fail, head + ", " + Quoted(raw) +
                             " begins or ends with a blank, which becomes part of the directory "
                             "name (remove the blank)");
      return false;
    }
    // A relative directory still counts as usable, so the files in it are checked from the current
    // directory after this warning.
    if (RelativeDosPath(understood))
      Add(Verdict::Warn, head + ", " + understood +
                             " has no drive letter: quorvane finds it from the directory the "
                             "host starts it in (give it its drive letter, as in D:\\GT\\SYSOP)");
    else
      Add(Verdict::Ok, head + ": " + understood);
    return true;
  }

  bool CheckConfiguration() {
    // The lambda cannot return from CheckConfiguration itself, so this flag carries the outcome.
    // It stays false after a missing file, a short one or a failure caught by Item.
    bool read = false;
    Item(run_.configFile, [&] {
      std::size_t count = 0;
      const std::optional<upgrade::ConfigurationText> text =
          ReadConfigurationText(run_.configFile, env_, count);
      if (!text) {
        Add(Verdict::Fail,
            run_.configFile + ": not found (write its nine lines; quorvane stops without it)");
        return;
      }
      const upgrade::ConfigurationText& lines = *text;
      byteOrderMark_ = lines[0].starts_with(Utf8ByteOrderMark);
      if (count < lines.size()) {
        Add(Verdict::Fail, run_.configFile + ": " + Plural(count, "line", "lines") +
                               ", nine are needed (quorvane stops: \"Your Configuration file "
                               "is too short\")");
        return;
      }
      // The lines are taken only once all nine are known to be there, so run_ never holds half a
      // configuration.
      upgrade::TakeConfiguration(run_, lines);
      read = true;
    });
    if (!read) return false;
    Add(Verdict::Ok, run_.configFile + ": nine lines");

    // These copies must be made, and the question about an empty line asked, before
    // AddBaseBackslashes changes the three members. The raw and the understood form are both
    // needed below.
    const std::string rawBases[] = {run_.publicBaseDir, run_.userBaseDir, run_.sysopBaseDir};
    const bool empty = upgrade::MessageBaseLineEmpty(run_);
    upgrade::AddBaseBackslashes(run_);
    const std::string understoodBases[] = {run_.publicBaseDir, run_.userBaseDir, run_.sysopBaseDir};
    static const char* const roles[] = {"public base", "user base", "sysop base"};
    for (int i = 0; i < 3; ++i) {
      baseUsable_[i] =
          CheckDirectoryLine(3 + i, roles[i], rawBases[i], understoodBases[i],
                             "(name its directory; quorvane stops unless lines 3, 4 and 5 all do)");
      // One empty line among the three makes all the bases unusable, yet the loop goes on so that
      // each line still gets its own finding.
      if (empty) baseUsable_[i] = false;  // the run stops before any base is used
    }

    const std::string lanSwitch = run_.lanSwitch;
    const std::string rawLanDir = run_.lanUserDir;
    upgrade::ChooseUserFile(run_);
    // LAN mode is off although the trimmed word is LAN, so only the blanks around it can be the
    // reason. Any other word, or an empty line, is taken as a plain choice of no LAN mode.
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

    const std::string& sysop = run_.sysopName;
    // Only the first test that fits adds a finding, and none is a Fail: a poor name spoils the
    // address of the reports but does not stop a run.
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

    const std::string& version = run_.hostVersion;
    // The refused versions are asked about first, because a run stops on them at once. A version
    // that is merely unknown gets further and fails on each message, which needs other advice.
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
    // True means that the nine lines were read, even if some of them earned a Fail. What may be
    // used of them is told by baseUsable_ and userFileUsable_.
    return true;
  }

  // A file that must be there; missing gives the verdict and the reason.
  void CheckPresence(const std::string& path, Verdict missing, const std::string& reason) {
    Item(path, [&] {
      const bool present = Inspect(path).has_value();
      Add(present ? Verdict::Ok : missing, path + ": " + (present ? "present" : reason));
    });
  }

  void CheckCaller() {
    Item(run_.dropFile, [&] {
      std::optional<dos::File> file = Inspect(run_.dropFile);
      if (!file) {
        // Only a warning, because the host writes the file for each call and it may rightly be
        // absent between calls.
        Add(Verdict::Warn, run_.dropFile +
                               ": not found (the host writes it for each caller; a run "
                               "without it stops)");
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
      run_.fullName = name.fullName;
      // Set only after a name was read. The search in the user file and the comparison with the
      // quick index both depend on it.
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
      // This inner catch turns the end of the file into advice about TRAK.BBS; any other failure
      // goes on to Item and its general line.
      try {
        run_.quickIndexRecord = upgrade::QuickIndexFrom(reader);
      } catch (const Failure& f) {
        if (f.code() != code::InputPastEnd) throw;
        Add(Verdict::Fail, run_.trackFile +
                               ": fewer than six lines (a run fails with error 62: remove it, or "
                               "let the host write it)");
        return;
      }
      // Set before the range test on purpose of the later look: with record 0 the quick index is
      // active but unusable, so CheckUserFile neither reads a record by number nor searches by
      // name.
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

  void CheckUserFile() {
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
      // The division drops a partial record: 500 bytes are 2 records of 176 with 148 bytes left
      // over, which the warning below reports.
      const auto count = static_cast<std::int64_t>(length / UserRecord::Bytes);
      const std::uint64_t rest = length % UserRecord::Bytes;
      if (rest != 0)
        Add(Verdict::Warn, path + ": " + std::to_string(rest) +
                               " bytes after the last whole 176-byte record are ignored "
                               "(the file is cut short or is not a user file)");
      // A refusal does not end the look, since the records can still be read and may hold problems
      // of their own. It only keeps the Ok line at the end from being added.
      const std::string refusal = dos::WriteRefusal(path, dos::WriteUse::Write, env_, Trees());
      if (!refusal.empty()) Add(Verdict::Fail, refusal);
      std::string text =
          path + ": " + Plural(static_cast<std::uint64_t>(count), "record", "records");
      if (run_.quickIndexActive && run_.quickIndexRecord >= 1) {
        // Records are numbered from 1, so a number equal to count is the last valid one. This test
        // also keeps the read below inside the file.
        if (run_.quickIndexRecord > count) {
          Add(Verdict::Warn, run_.trackFile + ": record " + std::to_string(run_.quickIndexRecord) +
                                 " is beyond the " +
                                 Plural(static_cast<std::uint64_t>(count), "record", "records") +
                                 " of " + path + " (the caller is not found)");
        } else {
          UserRecord record;
          // Record 3 starts at byte (3 - 1) * 176 = 352.
          file->ReadAt(static_cast<std::uint64_t>(run_.quickIndexRecord - 1) * UserRecord::Bytes,
                       record.bytes.data(), UserRecord::Bytes);
          text += ", the quick index's record " + std::to_string(run_.quickIndexRecord) +
                  " has level " + std::string(1, record.accessLevel());
          WarnUnlessCaller(record);
        }
      } else if (callerKnown_ && !run_.quickIndexActive) {
        UserRecord record;
        // The search answers with a number from 1 and fills record, or with 0 when no record fits
        // the caller. record may only be used in the second case below.
        const std::int64_t number =
            upgrade::SearchUserFile(*file, count, upgrade::NameMatcher(run_.fullName), record);
        if (number == 0) {
          Add(Verdict::Warn, path + ": " + run_.fullName + " of " + run_.dropFile +
                                 " is not in it (a run stops: \"I could not find " + run_.fullName +
                                 "'s record in the user file!\")");
        } else {
          text += ", " + run_.fullName + " is record " + std::to_string(number) + " with level " +
                  std::string(1, record.accessLevel());
        }
      }
      if (refusal.empty()) Add(Verdict::Ok, text + ", writable");
    });
  }

  // The quick index takes its record whatever the name: a run then shows the
  // caller of GTUSER.BBS but raises the level of the record that TRAK.BBS
  // names. A warning when that record's name is not the caller's.
  void WarnUnlessCaller(UserRecord record) {
    // The parameter is a copy, so clearing its status byte does not touch the record that the
    // caller of this method holds. Without a known caller there is no name to compare.
    if (!callerKnown_) return;
    record.bytes[UserRecord::StatusOffset] = 0;  // the quick index looks at no status
    if (upgrade::NameMatcher(run_.fullName).Matches(record.bytes.data())) return;
    std::string name(record.field(UserRecord::UserNameOffset, UserRecord::UserNameBytes));
    // The name ends at its first NUL. When there is none, find gives the largest size_t and min
    // keeps the full field.
    name.resize(std::min(name.size(), name.find('\0')));
    const std::string number = std::to_string(run_.quickIndexRecord);
    Add(Verdict::Warn, run_.trackFile + ": line 6 names record " + number + ", " +
                           Quoted(upgrade::TrimBlanks(name)) + ", not the caller " + run_.fullName +
                           " of " + run_.dropFile + " (a run shows " + run_.fullName +
                           " but raises the level of record " + number +
                           ": the host writes both files for one caller, so one of them is "
                           "left from another call)");
  }

  void CheckBases() {
    static const char* const roles[] = {"public", "user", "sysop"};
    const std::string dirs[] = {run_.publicBaseDir, run_.userBaseDir, run_.sysopBaseDir};
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      // Two lines may name the same directory, which is then checked once. The comparison is made
      // in upper case because DOS names do not depend on case, so D:\GT\MSG and d:\gt\msg are one
      // base.
      if (!baseUsable_[i] || !seen.insert(upgrade::UpperCase(dirs[i])).second) continue;
      std::string role = roles[i];
      // The later lines with the same directory are added to the role, so the single finding
      // speaks for all of them, as in "public and sysop base".
      for (int k = i + 1; k < 3; ++k)
        if (upgrade::UpperCase(dirs[k]) == upgrade::UpperCase(dirs[i]))
          role += std::string(" and ") + roles[k];
      CheckBase(role + " base", dirs[i]);
    }
  }

  void CheckBase(const std::string& role, const std::string& dir) {
    NoteDrive(dir);
    const std::string problem = DirectoryProblem(dir);
    if (!problem.empty()) {
      Add(Verdict::Fail, role + " " + problem);
      return;
    }
    const std::string headers = dir + gtfiles::HeaderFileName;
    // Stays empty unless the header file yields a next number. The look at the bodies below uses
    // that to decide whether it can name a body file.
    std::optional<int> next;
    Item(headers, [&] {
      std::optional<dos::File> file = Inspect(headers);
      if (!file) {
        Add(Verdict::Fail, headers + ": not found (posting to the " + role +
                               " fails with error 63: the base needs its header file with at "
                               "least one header)");
        return;
      }
      const std::uint64_t length = file->Length();
      // Only whole headers count: 300 bytes are 2 headers of 128 with 44 bytes left over.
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
      // The last header alone is read, since the next number follows from it. A short read means
      // that the file no longer has the length just measured, and it is reported as a failure
      // instead of a number from a half-filled header.
      if (file->ReadAt((count - 1) * gtfiles::MessageHeader::Bytes, last.bytes.data(),
                       last.bytes.size()) != gtfiles::MessageHeader::Bytes)
        throw Failure(code::BadRecordNumber);
      const std::string lastText =
          Plural(count, "header", "headers") + ", last number " + std::to_string(last.number());
      try {
        next = upgrade::NextMessageNumber(last.number());
      } catch (const Failure& f) {
        // This code is how NextMessageNumber says that the numbers are used up. Any other code is
        // a real failure and goes on to Item.
        if (f.code() != code::IllegalFunctionCall) throw;
        Add(Verdict::Fail, headers + ": " + lastText + ", no room for another message before " +
                               std::to_string(upgrade::HighestMessageNumber) +
                               " (posting fails with error 5: renumber the base with the "
                               "host's tools)");
        return;
      }
      // Both ends count, so when the next number is the highest one there is room for exactly 1
      // message.
      const int room = upgrade::HighestMessageNumber - *next + 1;
      const std::string refusal = dos::WriteRefusal(headers, dos::WriteUse::Write, env_, Trees());
      if (!refusal.empty()) Add(Verdict::Fail, refusal);
      // The warning about few numbers is given even beside a refusal, as the two need different
      // remedies. The Ok line needs both enough room and no refusal.
      if (room < FewNumbersLeft)
        Add(Verdict::Warn,
            headers + ": " + lastText + ", room for only " +
                Plural(static_cast<std::uint64_t>(room), "more message", "more messages") +
                " (renumber the base with the host's tools soon)");
      else if (refusal.empty())
        Add(Verdict::Ok,
            headers + ": " + lastText + ", room for " + std::to_string(room) + " more");
    });

    // The body directory is looked at even when the header file failed, so one check shows both
    // problems.
    const std::string bodies = dir + gtfiles::BodyDirectoryName;
    const std::string bodiesProblem = DirectoryProblem(bodies);
    if (!bodiesProblem.empty()) {
      Add(Verdict::Fail, bodiesProblem);
      return;
    }
    // Without a next number or a rule for the host version the name of the body file cannot be
    // formed, so only the directory itself can be vouched for.
    if (!next || !gtfiles::KnownHostVersion(run_.hostVersion)) {
      Add(Verdict::Ok, bodies + ": present");
      return;
    }
    // The name depends on the version: a grouped one puts ten messages into a file, which may
    // therefore exist already, while the others give each message its own file.
    const std::string name = gtfiles::GroupedHostVersion(run_.hostVersion)
                                 ? gtfiles::GroupFileName(*next)
                                 : gtfiles::MsgBodyName(*next);
    const std::string body = bodies + "\\" + name;
    Item(body, [&] {
      const std::string refusal = dos::WriteRefusal(body, dos::WriteUse::Write, env_, Trees());
      if (!refusal.empty())
        Add(Verdict::Fail, refusal);
      else
        Add(Verdict::Ok, bodies + ": message " + std::to_string(*next) + " goes to " + name);
    });
  }

  // A file that a run writes (created when missing).
  void CheckWritable(const std::string& path, const std::string& whenMissing) {
    Item(path, [&] {
      const std::string refusal = dos::WriteRefusal(path, dos::WriteUse::Write, env_, Trees());
      if (!refusal.empty()) {
        Add(Verdict::Fail, refusal);
        return;
      }
      // The refusal has been ruled out above, so the kind only chooses the words: an existing file
      // is writable, a missing one gets the caller's text.
      Add(Verdict::Ok,
          path + ": " + (dos::KindOf(path, env_) == dos::Kind::File ? "writable" : whenMissing));
    });
  }

  std::vector<std::string> FoundQuestionnaires() {
    std::set<std::pair<std::size_t, std::string>> found;  // 2 before 10
    Item(run_.gtPath, [&] {
      // The set also merges the files of one questionnaire: ANSWER5.BBS and ACCESS5.ALL both give
      // the pair of 1 and "5", which is kept once.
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

  // The word is tested first because each path below is built from it; after a refusal no file is
  // looked at.
  void CheckQuestionnaire(const std::string& n) {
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
      // A block is counted by its heading, as in "<< JOHN SMITH >>". The length of at least 6
      // keeps the two marks from sharing a blank: "<< >>" has 5 characters and both begins and
      // ends rightly, but holds no name.
      while (reader.NextView(line))
        if (line.rfind("<< ", 0) == 0 && line.size() >= 6 && line.ends_with(" >>")) ++blocks;
      // The question here is whether the file may be deleted, not only written, unlike the other
      // files of the questionnaire.
      const std::string refusal = dos::WriteRefusal(answers, dos::WriteUse::Delete, env_);
      if (!refusal.empty())
        Add(Verdict::Fail, refusal);
      else
        Add(Verdict::Ok, answers + ": " + Plural(blocks, "answer block", "answer blocks"));
    });
    CheckWritable(path(QuestionnaireFile::AnswerArchive),
                  "not present, created by the first run with all answers");
    for (const QuestionnaireFile side :
         {QuestionnaireFile::MoveJournal, QuestionnaireFile::MovedAnswers,
          QuestionnaireFile::RewrittenAnswers})
      CheckSideFile(path(side));

    struct Template {
      QuestionnaireFile file;
      const char* missing;  // empty: the announcement, which has a built-in text
    };
    // The empty text for the announcement is a signal to CheckTemplate: a missing file is then
    // fine. For the others the text names the callers who would go without a message.
    static const Template templates[] = {
        {QuestionnaireFile::NoneTemplate, "a caller who gave no answers"},
        {QuestionnaireFile::SomeTemplate, "a caller who gave only some answers"},
        {QuestionnaireFile::AllTemplate, "a caller who answered all"},
        {QuestionnaireFile::AnnouncementTemplate, ""},
    };
    for (const Template& t : templates) CheckTemplate(path(t.file), t.missing);
  }

  // A side file of the answer file's moves, by quorvane's rule for its name:
  // a regular file is a stopped run's, finished by the next run; a symbolic
  // link is removed by the next run (the link only); anything else stops the
  // run with 75 at the first step of the answer stage. Nothing there: no line.
  void CheckSideFile(const std::string& path) {
    Item(path, [&] {
      // EntryOf is asked instead of KindOf because a symbolic link has to be seen as a link here,
      // not as the thing it leads to.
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
        case dos::Entry::Other:
          Add(Verdict::Fail, dos::WriteRefusal(path, dos::WriteUse::Write, env_) +
                                 "; quorvane stops with error 75 at line 185");
          return;
      }
    });
  }

  void CheckTemplate(const std::string& path, std::string_view missingWho) {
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
      std::uint64_t textLines = 0;
      bool utf8 = false;
      // ReadLine throws at the end of the file, whereas NextView just returns false. So the catch
      // below is reached for a missing sender or subject, while a template without any text passes
      // with 0 lines.
      try {
        text.fromLine = reader.ReadLine();
        text.subjectLine = reader.ReadLine();
        utf8 = Utf8WithNonAscii(text.fromLine + text.subjectLine);
        std::string_view line;
        while (reader.NextView(line)) {
          ++textLines;
          // Once one line is found to be UTF-8 the answer stands, and the later lines are only
          // counted. Each line is judged by itself, so one that is not valid UTF-8 does not hide
          // another that is.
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
        // The mark is itself a valid three-byte sequence, so a template of plain ASCII behind it
        // also arrives here.
        const bool mark = text.fromLine.starts_with(Utf8ByteOrderMark);
        Add(Verdict::Warn,
            path + ": UTF-8 text" +
                (mark ? std::string(" that begins with a byte-order mark (the host shows it as "
                                    "three characters before the sender)")
                      : std::string()) +
                ", but the host reads code page 437 (convert it" +
                (mark ? " without the mark" : "") + ": " +
                ConvertCommand(dos::HostPath(path, env_), mark) + ")");
        // Returning here leaves the template with the warning alone, without an Ok line beside it.
        return;
      }
      Add(Verdict::Ok, path + ": from " + Quoted(text.fromLine) + ", subject " +
                           Quoted(text.subjectLine) + ", " +
                           Plural(textLines, "line of text", "lines of text"));
    });
  }

  // Only a reference is kept, so the environment has to outlive the Checker. It may be an empty
  // function, which is why it is tested before each direct call.
  const dos::Environment& env_;
  std::vector<Finding> findings_;
  // Filled step by step: the file paths by CheckGtPath, the nine lines by CheckConfiguration, the
  // caller and the quick index by CheckCaller.
  upgrade::RunState run_;
  std::set<std::string> drivesNamed_;
  bool baseUsable_[3] = {false, false, false};
  bool userFileUsable_ = false;
  bool callerKnown_ = false;
  bool byteOrderMark_ = false;  // QUORVANE.CNF begins with one
};

}  // namespace

std::vector<Finding> CheckGtDirectory(const dos::Environment& env,
                                      const std::optional<std::string>& questionnaire) {
  return Checker(env).Run(questionnaire);
}

std::optional<std::string> ConfiguredHostVersion(const dos::Environment& env) {
  const std::optional<std::string> value = env ? env("GTPATH") : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  upgrade::RunState run;
  upgrade::FormFileNames(run, *value);
  std::size_t count = 0;
  std::optional<upgrade::ConfigurationText> lines;
  try {
    lines = ReadConfigurationText(run.configFile, env, count);
  } catch (const Failure& f) {
    if (f.code() == code::PathNotFound) return std::nullopt;  // no such GT directory
    throw;
  }
  if (!lines || count < lines->size()) return std::nullopt;
  upgrade::TakeConfiguration(run, *lines);
  return run.hostVersion;
}

// Each verdict takes five characters with its padding, so the texts line up. Fail leaves the
// switch for the return at the end, which gives the function a result on every path.
std::string FindingLine(const Finding& finding) {
  switch (finding.verdict) {
    case Verdict::Ok:
      return "ok   " + finding.text;
    case Verdict::Warn:
      return "warn " + finding.text;
    case Verdict::Fail:
      break;
  }
  return "FAIL " + finding.text;
}

// The worst finding decides: 2 with any Fail, else 1 with any Warn, else 0. An empty list gives 0
// as well.
int CheckExitStatus(const std::vector<Finding>& findings) {
  int status = 0;
  for (const Finding& f : findings)
    status = std::max(status, f.verdict == Verdict::Fail ? 2 : f.verdict == Verdict::Warn ? 1 : 0);
  return status;
}

}  // namespace tools
