// The trees that a program may read and write, and the opens that stay
// inside them. Private to the module; dos.h says what the trees are.
//
//   the trees      DOS_DRIVE_X of every drive, GTPATH when it names a Linux
//                  directory (no drive letter), the further trees a caller
//                  passes (a path on gtview's command line): what the
//                  person who starts the program sets, never a file
//   a file's place its directory opened O_PATH by name (the links on the way
//                  followed), then judged by where that descriptor lies
//                  (/proc/self/fd): inside a tree, or 75 with the fix
//   the file       openat(directory, name, O_NOFOLLOW): the entry that is
//                  in the judged directory; a symbolic link there is
//                  followed, link by link, only to a file whose directory
//                  is judged the same way; the descriptor is then fstat'd
//                  and judged itself (a regular file; for a write, every
//                  name of a file of several names inside the trees)
//
// Nothing is looked at twice: what is judged is the descriptor that is used.
// A run's environment (RunEnvironment) keeps each directory it judged, open,
// for the rest of the run: a later open there goes through the kept
// descriptor (keyed by the directory's host path and the trees), which
// still names the directory that was judged whatever takes its path
// meanwhile (a link swapped in is never followed).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"

namespace dos {

// A directory open O_PATH and where it lies on the host, every link
// resolved; closed with the last holder (a run's kept directories hold it
// too).
struct DirectoryHandle {
  explicit DirectoryHandle(int descriptor) : fd(descriptor) {}
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle();
  const int fd;
  std::string real;
  // Pushes the directory's names to the disk (fsync(2) of a descriptor
  // that reads it, opened in it at the first sync and kept with it); a
  // failure is the errno, else 0.
  int Sync() const;

 private:
  mutable std::mutex mutex_;
  mutable int readable_ = -1;
};

// A directory held open, judged inside the trees; shared with whoever
// holds it too (a File, the run's kept directories).
class HeldDirectory {
 public:
  HeldDirectory() = default;
  explicit HeldDirectory(std::shared_ptr<const DirectoryHandle> handle)
      : handle_(std::move(handle)) {}
  int fd() const { return handle_ ? handle_->fd : -1; }
  const std::string& real() const;
  const std::shared_ptr<const DirectoryHandle>& Share() const { return handle_; }

 private:
  std::shared_ptr<const DirectoryHandle> handle_;
};

// The last component of a host path ("" for "/").
std::string NameOf(const std::string& hostPath);

// The directory that holds the host path's last component, opened and
// judged: inside a tree of env (or of extra), or Failure 75 whose detail
// names the directory, where it lies and the fix. Not there: false, with
// the errno of the open in *err (ENOENT, ENOTDIR, EACCES, ...).
bool HoldDirectoryOf(const std::string& hostPath, std::string_view dosPath, const Environment& env,
                     const Trees& extra, HeldDirectory& held, int* err);

// The flags of every open of a host file for a File (open.cpp, names.cpp):
// a FIFO does not hold the open up (O_NONBLOCK has no effect on a regular
// file) and a terminal never becomes the controlling one.
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
constexpr int WriteFlags = O_RDWR | O_NONBLOCK | O_NOCTTY;

// What an open inside the trees found.
struct Placed {
  int fd = -1;  // the descriptor, or -1 with err
  int err = 0;
  HeldDirectory dir;         // the directory that holds the file opened (or missing)
  std::string name;          // its name there
  HeldDirectory nameDir;     // through a link: the directory that holds the link
  bool throughLink = false;  // reached through a symbolic link
  std::string linkTarget;    // where the last link led (host path)
  // When looked for (OpenPlaced's look): what the entry opened was just
  // before the open, not following a link (lookErr: why it could not be
  // looked at); the open's descriptor is to be that file.
  struct stat look {};
  int lookErr = 0;
  // The directory that holds the name that was opened (the link's, when
  // reached through one), for the name changes of the handle.
  HeldDirectory TakeNameDirectory() { return std::move(throughLink ? nameDir : dir); }
};

// Opens hostPath (as Resolve maps dosPath) with flags inside the trees: the
// directory judged as HoldDirectoryOf judges it, the last component opened
// with O_NOFOLLOW; a symbolic link there is followed, when followLinks, to
// the file it names, whose directory is judged the same way (up to 40
// links). A link that leads outside is Failure 75 with a detail that names
// the link, where it leads and the fix; use is what the file is opened for
// ("read", "written"). A failure of the open itself is answered in err
// (fd -1), not thrown; ELOOP there is a link not followed.
// With look, the entry is looked at (fstatat, no link followed) in the
// judged directory just before it is opened, into Placed::look: a write
// judges the file's names by that look and checks that the descriptor is
// the file looked at, so that a name taken away after the open cannot make
// a file of outside names look as if it had one.
Placed OpenPlaced(const std::string& hostPath, int flags, mode_t mode, bool followLinks,
                  std::string_view dosPath, const Environment& env, const Trees& extra,
                  std::string_view use, bool look = false);

// Why an open file may not be written: a file of several names (st_nlink >
// 1) is written only when every name lies inside the trees. Empty when it
// may; else the detail of the refusal (75).
// fd is the open file that st describes.
std::string HardLinkRefusal(std::string_view dosPath, const std::string& hostPath,
                            const std::string& target, int fd, const struct stat& st,
                            const Environment& env, const Trees& extra, std::string_view use);

// The trees on the host, every link resolved (for the hard-link search).
std::vector<std::string> RealTreeRoots(const Environment& env, const Trees& extra);

}  // namespace dos
