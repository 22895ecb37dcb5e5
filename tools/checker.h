// The checker behind gtview check (check.h): one class whose items run in
// order, the look of each subject in a file of its own (check_configuration.cpp:
// GTPATH, the drives and QUORVANE.CNF; check_caller.cpp: the caller and the
// user file; check_bases.cpp: the message bases; check_questionnaires.cpp: the
// answer, master and template files), and the reading helpers they share
// (checker.cpp, which also makes check.h's calls of them). Private to tools/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/process/failure.h"
#include "platform/process/printable.h"
#include "tools/check.h"
#include "upgrade/rules/caller.h"
#include "upgrade/rules/config.h"
#include "upgrade/rules/run_state.h"

namespace tools {

namespace code = process::code;
using process::Failure;
using upgrade::QuestionnaireFile;
using upgrade::UserRecord;

inline constexpr std::size_t ReadBufferBytes = 1 << 16;
// The longest part of a line that the check keeps (the rest is read past):
// memory stays bounded whatever a file holds.
inline constexpr std::size_t LineCapBytes = 1 << 20;
// Fewer numbers than this left before 32767 is worth a warning.
inline constexpr int FewNumbersLeft = 100;

bool EdgeBlank(std::string_view text);
std::string Quoted(std::string_view text);

// The bytes that a UTF-8 editor may put at the start of a file (U+FEFF),
// which code page 437 has no character for.
inline constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

// The command that turns a UTF-8 file on this machine into code page 437 in
// place; a byte-order mark at its start, which iconv refuses, is cut off
// first.
std::string ConvertCommand(const std::string& hostPath, bool byteOrderMark);

// True for a DOS path that is neither on a drive nor from the root: the
// programs find it from their working directory.
bool RelativeDosPath(std::string_view dosPath);

// A directory of this machine as a full path from the root.
std::string FullHostPath(const std::string& path);

// QUORVANE.CNF's nine lines, or nullopt when the file is missing; count
// tells how many lines it has when they are fewer.
std::optional<upgrade::ConfigurationText> ReadConfigurationText(const std::string& path,
                                                                const dos::Environment& env,
                                                                std::size_t& count);

std::string Plural(std::uint64_t count, const std::string& one, const std::string& many);

// True for text that is valid UTF-8 and holds at least one byte above 127:
// text written in UTF-8, which the host, reading code page 437, would show as
// two or three wrong glyphs per letter.
bool Utf8WithNonAscii(std::string_view text);

// The questionnaire of a file name ANSWER<N>.BBS, ANSWER<N>.SAV or
// ACCESS<N>.NON, .SOM, .ALL, .PUB, in upper case as a command line gives it.
std::optional<std::string> QuestionnaireOf(std::string_view name);

class Checker {
 public:
  explicit Checker(const dos::Environment& env) : env_(env) {}

  std::vector<Finding> Run(const std::optional<std::string>& questionnaire);

 private:
  void Items(const std::optional<std::string>& questionnaire);

  // One spelling a path (process::OneSpelling): a name that quorvane forms
  // from a Linux GTPATH is shown with "/" throughout.
  void Add(Verdict verdict, const std::string& text) {
    findings_.push_back({verdict, process::OneSpelling(text)});
  }

  // Why a file cannot be read: the platform's detail for a cause on this
  // machine, else the failure's code and text.
  std::string Unreadable(const std::string& path, const Failure& f) const;

  // Runs one item's look; a failure of the platform on the way is a FAIL of
  // that item.
  template <class F>
  void Item(const std::string& path, F&& look) {
    try {
      look();
    } catch (const Failure& f) {
      Add(Verdict::Fail, Unreadable(path, f));
    }
  }

  // The file opened for a look, or nullopt when it is missing.
  std::optional<dos::File> Inspect(const std::string& path);

  // Empty when the directory is there; else the cause and the fix.
  std::string DirectoryProblem(const std::string& dosDir);

  // The drive of a path, named once before the first path on it.
  void NoteDrive(std::string_view dosPath);

  bool CheckGtPath();

  std::string ConfigLine(int number) const;

  // The GT directory as GTPATH names it, without the trailing "\\".
  std::string GtDirectoryWord() const;

  // A directory line of QUORVANE.CNF (3, 4, 5, or 7 in LAN mode); false when
  // it is not usable. whenEmpty: what an empty line does, and the fix.
  bool CheckDirectoryLine(int number, const std::string& role, const std::string& raw,
                          const std::string& understood, const std::string& whenEmpty);

  bool CheckConfiguration();

  // A file that must be there; missing gives the verdict and the reason.
  void CheckPresence(const std::string& path, Verdict missing, const std::string& reason);

  void CheckCaller();

  void CheckUserFile();

  // The quick index takes its record whatever the name: a run then shows the
  // caller of GTUSER.BBS but raises the level of the record that TRAK.BBS
  // names. A warning when that record's name is not the caller's.
  void WarnUnlessCaller(UserRecord record);

  void CheckBases();

  void CheckBase(const std::string& role, const std::string& dir);

  // A file that a run writes (created when missing).
  void CheckWritable(const std::string& path, const std::string& whenMissing);

  std::vector<std::string> FoundQuestionnaires();

  void CheckQuestionnaire(const std::string& n);

  // A side file of the answer file's moves, by quorvane's rule for its name:
  // a regular file is a stopped run's, finished by the next run; a symbolic
  // link is removed by the next run (the link only); anything else stops the
  // run with 75 at the first step of the answer stage. Nothing there: no line.
  void CheckSideFile(const std::string& path);

  void CheckTemplate(const std::string& path, std::string_view missingWho);

  // A stopped move that a run set aside (ANSWER<N>.Jnn, .Mnn): a warning
  // that names it.
  void CheckSetAside(const std::string& n);

  // Whether a run as this user can see the writers of this machine that take
  // no share modes (a DOS host in DOSBox) let go of the answer file: the
  // kernel lease that the take-up asks for is given only on a file of one's
  // own, or with CAP_LEASE, and only on a local file system. path is the
  // answer file (answers) when it is there, else the user file, which the
  // host writes too.
  void CheckLease(const std::string& path, const std::string& answers);

  const dos::Environment& env_;
  std::vector<Finding> findings_;
  upgrade::RunState run_;
  std::set<std::string> drivesNamed_;
  bool baseUsable_[3] = {false, false, false};
  bool userFileUsable_ = false;
  bool callerKnown_ = false;
  bool byteOrderMark_ = false;  // QUORVANE.CNF begins with one
};

}  // namespace tools
