/*
 * Builds a GT directory in a temporary folder, runs programs against it and collects what they
 * write. GtDir's constructor writes a whole board through WriteBytes; a test then replaces single
 * files and hands Env() to a runner. InProcessRun calls upgrade::Run in this process on its own
 * screen and clock, while the child runners go through SpawnToFile or RunCommand with an
 * environment from ChildEnvironment. As root, the board passes to BoardUser before a child
 * quorvane or gtview starts, unless GT_USER or a user is given. Holder differs: it forks and runs
 * the test's own function in the child.
 */
#include "tests/support/gt_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "upgrade/run.h"

namespace gttest {

namespace {

// quorvane and gtview, started as root, run as the board's owner: the
// folders that the environment maps and that the words name.
void PrepareBoardFor(const std::string& name, const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args = {}) {
  if ((name != "quorvane" && name != "gtview") || env.count("GT_USER")) return;
  std::map<std::string, std::string> named = env;
  // Each argument gets a made-up name such as GTPATH0, because GiveToBoardUser looks only at names
  // starting with DOS_DRIVE_ or GTPATH. Words that are not paths do no harm, since it drops what
  // does not lead into a test's folder.
  for (std::size_t i = 0; i < args.size(); ++i) named["GTPATH" + std::to_string(i)] = args[i];
  GiveToBoardUser(named);
}

}  // namespace

namespace fs = std::filesystem;

namespace {

// A child's environment, made before the process splits: this process's,
// env over it, and each of defaults that env does not set over both. Tests
// start programs from several threads at once (and beside threads of the
// code under test), and a child of a threaded process may not allocate or
// call setenv before it runs the program: another thread may have held the
// allocator's lock at the split, and the child would wait for it forever.
// posix_spawn takes the prepared arrays as they are.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env,
                                          const std::map<std::string, std::string>& defaults) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The first '=' ends the name, so a value may hold more of them: "A=b=c" gives A the value
    // "b=c".
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  // The test is against env, not all: an inherited TERM gives way to the default "dumb", and only
  // a TERM that the test itself passes wins.
  for (const auto& [k, v] : defaults)
    if (!env.count(k)) all[k] = v;
  std::vector<std::string> text;
  for (const auto& [k, v] : all) text.push_back(k + "=" + v);
  return text;
}

// The words as the null-ended array that exec takes; they stay owned by words.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  // The pointers lead into the strings themselves, so words must be complete before this call and
  // must outlive the array's use; adding a word later could move them.
  std::vector<char*> pointers;
  for (auto& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts build/bin/<name> on the arguments with the environment given,
// standard input /dev/null, standard output and error into outputPath
// (created or emptied).
pid_t SpawnToFile(const std::string& name, const std::vector<std::string>& args,
                  std::vector<std::string> envText, const std::string& outputPath) {
  std::vector<std::string> argv = {BinaryPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = Pointers(argv);
  std::vector<char*> cenv = Pointers(envText);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child opens the file as its descriptor 1, and only then is 1 copied to 2. The two share
  // one file offset, so errors and output follow each other instead of overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno, hence
  // strerror(spawned) below. The actions are destroyed before that check so that they are freed on
  // failure too.
  const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  return pid;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's in this string. The "gttest-" prefix is also what
  // GiveToBoardUser demands before it changes any owner, so the two must change together.
  std::string pattern = (fs::temp_directory_path() / "gttest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal leaves files behind instead of throwing out of a
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

dos::Environment HostEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "DOS_DRIVE_Z") return std::string("/");
    return std::nullopt;
  };
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened reads as empty, just like an empty one; a test that must tell
  // them apart needs Exists.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> FilesUnder(const fs::path& dir, Links links) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // This check comes first because is_regular_file looks through a link at its target. The
    // iterator does not descend into linked directories in either mode.
    if (links == Links::NotFollowed && entry.is_symlink()) continue;
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).generic_string()] = ReadBytes(entry.path());
  }
  return files;
}

bool Exists(const fs::path& file) {
  return fs::exists(file);
}

