// gtview check. Every rule is quorvane's own (the paths, the nine lines, LAN
// mode, the user file's place and search, the quick index, the next message
// number, the body file, the template's form); only the files are opened
// differently: for a look that no other node notices (no share mode, no lock,
// nothing written), and the files a run writes are tested without writing.
#include "tools/checker.h"

#include <algorithm>
#include <filesystem>

#include "upgrade/rules/text.h"

namespace tools {

// Looks for the space character only, not for tabs. An empty text gives false, so callers that
// refuse empty values need a test of their own.
bool EdgeBlank(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

namespace {

// A path as one word for a shell: as it stands when it holds only letters,
// digits and "/._-+,:=@%", else in single quotes.
std::string ShellWord(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return path;
  std::string word = "'";
  // A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

// Builds a command line for the user to run; nothing is converted here. The result goes to a
// second file with .437 added, and mv follows only after &&, so a conversion that fails leaves the
// original in place.
std::string ConvertCommand(const std::string& hostPath, bool byteOrderMark) {
  const std::string file = ShellWord(hostPath);
  const std::string converted = ShellWord(hostPath + ".437");
  const std::string iconv = "iconv -f UTF-8 -t CP437";
  // tail -c +4 starts output at the fourth byte and so drops the three bytes of the mark. In the
  // pipeline the shell takes the status of iconv, the last command, so && still depends on the
  // conversion.
  return (byteOrderMark ? "tail -c +4 " + file + " | " + iconv : iconv + " " + file) + " > " +
         converted + " && mv " + converted + " " + file;
}

// Only the form of the path counts. "GT\MSG" and an empty path are relative; "\GT" and "/srv" are
// not, and neither is "D:GT", since a drive letter alone is enough.
bool RelativeDosPath(std::string_view dosPath) {
  const bool drive = dosPath.size() >= 2 && dosPath[1] == ':';
  return !drive && (dosPath.empty() || (dosPath[0] != '\\' && dosPath[0] != '/'));
}

// Resolves against the current directory of this process, which is why the findings say "only from
// this directory". Parts such as ".." are removed by text alone, without following links: in
// /home, "a/../bbs/" becomes "/home/bbs". If the current directory cannot be found, the path comes
// back unchanged.
std::string FullHostPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) return path;
  std::string text = full.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Returns nothing only when the file itself is not found; every other failure is thrown, and
// ConfiguredHostVersion relies on that to tell a missing directory apart. A file that is too short
// is no failure here: callers must compare count with the number of lines needed.
std::optional<upgrade::ConfigurationText> ReadConfigurationText(const std::string& path,
                                                                const dos::Environment& env,
                                                                std::size_t& count) {
  std::optional<dos::File> file;
  try {
    file = dos::File::OpenToInspect(path, env);
  } catch (const Failure& f) {
    if (f.code() == code::FileNotFound) return std::nullopt;
    throw;
  }
  dos::TextReader reader(*file, ReadBufferBytes, dos::TextEnd::CtrlZ, LineCapBytes);
  upgrade::ConfigurationText lines;
  // Counts the lines read and serves as the index of the next one. The loop tests it before
  // reading, so a tenth line is never asked for and no write goes past the array.
  count = 0;
  while (count < lines.size() && reader.Next(lines[count])) ++count;
  return lines;
}

std::string Plural(std::uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// True only when the whole text is well-formed by the tests below and holds at least one character
// beyond ASCII. Pure ASCII gives false because it reads the same in code page 437. The bytes C3 A9
// give true, while a lone 82, an accented letter in code page 437, gives false.
bool Utf8WithNonAscii(std::string_view text) {
  bool nonAscii = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF4)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead >= 0x80)
      return false;
    if (length > 1) {
      // A lead byte above F4 was given length 3 by the E0 branch above and is refused here: F5,
      // for example. The second test refuses a sequence cut off by the end of the text and must
      // come before the loop, which reads up to length - 1 bytes past the lead.
      if (lead > 0xF4 || i + length > text.size()) return false;
      for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
      nonAscii = true;
    }
    i += length;
  }
  return nonAscii;
}

// Takes the questionnaire's word out of a file name, in upper case whatever the case on disk:
// "answer12.bbs" gives "12". A name with nothing between stem and extension, such as "ANSWER.BBS",
// gives no result.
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
      // For "ANSWER12.BBS" this is 12 - 6 - 4 = 2. For a name shorter than stem and extension the
      // unsigned subtraction wraps round, so the value may be used only after the length test that
      // follows.
      const std::size_t middle = upper.size() - form.stem.size() - extension.size();
      if (upper.size() > form.stem.size() + extension.size() &&
          std::string_view(upper).substr(upper.size() - extension.size()) == extension)
        return upper.substr(form.stem.size(), middle);
    }
  }
  return std::nullopt;
}

// Runs the check and hands over its findings. They are moved out of the object, so a Checker
// serves for one run only. A failure that ends the check becomes a last finding, and those
// gathered before it are kept.
std::vector<Finding> Checker::Run(const std::optional<std::string>& questionnaire) {
  try {
    Items(questionnaire);
  } catch (const Failure& f) {
    // Every look runs as an item of its own; this is only what escaped one.
    Add(Verdict::Fail, "the check stopped: error " + std::to_string(f.code()) + ", " +
                           process::FailureText(f.code()) +
                           (f.detail().empty() ? std::string() : " (" + f.detail() + ")"));
  }
  return std::move(findings_);
}

