// The trees that a program may read and write (trees.h), and the opens that
// stay inside them.
#include "platform/dos/trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/dos/errors.h"
#include "platform/dos/paths.h"

namespace dos {

namespace {

namespace code = process::code;

constexpr int MaxLinks = 40;  // as the kernel's own walk allows

// A tree: its directory on the host and what names it, for the messages.
struct Root {
  std::string path;
  std::string what;
};

std::string WorkingDirectory() {
  std::string dir(PATH_MAX, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) Fail(errno);
  dir.resize(std::char_traits<char>::length(dir.c_str()));
  return dir;
}

// An absolute host path without "." or ".." or repeated slashes, by name
// only (no link is looked at): a relative one starts at the working
// directory.
std::string Lexical(const std::string& path) {
  const std::string whole =
      !path.empty() && path[0] == '/' ? path : WorkingDirectory() + "/" + path;
  std::vector<std::string_view> parts;
  const std::string_view text = whole;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t slash = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string result;
  for (const std::string_view part : parts) result.append("/").append(part);
  return result.empty() ? "/" : result;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

char DriveOf(std::string_view dosPath) {
  if (dosPath.size() < 2 || dosPath[1] != ':') return 0;
  const char c = dosPath[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : 0;
}

// The drives' trees (cheap: the environment only).
std::vector<Root> DriveRoots(const Environment& env) {
  std::vector<Root> roots;
  if (!env) return roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string variable = std::string("DOS_DRIVE_") + letter;
    const std::optional<std::string> dir = env(variable);
    if (dir && !dir->empty())
      roots.push_back({Lexical(*dir), "drive " + std::string(1, letter) + ": (" + variable + ")"});
  }
  return roots;
}

// GTPATH's tree, when it names a Linux directory rather than one on a
// drive (which the drive's tree holds already), and the caller's further
// trees.
std::vector<Root> NamedRoots(const Environment& env, const Trees& extra) {
  std::vector<Root> roots;
  const std::optional<std::string> gtPath = env ? env("GTPATH") : std::nullopt;
  auto add = [&](const std::string& dosPath, const std::string& what) {
    try {
      roots.push_back({Lexical(HostPath(dosPath, env)), what});
    } catch (const Failure&) {
      // A path that cannot be mapped holds nothing.
    }
  };
  if (gtPath && !gtPath->empty() && DriveOf(*gtPath) == 0)
    add(*gtPath, "the GT directory (GTPATH)");
  for (const std::string& tree : extra) add(tree, "the directory named on the command line");
  return roots;
}

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string result = real;
  std::free(real);
  return result;
}

// Where the descriptor lies on the host, as the kernel names it.
std::string DescriptorPath(int fd, const std::string& hostPath) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string real(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link.c_str(), real.data(), real.size());
  if (got < 0) {
    const int err = errno;
    throw Failure(
        CodeOfErrno(err) == code::FileNotFound ? code::DeviceIoError : CodeOfErrno(err),
        hostPath + ": where it lies cannot be told: readlink " + link + ": " + ErrnoText(err));
  }
  real.resize(static_cast<std::size_t>(got));
  return real;
}

bool InsideAny(const std::string& real, const std::vector<Root>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const Root& root) { return Within(real, root.path); });
}

// The trees as the refusal names them.
std::string TreesText(const Environment& env, const Trees& extra) {
  std::vector<Root> roots = DriveRoots(env);
  for (Root& root : NamedRoots(env, extra)) roots.push_back(std::move(root));
  if (roots.empty()) return "no drive is mapped and GTPATH names no Linux directory";
  std::string text;
  for (const Root& root : roots) {
    if (!text.empty()) text += ", ";
    text += root.what + " " + root.path;
  }
  return text;
}

std::vector<Root> RunNamedRoots(const Environment& env, const Trees& extra);

// True when the directory that lies at real is inside a tree: the trees
// as the environment spells them first, then with every link resolved.
bool InsideTrees(const std::string& real, const Environment& env, const Trees& extra) {
  const std::vector<Root> drives = DriveRoots(env);
  if (InsideAny(real, drives)) return true;
  std::vector<Root> named = RunNamedRoots(env, extra);
  if (InsideAny(real, named)) return true;
  for (const Root& root : drives) named.push_back(root);
  for (Root& root : named) root.path = RealPath(root.path);
  named.erase(std::remove_if(named.begin(), named.end(),
                             [](const Root& root) { return root.path.empty(); }),
              named.end());
  return InsideAny(real, named);
}

std::string FixText() {
  return "map a drive for it: set DOS_DRIVE_X to a directory that holds it, and name it by that "
         "drive";
}

