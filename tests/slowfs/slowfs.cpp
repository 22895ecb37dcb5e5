// gt-slowfs: a file system that passes every operation through to a directory
// and answers each one after a fixed delay, as a file server across a network
// answers each open, lock, look-up, read and sync of a client after a round
// trip. It counts the operations by kind.
//
//   gt-slowfs [--delay-ms=N] [--cache-s=S] [--counts=FILE] [--allow-other] [-f] DIRECTORY
//   MOUNTPOINT
//
// --delay-ms  the delay of each operation, in milliseconds (1 unless given)
// --cache-s   how long the kernel may keep what a look-up or an attribute
//             request learned, in seconds (1 unless given, as a CIFS mount's
//             actimeo; 0 asks the server every time)
// --counts    the file that gets the counts, one "kind count" a line and
//             "total N" last: written when the file system is unmounted and
//             each time the process gets SIGUSR1 (by a new file renamed over
//             FILE, so a reader never sees half of it)
// --allow-other  lets every user reach the mount, not only the one who
//             mounted it (root may always; another user where /etc/fuse.conf
//             says user_allow_other): bench/run, started as root, runs
//             quorvane as another user on it
// -f          stays in the foreground (otherwise it goes to the background
//             once the mount is up)
//
// Record locks pass through: a lock asked for on the mount (fcntl's
// F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK, F_SETLK ...; flock) is asked for
// on the directory's file, by the descriptor that stands for that open of the
// mount, as an open file description lock; so two programs on the mount meet
// each other's locks, and a program on the directory itself meets them too.
// A process-associated lock (F_SETLK) is taken as one of its open file
// description, which differs only for one process that locks one file through
// two descriptors. A blocking request waits on the directory's file and ends
// with EINTR when the program that asked is interrupted.
//
// The file system mounts as root (or through fusermount3) and is unmounted
// by umount or "fusermount3 -u MOUNTPOINT".
#include "tests/slowfs/slowfs.h"

namespace slowfs {

void SlowFs::WriteCounts() const {
  if (options.countsPath.empty()) return;
  const std::string temporary = options.countsPath + ".new";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "gt-slowfs: cannot write %s: %s\n", temporary.c_str(),
                 std::strerror(errno));
    return;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::uint64_t n = counts[i].load();
    total += n;
    std::fprintf(out, "%s %llu\n", OpNames[i], static_cast<unsigned long long>(n));
  }
  std::fprintf(out, "total %llu\n", static_cast<unsigned long long>(total));
  const bool written = std::fclose(out) == 0;
  if (!written || std::rename(temporary.c_str(), options.countsPath.c_str()) != 0)
    std::fprintf(stderr, "gt-slowfs: cannot write %s: %s\n", options.countsPath.c_str(),
                 std::strerror(errno));
}

}  // namespace slowfs

namespace {

using slowfs::InterruptSignal;
using slowfs::Operations;
using slowfs::SlowFs;

void OnSignal(int) {}

// Writes the counts each time SIGUSR1 comes (blocked in every other thread).
void CountsOnSignal(SlowFs* fs) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0 && signal == SIGUSR1) fs->WriteCounts();
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: gt-slowfs [--delay-ms=N] [--cache-s=S] [--counts=FILE] [--allow-other] [-f] "
               "DIRECTORY "
               "MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SlowFs fs;
  bool foreground = false;
  bool allowOther = false;
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) -> const char* {
      const std::size_t n = std::strlen(prefix);
      return arg.compare(0, n, prefix) == 0 ? argv[i] + n : nullptr;
    };
    char* end = nullptr;
    if (const char* v = value("--delay-ms=")) {
      const unsigned long ms = std::strtoul(v, &end, 10);
      if (*v == '\0' || *end != '\0' || ms > 60'000) return Usage();
      fs.options.delayMs = static_cast<unsigned>(ms);
    } else if (const char* c = value("--cache-s=")) {
      fs.options.cacheS = std::strtod(c, &end);
      if (*c == '\0' || *end != '\0' || !(fs.options.cacheS >= 0)) return Usage();
    } else if (const char* f = value("--counts=")) {
      fs.options.countsPath = f;
      if (fs.options.countsPath.empty()) return Usage();
      if (fs.options.countsPath[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return Usage();
        fs.options.countsPath = std::string(cwd) + "/" + fs.options.countsPath;
      }
    } else if (arg == "--allow-other") {
      allowOther = true;
    } else if (arg == "-f") {
      foreground = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      places.push_back(arg);
    }
  }
  if (places.size() != 2) return Usage();

  fs.root.fd = ::open(places[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fs.root.fd < 0) {
    std::fprintf(stderr, "gt-slowfs: %s: %s\n", places[0].c_str(), std::strerror(errno));
    return 1;
  }

  // Every thread but the counts' own keeps SIGUSR1 blocked; the workers
  // take InterruptSignal, which only interrupts.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(InterruptSignal, &action, nullptr);

  std::vector<std::string> fuseWords = {
      argv[0], "-o",
      std::string("fsname=gt-slowfs,subtype=slowfs") + (allowOther ? ",allow_other" : "")};
  std::vector<char*> fuseArgv;
  for (auto& w : fuseWords) fuseArgv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
  const fuse_lowlevel_ops ops = Operations();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &fs);
  fuse_opt_free_args(&args);
  if (se == nullptr) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, places[1].c_str()) == 0) {
      if (fuse_daemonize(foreground ? 1 : 0) == 0) {
        std::thread(CountsOnSignal, &fs).detach();
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 64);
        status = fuse_session_loop_mt(se, config) == 0 ? 0 : 1;
        fuse_loop_cfg_destroy(config);
      }
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  fs.WriteCounts();
  return status;
}
