// gt-slowfs: a file system that passes every operation through to a directory
// and answers each one after a fixed delay, as a file server across a network
// answers each open, lock, look-up, read and sync of a client after a round
// trip. It counts the operations by kind.
//
//   gt-slowfs [--delay-ms=N] [--cache-s=S] [--counts=FILE] [-f] DIRECTORY MOUNTPOINT
//
// --delay-ms  the delay of each operation, in milliseconds (1 unless given)
// --cache-s   how long the kernel may keep what a look-up or an attribute
//             request learned, in seconds (1 unless given, as a CIFS mount's
//             actimeo; 0 asks the server every time)
// --counts    the file that gets the counts, one "kind count" a line and
//             "total N" last: written when the file system is unmounted and
//             each time the process gets SIGUSR1 (by a new file renamed over
//             FILE, so a reader never sees half of it)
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
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The kinds of operation that are counted, in the order of the counts file.
enum class Op : std::size_t {
  Lookup,
  Forget,
  Getattr,
  Setattr,
  Readlink,
  Mknod,
  Mkdir,
  Unlink,
  Rmdir,
  Symlink,
  Rename,
  Link,
  Open,
  Read,
  Write,
  Flush,
  Release,
  Fsync,
  Opendir,
  Readdir,
  Releasedir,
  Fsyncdir,
  Statfs,
  Access,
  Create,
  Getlk,
  Setlk,
  Flock,
  Ioctl,
  Fallocate,
  Count,
};

constexpr std::array<const char*, static_cast<std::size_t>(Op::Count)> OpNames = {
    "lookup",  "forget",  "getattr", "setattr", "readlink",   "mknod",    "mkdir",  "unlink",
    "rmdir",   "symlink", "rename",  "link",    "open",       "read",     "write",  "flush",
    "release", "fsync",   "opendir", "readdir", "releasedir", "fsyncdir", "statfs", "access",
    "create",  "getlk",   "setlk",   "flock",   "ioctl",      "fallocate"};

// The signal that ends a blocking lock request of a worker thread when the
// program that asked for it is interrupted. Its default action is to be
// ignored.
constexpr int InterruptSignal = SIGURG;

struct Inode {
  int fd = -1;  // O_PATH, never following a link
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t lookups = 0;
};

struct Options {
  unsigned delayMs = 1;
  double cacheS = 1.0;
  std::string countsPath;
};

struct SlowFs {
  Options options;
  Inode root;
  std::mutex inodesMutex;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Inode>> inodes;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Op::Count)> counts{};

  void WriteCounts() const {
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
};

SlowFs& Fs(fuse_req_t req) {
  return *static_cast<SlowFs*>(fuse_req_userdata(req));
}