// Sets the order that the checks depend on: GTPATH forms the file names, the configuration places
// the user file and the bases, and the caller must be known before the user file is searched.
void Checker::Items(const std::optional<std::string>& questionnaire) {
  if (!CheckGtPath()) return;
  const bool configured = CheckConfiguration();
  CheckPresence(run_.hostConfigFile, Verdict::Fail,
                "not found (quorvane stops without it; it need only exist)");
  CheckCaller();
  // Only these two need the lines of the configuration. The logs and the questionnaires are still
  // checked without it, so one run of the check shows as much as it can.
  if (configured) {
    CheckUserFile();
    CheckBases();
  }
  for (const char* log : {"QUORVANE.LOG", "QUORVANE.ERR"})
    CheckWritable(run_.gtPath + log, "not present, created by the first run that logs");
  std::vector<std::string> questionnaires;
  // A word given by the user is put in upper case to match the form FoundQuestionnaires returns.
  if (questionnaire)
    questionnaires.push_back(upgrade::UpperCase(*questionnaire));
  else
    questionnaires = FoundQuestionnaires();
  for (const std::string& n : questionnaires) CheckQuestionnaire(n);
}

// Turns a failure into the text of a finding, the most exact reason first: the detail the failure
// carries, then a directory or special file in place of a file, and only then the bare error
// number with its text.
std::string Checker::Unreadable(const std::string& path, const Failure& f) const {
  if (!f.detail().empty()) return f.detail();
  if (f.code() == code::PathFileAccessError && dos::KindOf(path, env_) == dos::Kind::Directory)
    return path + ": a directory where quorvane needs a file (rename or remove it)";
  // A FIFO, a device or a socket: the same line as for a file to be written.
  if (dos::KindOf(path, env_) == dos::Kind::Other)
    return dos::WriteRefusal(path, dos::WriteUse::Write, env_);
  return path + ": cannot be read (error " + std::to_string(f.code()) + ", " +
         process::FailureText(f.code()) + ")";
}

// An empty result means that the file does not exist, and callers may report it as missing.
// Everything else that prevents reading is thrown, so an unreadable file is never taken for an
// absent one.
std::optional<dos::File> Checker::Inspect(const std::string& path) {
  // A run refuses a FIFO, a device or a socket (75) before it reads a byte.
  if (dos::KindOf(path, env_) == dos::Kind::Other) throw Failure(code::PathFileAccessError);
  try {
    return dos::File::OpenToInspect(path, env_);
  } catch (const Failure& f) {
    if (f.code() == code::FileNotFound) return std::nullopt;
    throw;
  }
}

// Returns the reason why the directory cannot be used, or an empty text. The "*" makes the path
// one of an entry inside the directory, so that the directory itself is part of the way that is
// looked at; the second test then catches a path that leads to something else.
std::string Checker::DirectoryProblem(const std::string& dosDir) {
  std::string way = dos::WayDetail(upgrade::WithBackslash(dosDir) + "*", env_);
  if (!way.empty()) return way;
  if (dos::KindOf(dosDir, env_) != dos::Kind::Directory)
    return dosDir + ": not a directory (correct the path)";
  return {};
}

// The caller chooses how serious absence is. The contents are not read, but the file must open:
// one that exists and cannot be opened throws from Inspect and is not reported as missing.
void Checker::CheckPresence(const std::string& path, Verdict missing, const std::string& reason) {
  Item(path, [&] {
    const bool present = Inspect(path).has_value();
    Add(present ? Verdict::Ok : missing, path + ": " + (present ? "present" : reason));
  });
}

// The refusal is asked for first, and it covers a file that does not exist yet as well. So
// whenMissing is shown as Ok only when nothing stands in the way of writing to that path.
void Checker::CheckWritable(const std::string& path, const std::string& whenMissing) {
  Item(path, [&] {
    const std::string refusal = dos::WriteRefusal(path, dos::WriteUse::Write, env_);
    if (!refusal.empty()) {
      Add(Verdict::Fail, refusal);
      return;
    }
    Add(Verdict::Ok,
        path + ": " + (dos::KindOf(path, env_) == dos::Kind::File ? "writable" : whenMissing));
  });
}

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
  // lines must be tested first: count tells something only when the file was opened.
  if (!lines || count < lines->size()) return std::nullopt;
  upgrade::TakeConfiguration(run, *lines);
  return run.hostVersion;
}

// Each tag takes five columns with its blanks, so the texts line up below each other. Fail leaves
// the switch and is formed by the last line, which also gives the function a result on every path.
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

// The worst verdict decides: 0 when all are Ok, 1 with a warning, 2 with a failure. Ok, Fail, Warn
// in that order gives 0, 2, 2, as max never lowers the status. An empty list gives 0.
int CheckExitStatus(const std::vector<Finding>& findings) {
  int status = 0;
  for (const Finding& f : findings)
    status = std::max(status, f.verdict == Verdict::Fail ? 2 : f.verdict == Verdict::Warn ? 1 : 0);
  return status;
}

}  // namespace tools