std::string DosLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::vector<std::string> SplitDosLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      // CR LF counts as one line end, while any other pair counts as two. "a\r\n\nb" gives "a" at
      // the CR, which skips its LF, then "" at the second LF, and "b" after the loop.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // A last line without an end is kept, and a text that does end in a line end gains no extra
  // empty line. Empty input gives no lines.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string UserRecordBytes(const std::string& name, const std::string& city, char level,
                            unsigned char status) {
  // The status is byte 0, the name bytes 1 to 30, the city 71 to 101 and the level 134. Longer
  // text is cut, shorter text is followed by NULs. Each replace takes out as many bytes as it puts
  // in, so the record stays at 176.
  std::string r(176, '\0');
  r[0] = static_cast<char>(status);
  std::string n = name.substr(0, 30);
  r.replace(1, n.size(), n);
  std::string c = city.substr(0, 31);
  r.replace(71, c.size(), c);
  r[134] = level;
  // Recognisable bytes in the fields this program must never change.
  for (std::size_t i = 31; i < 71; ++i) r[i] = static_cast<char>(0x40 + (i % 26));
  // The three filler loops cover the gaps between those fields and must not overlap them. Here
  // each byte holds its own offset, so byte 102 is 0x66.
  for (std::size_t i = 102; i < 134; ++i) r[i] = static_cast<char>(i);
  for (std::size_t i = 135; i < 176; ++i) r[i] = static_cast<char>(0xA0 + (i % 16));
  return r;
}

// root is built from temp, so temp has to stay declared before it in the struct.
GtDir::GtDir() : root(temp.path() / "GT") {
  fs::create_directories(root);
  for (const char* base : {"PUBLIC", "USERS", "SYSOP"}) {
    fs::create_directories(root / base / "GTMSGS");
    // A base holds at least one message: here message 1, its header only.
    std::string header(128, '\0');
    // ReadBase takes the number as byte 2 times 256 plus byte 1, so this header reads as 0 * 256 +
    // 1 = 1.
    header[1] = 1;
    WriteBytes(root / base / "MESSAGE.CTL", header);
  }
  WriteStandardConfig();
  WriteBytes(root / "GT.CNF", "GT host configuration\r\n");
  // The caller's name is also that of the third user record, which starts at byte 2 * 176 = 352 of
  // USER.CTL. A test that changes one may need to change the other.
  WriteCaller("1 JOHN SMITH");
  WriteUsers({UserRecordBytes("SYSOP", "", 'Z'), UserRecordBytes("MARY JONES", "Boston", 'A'),
              UserRecordBytes("JOHN SMITH", "Springfield", 'A'),
              UserRecordBytes("PETER PAN", "Neverland", 'B')});
}

void GtDir::WriteConfig(const std::vector<std::string>& lines) {
  WriteBytes(root / "QUORVANE.CNF", DosLines(lines));
}

void GtDir::WriteStandardConfig(const std::string& lan, const std::string& version) {
  WriteConfig({"reserved one", "reserved two", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP",
               lan, "D:\\GT", "Sysop Sam", version});
}

void GtDir::WriteCaller(const std::string& dropLine) {
  WriteBytes(root / "GTUSER.BBS", dropLine + "\r\n");
}

void GtDir::WriteUsers(const std::vector<std::string>& records) {
  std::string all;
  // Nothing separates the records, so one of the wrong length would shift all that follow it.
  for (const auto& r : records) all += r;
  WriteBytes(root / "USER.CTL", all);
}

std::map<std::string, std::string> GtDir::Env() const {
  // Drive D: is the parent of root, not root itself, so that D:\GT leads to root.
  return {{"DOS_DRIVE_D", temp.path().string()}, {"GTPATH", "D:\\GT"}};
}

AnsweredGtDir::AnsweredGtDir() {
  WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< JOHN SMITH >>", "Yes", "."}));
}

InProcessRun::InProcessRun(const GtDir& dir)
    : env(dir.Env()), now(wallclock::MakeDateTime(1994, 5, 2, 9, 7)) {}  // a Monday

upgrade::RunContext InProcessRun::MakeContext() {
  // The functions in the context refer to this object, so it must outlive the context and stay
  // where it is. In return, a test's later change to env, now or clockMs is seen by the run.
  upgrade::RunContext context{screen,
                              [this](const std::string& name) -> std::optional<std::string> {
                                auto it = env.find(name);
                                if (it == env.end()) return std::nullopt;
                                return it->second;
                              }};
  context.now = [this] { return now; };
  // No real time passes: a pause only moves clockMs on. The limit turns an endless wait into an
  // exception; with pauses of 500 ms the 2000th reaches exactly 1000000 and passes, the 2001st
  // throws.
  context.pause = [this](int waitMs, int) {
    ++waits;
    clockMs += waitMs;
    if (clockMs > 1000 * 1000) throw std::runtime_error("waited over 1000 s");
    return false;
  };
  context.clockMs = [this] { return clockMs; };
  return context;
}

void InProcessRun::Run(const std::string& tail) {
  // The context is new for each run, but the screen, waits and clockMs carry on from the run
  // before. Only RunEnd is caught here as a normal end.
  upgrade::RunContext context = MakeContext();
  try {
    upgrade::Run(context, tail);
  } catch (const upgrade::RunEnd&) {
  }
}