// One operation: counted, then answered after the delay.
void Arrive(fuse_req_t req, Op op) {
  SlowFs& fs = Fs(req);
  fs.counts[static_cast<std::size_t>(op)].fetch_add(1);
  if (fs.options.delayMs == 0) return;
  timespec delay{static_cast<time_t>(fs.options.delayMs / 1000),
                 static_cast<long>(fs.options.delayMs % 1000) * 1'000'000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

Inode& InodeOf(fuse_req_t req, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return Fs(req).root;
  return *reinterpret_cast<Inode*>(ino);
}

// The path by which a descriptor of the inode can be opened again.
std::string ProcPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

void ReplyErrno(fuse_req_t req, int error) {
  fuse_reply_err(req, error);
}

// Looks NAME up in PARENT and fills E; 0 or an errno.
int LookUp(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  SlowFs& fs = Fs(req);
  *e = fuse_entry_param{};
  e->attr_timeout = fs.options.cacheS;
  e->entry_timeout = fs.options.cacheS;
  const int fd = ::openat(InodeOf(req, parent).fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  std::lock_guard lock(fs.inodesMutex);
  auto key = std::make_pair(e->attr.st_dev, e->attr.st_ino);
  auto found = fs.inodes.find(key);
  Inode* inode = nullptr;
  if (found != fs.inodes.end()) {
    inode = found->second.get();
    ::close(fd);
  } else {
    auto fresh = std::make_unique<Inode>();
    fresh->fd = fd;
    fresh->dev = e->attr.st_dev;
    fresh->ino = e->attr.st_ino;
    inode = fresh.get();
    fs.inodes.emplace(key, std::move(fresh));
  }
  inode->lookups++;
  e->ino = reinterpret_cast<fuse_ino_t>(inode);
  return 0;
}

void ReplyEntry(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  const int error = LookUp(req, parent, name, &e);
  if (error != 0) return ReplyErrno(req, error);
  fuse_reply_entry(req, &e);
}

void Forget(SlowFs& fs, fuse_ino_t ino, std::uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard lock(fs.inodesMutex);
  Inode* inode = reinterpret_cast<Inode*>(ino);
  inode->lookups -= std::min(inode->lookups, n);
  if (inode->lookups == 0) {
    ::close(inode->fd);
    fs.inodes.erase(std::make_pair(inode->dev, inode->ino));
  }
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Arrive(req, Op::Lookup);
  ReplyEntry(req, parent, name);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
  // A forget has no answer that the kernel waits for: counted, not delayed.
  SlowFs& fs = Fs(req);
  fs.counts[static_cast<std::size_t>(Op::Forget)].fetch_add(1);
  Forget(fs, ino, nlookup);
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  SlowFs& fs = Fs(req);
  fs.counts[static_cast<std::size_t>(Op::Forget)].fetch_add(count);
  for (std::size_t i = 0; i < count; ++i) Forget(fs, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Arrive(req, Op::Getattr);
  struct stat st {};
  const int r = fi != nullptr
                    ? ::fstat(static_cast<int>(fi->fh), &st)
                    : ::fstatat(InodeOf(req, ino).fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (r != 0) return ReplyErrno(req, errno);
  fuse_reply_attr(req, &st, Fs(req).options.cacheS);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  Arrive(req, Op::Setattr);
  Inode& inode = InodeOf(req, ino);
  const std::string path = ProcPath(inode.fd);
  const int fh = fi != nullptr ? static_cast<int>(fi->fh) : -1;
  if ((valid & FUSE_SET_ATTR_MODE) != 0 &&
      (fh >= 0 ? ::fchmod(fh, attr->st_mode) : ::chmod(path.c_str(), attr->st_mode)) != 0)
    return ReplyErrno(req, errno);
  if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    const uid_t uid = (valid & FUSE_SET_ATTR_UID) != 0 ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (valid & FUSE_SET_ATTR_GID) != 0 ? attr->st_gid : static_cast<gid_t>(-1);
    if (::fchownat(inode.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      return ReplyErrno(req, errno);
  }
  if ((valid & FUSE_SET_ATTR_SIZE) != 0 &&
      (fh >= 0 ? ::ftruncate(fh, attr->st_size) : ::truncate(path.c_str(), attr->st_size)) != 0)
    return ReplyErrno(req, errno);
  if ((valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if ((valid & FUSE_SET_ATTR_ATIME_NOW) != 0)
      times[0].tv_nsec = UTIME_NOW;
    else if ((valid & FUSE_SET_ATTR_ATIME) != 0)
      times[0] = attr->st_atim;
    if ((valid & FUSE_SET_ATTR_MTIME_NOW) != 0)
      times[1].tv_nsec = UTIME_NOW;
    else if ((valid & FUSE_SET_ATTR_MTIME) != 0)
      times[1] = attr->st_mtim;
    if ((fh >= 0 ? ::futimens(fh, times) : ::utimensat(AT_FDCWD, path.c_str(), times, 0)) != 0)
      return ReplyErrno(req, errno);
  }
  struct stat st {};
  if (::fstatat(inode.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return ReplyErrno(req, errno);
  fuse_reply_attr(req, &st, Fs(req).options.cacheS);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  Arrive(req, Op::Readlink);
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(InodeOf(req, ino).fd, "", target.data(), PATH_MAX);
  if (n < 0) return ReplyErrno(req, errno);
  target[static_cast<std::size_t>(n)] = '\0';
  fuse_reply_readlink(req, target.data());
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Arrive(req, Op::Mknod);
  if (::mknodat(InodeOf(req, parent).fd, name, mode, rdev) != 0) return ReplyErrno(req, errno);
  ReplyEntry(req, parent, name);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Arrive(req, Op::Mkdir);
  if (::mkdirat(InodeOf(req, parent).fd, name, mode) != 0) return ReplyErrno(req, errno);
  ReplyEntry(req, parent, name);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Arrive(req, Op::Unlink);
  ReplyErrno(req, ::unlinkat(InodeOf(req, parent).fd, name, 0) == 0 ? 0 : errno);
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Arrive(req, Op::Rmdir);
  ReplyErrno(req, ::unlinkat(InodeOf(req, parent).fd, name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Arrive(req, Op::Symlink);
  if (::symlinkat(link, InodeOf(req, parent).fd, name) != 0) return ReplyErrno(req, errno);
  ReplyEntry(req, parent, name);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
  Arrive(req, Op::Rename);
  const int r =
      ::renameat2(InodeOf(req, parent).fd, name, InodeOf(req, newparent).fd, newname, flags);
  ReplyErrno(req, r == 0 ? 0 : errno);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Arrive(req, Op::Link);
  if (::linkat(InodeOf(req, ino).fd, "", InodeOf(req, newparent).fd, newname, AT_EMPTY_PATH) != 0)
    return ReplyErrno(req, errno);
  fuse_entry_param e;
  const int error = LookUp(req, newparent, newname, &e);
  if (error != 0) return ReplyErrno(req, error);
  fuse_reply_entry(req, &e);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Arrive(req, Op::Open);
  const int fd =
      ::open(ProcPath(InodeOf(req, ino).fd).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return ReplyErrno(req, errno);
  fi->fh = static_cast<std::uint64_t>(fd);
  fuse_reply_open(req, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  Arrive(req, Op::Create);
  const int fd = ::openat(InodeOf(req, parent).fd, name,
                          ((fi->flags | O_CREAT) & ~O_NOFOLLOW) | O_CLOEXEC, mode);
  if (fd < 0) return ReplyErrno(req, errno);
  fuse_entry_param e;
  const int error = LookUp(req, parent, name, &e);
  if (error != 0) {
    ::close(fd);
    return ReplyErrno(req, error);
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fuse_reply_create(req, &e, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  Arrive(req, Op::Read);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = static_cast<int>(fi->fh);
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void OpWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  Arrive(req, Op::Write);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = off;
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (n < 0) return ReplyErrno(req, static_cast<int>(-n));
  fuse_reply_write(req, static_cast<std::size_t>(n));
}

void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Arrive(req, Op::Flush);
  // As a close of one of its descriptors would; the locks of the open stay
  // until its release.
  const int copy = ::dup(static_cast<int>(fi->fh));
  ReplyErrno(req, copy >= 0 && ::close(copy) == 0 ? 0 : errno);
}

void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Arrive(req, Op::Release);
  ::close(static_cast<int>(fi->fh));
  ReplyErrno(req, 0);
}

void OpFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  Arrive(req, Op::Fsync);
  const int fd = static_cast<int>(fi->fh);
  ReplyErrno(req, (datasync != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

struct DirHandle {
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;
};

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Arrive(req, Op::Opendir);
  const int fd = ::openat(InodeOf(req, ino).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ReplyErrno(req, errno);
  auto handle = std::make_unique<DirHandle>();
  handle->dir = ::fdopendir(fd);
  if (handle->dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return ReplyErrno(req, error);
  }
  fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
  fuse_reply_open(req, fi);
}

void OpReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  Arrive(req, Op::Readdir);
  DirHandle& d = *reinterpret_cast<DirHandle*>(fi->fh);
  if (offset != d.offset) {
    ::seekdir(d.dir, offset);
    d.entry = nullptr;
    d.offset = offset;
  }
  std::vector<char> buf(size);
  std::size_t used = 0;
  while (true) {
    if (d.entry == nullptr) {
      errno = 0;
      d.entry = ::readdir(d.dir);
      if (d.entry == nullptr) {
        if (errno != 0 && used == 0) return ReplyErrno(req, errno);
        break;
      }
    }
    struct stat st {};
    st.st_ino = d.entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(d.entry->d_type));
    const off_t next = d.entry->d_off;
    const std::size_t n =
        fuse_add_direntry(req, buf.data() + used, size - used, d.entry->d_name, &st, next);
    if (n > size - used) break;
    used += n;
    d.entry = nullptr;
    d.offset = next;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Arrive(req, Op::Releasedir);
  DirHandle* d = reinterpret_cast<DirHandle*>(fi->fh);
  ::closedir(d->dir);
  delete d;
  ReplyErrno(req, 0);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  Arrive(req, Op::Fsyncdir);
  const int fd = ::dirfd(reinterpret_cast<DirHandle*>(fi->fh)->dir);
  ReplyErrno(req, (datasync != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

void OpStatfs(fuse_req_t req, fuse_ino_t ino) {
  Arrive(req, Op::Statfs);
  struct statvfs st {};
  if (::fstatvfs(InodeOf(req, ino).fd, &st) != 0) return ReplyErrno(req, errno);
  fuse_reply_statfs(req, &st);
}

void OpAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  Arrive(req, Op::Access);
  const int r = ::faccessat(AT_FDCWD, ProcPath(InodeOf(req, ino).fd).c_str(), mask, 0);
  ReplyErrno(req, r == 0 ? 0 : errno);
}

// A blocking lock request that the kernel asks to interrupt: the worker
// thread that waits in it gets InterruptSignal until it has stopped waiting.
struct BlockingLock {
  pthread_t worker{};
  std::atomic<bool> waiting{true};
};

void OnInterrupt(fuse_req_t, void* data) {
  auto* lock = static_cast<BlockingLock*>(data);
  // The signal may come just before the worker enters its wait: sent again
  // until the worker is out of it.
  for (int i = 0; i < 1000 && lock->waiting.load(); ++i) {
    pthread_kill(lock->worker, InterruptSignal);
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

void OpGetlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
  Arrive(req, Op::Getlk);
  lock->l_pid = 0;
  if (::fcntl(static_cast<int>(fi->fh), F_OFD_GETLK, lock) != 0) return ReplyErrno(req, errno);
  fuse_reply_lock(req, lock);
}

void OpSetlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock, int sleep) {
  Arrive(req, Op::Setlk);
  lock->l_pid = 0;
  const int fd = static_cast<int>(fi->fh);
  if (sleep == 0) {
    ReplyErrno(req, ::fcntl(fd, F_OFD_SETLK, lock) == 0 ? 0 : errno);
    return;
  }
  BlockingLock blocking;
  blocking.worker = pthread_self();
  fuse_req_interrupt_func(req, OnInterrupt, &blocking);
  int error = 0;
  while (true) {
    if (fuse_req_interrupted(req) != 0) {
      error = EINTR;
      break;
    }
    if (::fcntl(fd, F_OFD_SETLKW, lock) == 0) break;
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  blocking.waiting.store(false);
  fuse_req_interrupt_func(req, nullptr, nullptr);
  ReplyErrno(req, error);
}

void OpFlock(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, int op) {
  Arrive(req, Op::Flock);
  ReplyErrno(req, ::flock(static_cast<int>(fi->fh), op) == 0 ? 0 : errno);
}

void OpIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
             unsigned flags, const void*, std::size_t, std::size_t outSize) {
  Arrive(req, Op::Ioctl);
  // The attribute flags (immutable, append-only) are the one request passed on.
  if ((flags & FUSE_IOCTL_COMPAT) != 0 || cmd != static_cast<unsigned int>(FS_IOC_GETFLAGS))
    return ReplyErrno(req, ENOTTY);
  unsigned long attributes = 0;
  int value = 0;
  if (::ioctl(static_cast<int>(fi->fh), FS_IOC_GETFLAGS, &value) != 0)
    return ReplyErrno(req, errno);
  attributes = static_cast<unsigned int>(value);
  fuse_reply_ioctl(req, 0, &attributes, std::min(outSize, sizeof attributes));
}

void OpFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                 fuse_file_info* fi) {
  Arrive(req, Op::Fallocate);
  ReplyErrno(req, ::fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : errno);
}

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

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetattr;
  ops.setattr = OpSetattr;
  ops.readlink = OpReadlink;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.read = OpRead;
  ops.write_buf = OpWriteBuf;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.statfs = OpStatfs;
  ops.access = OpAccess;
  ops.getlk = OpGetlk;
  ops.setlk = OpSetlk;
  ops.flock = OpFlock;
  ops.ioctl = OpIoctl;
  ops.fallocate = OpFallocate;
  return ops;
}

int Usage() {
  std::fprintf(stderr,
               "usage: gt-slowfs [--delay-ms=N] [--cache-s=S] [--counts=FILE] [-f] DIRECTORY "
               "MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SlowFs fs;
  bool foreground = false;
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

  std::vector<std::string> fuseWords = {argv[0], "-o", "fsname=gt-slowfs,subtype=slowfs"};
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
