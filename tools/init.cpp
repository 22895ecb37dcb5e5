// gtview init (init.h).
#include "tools/init.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "gtfiles/message_bodies.h"
#include "platform/process/failure.h"
#include "platform/process/printable.h"
#include "upgrade/rules/run_state.h"

namespace tools {

namespace {

using upgrade::QuestionnaireFile;

// Only the second character is looked at, so "D:GT" counts as well as "D:\GT"; text shorter than
// two characters has no drive.
bool HasDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':';
}

// A directory as QUORVANE.CNF names it: a DOS path as given, a path of this
// machine from the root, spelt with "/".
std::string ConfiguredDirectory(const std::string& dir) {
  // With /srv as the working directory, "gt" becomes "/srv/gt". A path with a drive, or one that
  // starts with either slash, is not resolved.
  std::string text = dir;
  if (!HasDrive(text) && !text.empty() && text[0] != '/' && text[0] != '\\') {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(text, error);
    // When the working directory cannot be had, the text stays as it was given.
    if (!error) text = full.lexically_normal().string();
  }
  // Trailing separators go, which also tidies the "/srv/gt/" that normalizing "." leaves. A lone
  // "/" stays because of the size test, and "D:\" stays because its separator follows the colon:
  // without it the path would no longer name the root of the drive.
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') &&
         text[text.size() - 2] != ':')
    text.pop_back();
  return process::OneSpelling(text);
}

// A directory inside the GT directory, by quorvane's rule for the names it
// forms there (the GT directory, "\", the name), spelt as a line spells it.
std::string Inside(const std::string& gtDir, const std::string& name) {
  return process::OneSpelling(upgrade::WithBackslash(ConfiguredDirectory(gtDir)) + name);
}

// Takes the GT directory as given, not through ConfiguredDirectory: this path is for opening the
// file now, while the configuration's lines must hold from any working directory.
std::string TemplatePath(const InitOptions& o, QuestionnaireFile file) {
  return upgrade::QuestionnaireFilePath(upgrade::WithBackslash(o.gtDir), o.questionnaire, file);
}

std::string SystemError(int error) {
  return std::strerror(error);
}

// Creates the file at hostPath with the bytes, never over anything there.
// false when something is there already.
bool CreateFile(const std::string& hostPath, const std::string& bytes, const struct stat& dir) {
  // O_EXCL makes the look and the creation one step, so a file that appears after the caller's own
  // look is still not overwritten; a symbolic link of that name counts as there.
  const int fd = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::runtime_error(hostPath + ": cannot be created: " + SystemError(errno));
  }
  // Does not return. errno is saved first, since close and unlink may change it; the partial file
  // is removed, or the next init would find it there and keep it.
  const auto fail = [&](const std::string& what) {
    const int error = errno;
    close(fd);
    unlink(hostPath.c_str());
    throw std::runtime_error(hostPath + ": " + what + ": " + SystemError(error));
  };
  // Made by root for a board that belongs to its sysop: the sysop's file.
  if (geteuid() == 0 && fchown(fd, dir.st_uid, dir.st_gid) != 0) fail("cannot be given its owner");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 100 of 250 are taken, the next round starts at
    // byte 100 with 150 left.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot be written");
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) fail("cannot be written");
  // Not through fail: after a failed close the descriptor must not be closed a second time.
  if (close(fd) != 0) {
    const int error = errno;
    unlink(hostPath.c_str());
    throw std::runtime_error(hostPath + ": cannot be written: " + SystemError(error));
  }
  return true;
}

}  // namespace

// Gives the first problem found as text, or an empty string when the options can be used.
std::string InitProblem(const InitOptions& o) {
  if (o.gtDir.empty()) return "no GT directory (give it, or set GTPATH)";
  if (o.questionnaire.empty() || !upgrade::IsFileNamePart(o.questionnaire))
    return "questionnaire '" + o.questionnaire +
           "' is not part of a DOS file name (a \\, /, :, .. or a control character)";
  if (!gtfiles::KnownHostVersion(o.hostVersion))
    return "host version '" + o.hostVersion + "' is not one of 15 to 18";
  if (o.sysopName.empty()) return "the sysop's name is empty";
  // An option left out is fine, as a default takes its place; one given with no text is refused.
  for (const std::optional<std::string>* dir :
       {&o.publicBase, &o.userBase, &o.sysopBase, &o.lanUserDir})
    if (*dir && (*dir)->empty()) return "a directory is given empty";
  for (const std::string* text :
       {&o.gtDir, &o.sysopName, o.publicBase ? &*o.publicBase : nullptr,
        o.userBase ? &*o.userBase : nullptr, o.sysopBase ? &*o.sysopBase : nullptr,
        o.lanUserDir ? &*o.lanUserDir : nullptr})
    if (text != nullptr &&
        (text->find_first_of("\r\n") != std::string::npos || text->find('\0') != std::string::npos))
      return "a line end or a NUL byte in '" + *text +
             "', which a line of QUORVANE.CNF cannot hold";
  return {};
}

