// Test support: a GT directory in a temporary folder, the host's records built
// byte by byte, a quorvane run in this process on a screen model, and the real
// binaries run as a sysop would run them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/wallclock/wallclock.h"
#include "upgrade/step.h"

namespace gttest {

// A temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteBytes(const std::filesystem::path& file, const std::string& bytes);
std::string ReadBytes(const std::filesystem::path& file);
// Every regular file under dir (path relative to dir) with its bytes: what a
// test compares before and after to see that nothing there was written. A
// symbolic link to a file counts as that file, unless links are not to be
// followed (a link planted to an outside file is then no file of dir's).
enum class Links { Followed, NotFollowed };
std::map<std::string, std::string> FilesUnder(const std::filesystem::path& dir,
                                              Links links = Links::Followed);
bool Exists(const std::filesystem::path& file);
// Lines joined, each ended by CR LF.
std::string DosLines(const std::vector<std::string>& lines);
// A file's DOS text lines (CR LF, CR or LF ends a line).
std::vector<std::string> SplitDosLines(const std::string& bytes);

// The environment of a test's own opens, which reach the host directly, as
// another node or the host: drive Z: is the host's root, so every host path
// lies inside a tree.
dos::Environment HostEnvironment();

// One USER.CTL record of 176 bytes.
std::string UserRecordBytes(const std::string& name, const std::string& city, char level,
                            unsigned char status = 0);

// A GT directory D:\GT (DOS_DRIVE_D names the temporary folder): QUORVANE.CNF, GT.CNF, GTUSER.BBS,
// USER.CTL and three message bases (PUBLIC, USERS, SYSOP, each with GTMSGS and a MESSAGE.CTL
// whose one header is message 1), ready for a normal run.
struct GtDir {
  TempDir temp;
  std::filesystem::path root;  // the GT directory itself
  GtDir();
  std::filesystem::path operator/(const std::string& name) const { return root / name; }
  // Configuration lines 1 to 9 as given (no line ends added beyond CR LF each).
  void WriteConfig(const std::vector<std::string>& lines);
  // The standard configuration: bases, LAN switch, LAN user dir, sysop, version.
  void WriteStandardConfig(const std::string& lan = "", const std::string& version = "16");
  void WriteCaller(const std::string& dropLine);
  void WriteUsers(const std::vector<std::string>& records);
  std::string Users() const { return ReadBytes(root / "USER.CTL"); }
  // The environment of a run on this directory: DOS_DRIVE_D and GTPATH.
  std::map<std::string, std::string> Env() const;
};

// The GT directory with JOHN SMITH's answers to questionnaire 5 in
// ANSWER5.BBS, so that a run goes as far as posting; env is its environment
// and t the folder of drive D:.
struct AnsweredGtDir {
  GtDir dir;
  std::map<std::string, std::string> env = dir.Env();
  std::string t = dir.temp.path().string();
  AnsweredGtDir();
};

// A run of quorvane in this process, on a screen model and a fixed clock.
struct InProcessRun {
  console::Screen screen;
  std::map<std::string, std::string> env;
  wallclock::DateTime now;
  // The pauses of waits for other nodes, and the clock that they move on
  // (no time passes otherwise).
  int waits = 0;
  std::int64_t clockMs = 0;
  // env starts with DOS_DRIVE_D naming the GT directory's parent and GTPATH
  // set to D:\GT.
  explicit InProcessRun(const GtDir& dir);
  // Runs quorvane on the tail, to its end.
  void Run(const std::string& tail);
  std::string Row(int row) const;  // the row's text, trailing blanks removed
  // The text at (row, column) of the given length and the colour of its first cell.
  std::string TextAt(int row, int column, std::size_t length) const;
  int ColorAt(int row, int column) const;
  upgrade::RunContext MakeContext();
};

// A child process, another node, that holds files open or locked until it is
// released. take runs in the child and puts what it holds into files.
class Holder {
 public:
  explicit Holder(std::function<void(std::vector<dos::File>& files)> take);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // The child lets go of everything and ends; returns when it has.
  void Release();

 private:
  int pid_ = -1;
  int releaseFd_ = -1;
};

struct ProgramResult {
  int exitStatus = -1;
  std::string out;  // standard output
  std::string err;
  std::vector<std::string> rows;  // standard output split into lines
};

// Whether a row of the run's standard output holds text.
bool HasRow(const ProgramResult& result, const std::string& text);

// Runs a built program (build/bin/<name>) with the arguments and the extra
// environment (GTPATH and friends); stdout and stderr are captured, stdin is
// /dev/null. fakeTime, when given, runs it under faketime at that moment
// ("1994-05-02 09:07:00"). user, when given, runs it as that user (and the
// group of the same name, "nogroup" for nobody) through setpriv.
ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& fakeTime = std::nullopt,
                         const std::optional<std::string>& user = std::nullopt);
// RunProgram's run of a whole command line, argv[0] found on PATH (a
// prefix such as setpriv and its words, then BinaryPath(name) and its
// arguments), with the same environment and the same capture; the board is
// left as it is.
ProgramResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env);
std::string BinaryPath(const std::string& name);
// The user that a test's board belongs to when the tests run as root, as a
// sysop's GT directory belongs to the account that runs the board:
// quorvane and gtview, started as root, run as the GT directory's owner.
constexpr const char* BoardUser = "nobody";
// Run as root: gives the test's folder in the temporary directory that holds
// a directory the environment maps (the DOS_DRIVE_X directories, a Linux
// GTPATH), with everything in it, to BoardUser; RunProgram,
// StartProgram and BackgroundProgram do this before they start quorvane or
// gtview as root (unless the environment names GT_USER). Elsewhere nothing.
void GiveToBoardUser(const std::map<std::string, std::string>& env);
// Run as root: this process becomes BoardUser (for a child that plays the
// host beside the nodes). Elsewhere nothing.
void BecomeBoardUser();

// A built program run in the background, as another node beside the test:
// standard input /dev/null, TERM=dumb (the screen comes as text at its end),
// standard output and error into screenFile. Killed at the end of the test
// when it still runs.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& name, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& screenFile);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  // Waits up to timeoutMs for the end; false when it still runs.
  bool WaitForExit(int timeoutMs);
  bool Running();
  int pid() const { return pid_; }
  int status() const { return status_; }  // as waitpid gives it
  std::vector<std::string> Rows() const;  // what it wrote, split into lines

 private:
  int pid_ = -1;
  int status_ = 0;
  std::filesystem::path screenFile_;
};

// Waits up to timeoutMs until the file exists.
bool WaitForFile(const std::filesystem::path& file, int timeoutMs);
// Starts build/bin/<name> in the background with stdin /dev/null and stdout
// and stderr going to the file at outputPath (created or emptied); TERM=dumb
// unless env sets it. Returns the child's pid, for the caller to wait for.
int StartProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& outputPath);
// For a forked child of a process with no other thread (it calls setenv and
// allocates): adds the environment and replaces the process with
// build/bin/<name> on the arguments; exits with status 127 when it cannot.
[[noreturn]] void ExecProgram(const std::string& name, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env);

}  // namespace gttest