// The target of the symbolic link name in dir; empty when the entry is no
// symbolic link any more (changed meanwhile). Any other failure is one of
// the open, with the host's reason.
std::string ReadLinkAt(const HeldDirectory& dir, const std::string& name, std::string_view dosPath,
                       const std::string& hostPath) {
  std::string target(PATH_MAX, '\0');
  const ssize_t got = ::readlinkat(dir.fd(), name.c_str(), target.data(), target.size());
  if (got < 0) {
    const int err = errno;
    if (err == ENOENT || err == EINVAL) return {};
    const int failure = CodeOfErrno(err);
    throw Failure(failure == code::FileNotFound || failure == code::PathNotFound
                      ? code::DeviceIoError
                      : failure,
                  std::string(dosPath) + ": " + hostPath +
                      ": the symbolic link cannot be read: " + ErrnoText(err));
  }
  if (static_cast<std::size_t>(got) >= target.size())
    throw Failure(code::BadFileName,
                  std::string(dosPath) + ": " + hostPath + ": the symbolic link is too long");
  target.resize(static_cast<std::size_t>(got));
  return target;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

DirectoryHandle::~DirectoryHandle() {
  if (readable_ >= 0) ::close(readable_);
  ::close(fd);
}

int DirectoryHandle::Sync() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (readable_ < 0) readable_ = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable_ < 0) return errno;
  return ::fsync(readable_) == 0 ? 0 : errno;
}

const std::string& HeldDirectory::real() const {
  static const std::string none;
  return handle_ ? handle_->real : none;
}

namespace {

// The directories that one run judged inside the trees, by the host path
// they were opened by and the caller's further trees: each judged once and
// kept open for the run; and the named trees (NamedRoots) of the run, which
// its environment fixes, mapped once.
class KeptDirectories {
 public:
  std::optional<std::vector<Root>> FindRoots(const std::string& key) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto it = roots_.find(key);
    if (it == roots_.end()) return std::nullopt;
    return it->second;
  }
  void KeepRoots(const std::string& key, const std::vector<Root>& roots) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (roots_.size() < MaxKept) roots_.emplace(key, roots);
  }
  std::shared_ptr<const DirectoryHandle> Find(const std::string& key) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto it = kept_.find(key);
    return it == kept_.end() ? nullptr : it->second;
  }
  void Keep(const std::string& key, std::shared_ptr<const DirectoryHandle> handle) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (kept_.size() < MaxKept) kept_.emplace(key, std::move(handle));
  }

 private:
  static constexpr std::size_t MaxKept = 64;  // a run uses a handful
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const DirectoryHandle>> kept_;
  std::map<std::string, std::vector<Root>> roots_;
};

// The callable of a RunEnvironment: the variables, and the run's kept
// directories (shared by every copy).
struct RunLookup {
  Environment variables;
  std::shared_ptr<KeptDirectories> kept;
  std::optional<std::string> operator()(const std::string& name) const { return variables(name); }
};

KeptDirectories* KeptOf(const Environment& env) {
  const RunLookup* run = env.target<RunLookup>();
  return run != nullptr ? run->kept.get() : nullptr;
}

std::string KeptKey(const std::string& dir, const Trees& extra) {
  std::string key = dir;
  for (const std::string& tree : extra) key.append(1, '\0').append(tree);
  return key;
}

// NamedRoots, mapped once for a run (GTPATH is looked up on the host).
std::vector<Root> RunNamedRoots(const Environment& env, const Trees& extra) {
  KeptDirectories* kept = KeptOf(env);
  if (kept == nullptr) return NamedRoots(env, extra);
  const std::string key = KeptKey("", extra);
  if (std::optional<std::vector<Root>> roots = kept->FindRoots(key)) return *roots;
  std::vector<Root> roots = NamedRoots(env, extra);
  kept->KeepRoots(key, roots);
  return roots;
}

}  // namespace

Environment RunEnvironment(Environment env) {
  return RunLookup{std::move(env), std::make_shared<KeptDirectories>()};
}