upgrade::ConfigurationText StartingConfiguration(const InitOptions& o) {
  const auto orInside = [&o](const std::optional<std::string>& given, const char* name) {
    return given ? ConfiguredDirectory(*given) : Inside(o.gtDir, name);
  };
  return {"reserved",
          "reserved",
          orInside(o.publicBase, "PUBLIC"),
          orInside(o.userBase, "USERS"),
          orInside(o.sysopBase, "SYSOP"),
          o.lanUserDir ? "LAN" : "",
          o.lanUserDir ? ConfiguredDirectory(*o.lanUserDir) : ConfiguredDirectory(o.gtDir),
          o.sysopName,
          o.hostVersion};
}

// Only composes names and lines; WriteStartingFiles does the writing. The configuration must stay
// first, because gtview's questions take their default directories from the front element.
std::vector<StartingFile> StartingFiles(const InitOptions& o) {
  upgrade::RunState run;
  upgrade::FormFileNames(run, o.gtDir);
  const upgrade::ConfigurationText lines = StartingConfiguration(o);
  const std::string& n = o.questionnaire;
  const std::string& sysop = o.sysopName;
  return {
      {run.configFile, {lines.begin(), lines.end()}},
      {TemplatePath(o, QuestionnaireFile::NoneTemplate),
       {sysop, "Questionnaire " + n, "Hello @FIRST@,", "",
        "Please answer questionnaire " + n + " when you call again: your access is",
        "raised once it is answered."}},
      {TemplatePath(o, QuestionnaireFile::SomeTemplate),
       {sysop, "Questionnaire " + n, "Hello @FIRST@,", "",
        "Some answers of questionnaire " + n + " were left empty: please answer it",
        "again when you call next, and your access will be raised."}},
      {TemplatePath(o, QuestionnaireFile::AllTemplate),
       {sysop, "Your new access", "Hello @FIRST@,", "",
        "Thank you for answering questionnaire " + n + ". Your access has been raised:",
        "enjoy the new areas, and greetings to @CITY@!"}},
      {TemplatePath(o, QuestionnaireFile::AnnouncementTemplate),
       {sysop, "A new member", "Please welcome @FIRST@ from @CITY@ to the board!"}},
  };
}

// Options are checked before the disk is touched. Each failure leaves as a std::runtime_error,
// which gtview turns into its own message. Files made before a later one fails remain, and the
// next init reports them as kept.
std::vector<InitResult> WriteStartingFiles(const InitOptions& o, const dos::Environment& env) {
  const std::string problem = InitProblem(o);
  if (!problem.empty()) throw std::runtime_error(problem);
  std::string hostDir;
  try {
    if (dos::KindOf(o.gtDir, env) != dos::Kind::Directory)
      throw std::runtime_error(o.gtDir + ": no such directory (create it, or correct the path)");
    hostDir = dos::HostPath(o.gtDir, env);
  } catch (const process::Failure& f) {
    throw std::runtime_error(!f.detail().empty() ? f.detail()
                                                 : o.gtDir + ": not a usable directory");
  }
  // CreateFile takes the owner for new files from this, when running as root.
  struct stat dir {};
  if (stat(hostDir.c_str(), &dir) != 0)
    throw std::runtime_error(hostDir + ": " + SystemError(errno));
  std::vector<InitResult> results;
  for (const StartingFile& file : StartingFiles(o)) {
    // Found as the host finds it, in any letter case; a link or anything
    // else of that name is there too, and kept.
    bool there = false;
    try {
      there = dos::EntryOf(file.path, env) != dos::Entry::Missing;
    } catch (const process::Failure& f) {
      throw std::runtime_error(!f.detail().empty() ? f.detail()
                                                   : file.path + ": cannot be looked at");
    }
    // Stays false when the file was there at the look, and also when CreateFile finds that one has
    // appeared since; both are reported as kept.
    bool written = false;
    if (!there) {
      std::string bytes;
      // Each line ends in CR LF, the last one too; an empty line is just those two bytes.
      for (const std::string& line : file.lines) bytes += line + "\r\n";
      written = CreateFile(dos::HostPath(file.path, env), bytes, dir);
    }
    results.push_back({process::OneSpelling(file.path), written});
  }
  return results;
}

}  // namespace tools