std::string InProcessRun::Row(int row) const {
  std::string text = screen.RowText(row);
  // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string InProcessRun::TextAt(int row, int column, std::size_t length) const {
  // Columns count from 1, so column 1 is offset 0. Near the right edge the result may be shorter
  // than length.
  return screen.RowText(row).substr(static_cast<std::size_t>(column - 1), length);
}

int InProcessRun::ColorAt(int row, int column) const {
  return screen.At(row, column).color;
}

Holder::Holder(std::function<void(std::vector<dos::File>& files)> take) {
  // ready carries one byte from the child, 'R' for held or 'F' for failed; release carries one
  // byte back. The constructor returns only after the 'R', so the files are already held when the
  // test goes on.
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(ready[0]);
    // If the child kept its copy of the write end, its read below could never see the end of the
    // pipe should the parent die without a Release.
    close(release[1]);
    std::vector<dos::File> files;
    char answer = 'R';
    try {
      take(files);
    } catch (...) {
      answer = 'F';
    }
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // _exit runs no destructors, so the files are closed by hand. It also keeps the child from
    // running the test process's exit handlers or flushing its copied buffers.
    for (auto& f : files) f.Close();
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  releaseFd_ = release[1];
  char answer = 0;
  ssize_t n;
  while ((n = read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  // n is 0 when the child ended without an answer. A constructor that throws gets no destructor
  // call, so Release must end and collect the child here.
  if (n != 1 || answer != 'R') {
    Release();
    throw std::runtime_error("the holding process could not take its files");
  }
}

Holder::~Holder() {
  Release();
}

void Holder::Release() {
  // pid_ is -1 after the first call, so the destructor may follow an explicit Release.
  if (pid_ < 0) return;
  char byte = 'x';
  if (write(releaseFd_, &byte, 1) != 1) kill(pid_, SIGKILL);
  close(releaseFd_);
  int status;
  // Waiting for the child's end means that its files and locks are gone when Release returns.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string BinaryPath(const std::string& name) {
  return std::string(GT_BIN_DIR) + "/" + name;
}

BackgroundProgram::BackgroundProgram(const std::string& name, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     const fs::path& screenFile)
    : screenFile_(screenFile) {
  PrepareBoardFor(name, env, args);
  pid_ = SpawnToFile(name, args, ChildEnvironment(env, {{"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}}),
                     screenFile.string());
}

BackgroundProgram::~BackgroundProgram() {
  // Running collects a child that has already ended, so the kill reaches only one still
  // uncollected, whose pid cannot have passed to another process.
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool BackgroundProgram::Running() {
  if (pid_ < 0) return false;
  // With WNOHANG the result is 0 while the child runs. Once it has ended, status_ holds its result
  // and pid_ becomes -1, so read pid() before the end and status() after it.
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

bool BackgroundProgram::WaitForExit(int timeoutMs) {
  // The state is checked before the time, so a timeout of 0 still looks once. With 5 the checks
  // fall at 0, 2, 4 and 6 ms, and the last gives up.
  for (int waitedMs = 0; Running(); waitedMs += 2) {
    if (waitedMs >= timeoutMs) return false;
    usleep(2000);
  }
  return true;
}

std::vector<std::string> BackgroundProgram::Rows() const {
  std::vector<std::string> rows;
  std::string line;
  // The file is read anew at each call, so a program still running may show only part of its
  // output. Only LF splits here, unlike SplitDosLines, so a CR stays at the end of its row.
  std::istringstream lines(ReadBytes(screenFile_));
  while (std::getline(lines, line)) rows.push_back(line);
  return rows;
}

bool WaitForFile(const fs::path& file, int timeoutMs) {
  // The file's existence does not mean that its writer has finished filling it.
  for (int waitedMs = 0; !fs::exists(file); waitedMs += 2) {
    if (waitedMs >= timeoutMs) return false;
    usleep(2000);
  }
  return true;
}

void ExecProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<std::string> argv = {BinaryPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // execv comes back only when it fails. _exit then ends the child without the exit handlers that
  // it inherited from the test.
  execv(cargv[0], cargv.data());
  _exit(127);
}

int StartProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& outputPath) {
  PrepareBoardFor(name, env, args);
  return SpawnToFile(name, args, ChildEnvironment(env, {{"TERM", "dumb"}}), outputPath);
}

namespace {

// BoardUser's ids, looked up once (getpwnam's answer is shared between
// threads; the tests run programs from several at once).
const passwd& BoardUserEntry() {
  // The language runs this initializer once even when several threads arrive together. If it
  // throws, the next call tries again.
  static const passwd entry = [] {
    const passwd* found = getpwnam(BoardUser);
    if (found == nullptr) throw std::runtime_error(std::string("no user ") + BoardUser);
    passwd copy = *found;
    // These pointers lead into getpwnam's own storage, which a later lookup may overwrite; only
    // the ids are kept for use.
    copy.pw_name = copy.pw_passwd = copy.pw_gecos = copy.pw_dir = copy.pw_shell = nullptr;
    return copy;
  }();
  return entry;
}

}  // namespace

void GiveToBoardUser(const std::map<std::string, std::string>& env) {
  if (geteuid() != 0) return;
  const passwd* pw = &BoardUserEntry();
  // The closing slash keeps a neighbour such as /tmpfiles from matching /tmp.
  const std::string temp = fs::temp_directory_path().string() + "/";
  for (const auto& [variable, named] : env) {
    if (variable.rfind("DOS_DRIVE_", 0) != 0 && variable.rfind("GTPATH", 0) != 0) continue;
    std::error_code absent;
    // Normalizing first resolves any "..", so a path that climbs out of the temporary directory
    // fails the prefix test. A DOS path such as D:\GT counts as relative here and lands under the
    // current directory; the board is found through DOS_DRIVE_D instead.
    const std::string path = fs::absolute(named, absent).lexically_normal().string();
    if (path.rfind(temp, 0) != 0 || path.size() <= temp.size()) continue;
    // The test's whole folder in the temporary directory: only one that a
    // TempDir made (gttest-*), never another folder there (the source tree
    // or the build may lie in the temporary directory too).
    const std::string top = path.substr(temp.size(), path.find('/', temp.size()) - temp.size());
    if (top.rfind("gttest-", 0) != 0) continue;
    const std::string value = temp + top;
    std::error_code ec;
    if (!fs::is_directory(value, ec)) continue;
    // Best effort: an immutable file or a read-only mount keeps its owner.
    [[maybe_unused]] int changed = lchown(value.c_str(), pw->pw_uid, pw->pw_gid);
    // lchown changes a link itself and not its target, and the iterator does not enter linked
    // directories, so files outside the folder keep their owner. An error while stepping ends the
    // walk quietly.
    for (auto it = fs::recursive_directory_iterator(
             value, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      changed = lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid);
  }
}

void BecomeBoardUser() {
  if (geteuid() != 0) return;
  const passwd* pw = &BoardUserEntry();
  // The order matters: after setuid the process no longer has the right to change its groups. A
  // failure aborts rather than letting the child go on as root.
  if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
    std::abort();
}

bool HasRow(const ProgramResult& result, const std::string& text) {
  for (const std::string& row : result.rows)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& fakeTime,
                         const std::optional<std::string>& user) {
  // With a user given, the board's ownership is left to the test.
  if (!user) PrepareBoardFor(name, env, args);
  std::vector<std::string> argv;
  if (user) {
    const std::string group = *user == "nobody" ? "nogroup" : *user;
    argv = {"setpriv", "--reuid=" + *user, "--regid=" + group, "--clear-groups", "--"};
  }
  if (fakeTime) {
    // The wrappers nest from the left: setpriv changes the user, then starts faketime, which
    // starts the program. The "@" makes the clock start at the given moment and run on from there.
    argv.insert(argv.end(), {"faketime", "-f", "@" + *fakeTime});
  }
  argv.push_back(BinaryPath(name));
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, env);
}

ProgramResult RunCommand(const std::vector<std::string>& command,
                         const std::map<std::string, std::string>& env) {
  // The pipes close on exec, so no other run's child keeps this run's pipes
  // open (see ChildEnvironment for why posix_spawn).
  std::vector<std::string> argv = command;
  std::vector<std::string> envText =
      ChildEnvironment(env, {{"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}});
  std::vector<char*> cenv = Pointers(envText);
  std::vector<char*> cargv = Pointers(argv);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lose the close-on-exec mark, so they are the only pipe ends that the
  // program inherits.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  // This process must drop its own write ends, or the reads below would never reach the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  ProgramResult result;
  // Read both pipes without blocking on either.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  bool open[2] = {true, true};
  // The loop ends when both pipes are closed by every process that holds them, so a grandchild
  // that keeps the output open prolongs it. There is no time limit.
  while (open[0] || open[1]) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with no data left may report only POLLHUP, and it takes the read's 0 to mark
      // it as done.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i] = false;
        // poll skips negative descriptors, so a finished pipe does not wake it again and again.
        fds[i].fd = -1;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  // The wait comes after the reading: a child with more output than a pipe holds would block on
  // its write and never end.
  waitpid(pid, &status, 0);
  // A normal exit gives its own code; a death by signal gives 128 plus the signal, so SIGKILL (9)
  // reads as 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string line;
  std::istringstream lines(result.out);
  while (std::getline(lines, line)) result.rows.push_back(line);
  return result;
}

}  // namespace gttest