std::string NameOf(const std::string& hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

namespace {

// Opens dir (a host directory) and judges where it lies; the refusal's
// detail begins with head and ends with tail.
bool HoldDirectory(const std::string& dir, const std::string& head, const std::string& tail,
                   const Environment& env, const Trees& extra, HeldDirectory& held, int* err) {
  KeptDirectories* kept = KeptOf(env);
  const std::string key = kept != nullptr ? KeptKey(dir, extra) : std::string();
  if (kept != nullptr) {
    if (std::shared_ptr<const DirectoryHandle> handle = kept->Find(key)) {
      held = HeldDirectory(std::move(handle));
      return true;
    }
    // A directory whose parent the run holds judged is opened in it: a
    // directory there, not reached through a link, lies where its parent
    // lies, inside the trees. A link (or a file) there is judged by the
    // path, as any directory is.
    const std::string name = NameOf(dir);
    const std::shared_ptr<const DirectoryHandle> parent =
        name.empty() || name == "." || name == ".." ? nullptr
                                                    : kept->Find(KeptKey(ParentOf(dir), extra));
    if (parent != nullptr) {
      const int fd =
          ::openat(parent->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno != ENOTDIR && errno != ELOOP) {
        *err = errno;
        return false;
      }
      if (fd >= 0) {
        auto handle = std::make_shared<DirectoryHandle>(fd);
        handle->real = Join(parent->real, name);
        kept->Keep(key, handle);
        held = HeldDirectory(std::move(handle));
        return true;
      }
    }
  }
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  auto handle = std::make_shared<DirectoryHandle>(fd);
  std::string real = DescriptorPath(fd, dir);
  if (!InsideTrees(real, env, extra))
    throw Failure(code::PathFileAccessError,
                  head + (real != dir ? " lies in " + real + "," : std::string(" lies")) +
                      " outside the directories this run may use (" + TreesText(env, extra) + ")" +
                      tail);
  handle->real = std::move(real);
  if (kept != nullptr) kept->Keep(key, handle);
  held = HeldDirectory(std::move(handle));
  return true;
}

}  // namespace

bool HoldDirectoryOf(const std::string& hostPath, std::string_view dosPath, const Environment& env,
                     const Trees& extra, HeldDirectory& held, int* err) {
  const std::string dir = ParentOf(hostPath);
  return HoldDirectory(dir, std::string(dosPath) + ": the directory " + dir, " (" + FixText() + ")",
                       env, extra, held, err);
}

std::string TreeRefusal(std::string_view dosDir, const Environment& env, const Trees& extra) {
  // The directory as spelt first: there, it is the exact match that the
  // lookup would find too; not there, it is looked up.
  for (const bool spelt : {true, false}) {
    std::string host;
    try {
      host = spelt ? Spelled(dosDir, env).host : HostPath(dosDir, env);
    } catch (const Failure&) {
      return {};  // an unmapped drive fails the run as it does
    }
    HeldDirectory held;
    int err = 0;
    try {
      if (HoldDirectory(host, std::string(dosDir) + ": the directory " + host,
                        " (" + FixText() + ")", env, extra, held, &err))
        return {};
    } catch (const Failure& f) {
      return f.detail();
    }
    if (!spelt || (err != ENOENT && err != ENOTDIR))
      return {};  // not there: the run meets it as a missing directory
  }
  return {};
}

Placed OpenPlaced(const std::string& hostPath, int flags, mode_t mode, bool followLinks,
                  std::string_view dosPath, const Environment& env, const Trees& extra,
                  std::string_view use, bool look) {
  Placed placed;
  std::string path = hostPath;
  for (int links = 0;; ++links) {
    int err = 0;
    placed.dir = HeldDirectory();
    bool there = false;
    if (!placed.throughLink) {
      there = HoldDirectoryOf(path, dosPath, env, extra, placed.dir, &err);
    } else {
      const std::string dir = ParentOf(path);
      const std::string head = std::string(dosPath) + ": " + hostPath + " is a symbolic link to " +
                               path + ", whose directory " + dir;
      const std::string tail = ", and no file is " + std::string(use) +
                               " through it (replace the link by the file itself, or " + FixText() +
                               ")";
      // A link whose text names a place outside the trees is refused by
      // its text, before anything there is looked at.
      if (!InsideTrees(dir, env, extra))
        throw Failure(code::PathFileAccessError,
                      head + " lies outside the directories this run may use (" +
                          TreesText(env, extra) + ")" + tail);
      there = HoldDirectory(dir, head, tail, env, extra, placed.dir, &err);
    }
    if (!there) {
      placed.fd = -1;
      placed.err = err;
      return placed;
    }
    placed.name = NameOf(path);
    if (look) {
      placed.lookErr = ::fstatat(placed.dir.fd(), placed.name.empty() ? "." : placed.name.c_str(),
                                 &placed.look, AT_SYMLINK_NOFOLLOW) == 0
                           ? 0
                           : errno;
    }
    placed.fd = ::openat(placed.dir.fd(), placed.name.empty() ? "." : placed.name.c_str(),
                         flags | O_NOFOLLOW | O_CLOEXEC, mode);
    placed.err = placed.fd < 0 ? errno : 0;
    if (placed.fd >= 0 || placed.err != ELOOP || !followLinks) return placed;
    if (links == MaxLinks) return placed;
    const std::string target = ReadLinkAt(placed.dir, placed.name, dosPath, path);
    if (target.empty()) continue;  // no link any more: looked at again
    path = Lexical(target[0] == '/' ? target : Join(placed.dir.real(), target));
    if (!placed.throughLink) placed.nameDir = std::move(placed.dir);
    placed.throughLink = true;
    placed.linkTarget = path;
  }
}

std::vector<std::string> RealTreeRoots(const Environment& env, const Trees& extra) {
  std::vector<Root> roots = DriveRoots(env);
  for (Root& root : NamedRoots(env, extra)) roots.push_back(std::move(root));
  std::vector<std::string> real;
  for (const Root& root : roots) {
    std::string path = RealPath(root.path);
    if (!path.empty() && std::find(real.begin(), real.end(), path) == real.end())
      real.push_back(std::move(path));
  }
  return real;
}

}  // namespace dos
