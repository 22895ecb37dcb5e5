// The operations of gt-slowfs: each one counted, delayed, then passed
// through to the directory's file (slowfs.h).
#include "tests/slowfs/slowfs.h"

namespace slowfs {

namespace {

// The session's user data is the one SlowFs that all requests share. The cast is unchecked, so the
// session must have been created with a SlowFs pointer.
SlowFs& Fs(fuse_req_t req) {
  return *static_cast<SlowFs*>(fuse_req_userdata(req));
}

// One operation: counted, then answered after the delay.
void Arrive(fuse_req_t req, Op op) {
  // The sleep holds the thread that serves the request, so a handler calls this before it takes
  // inodesMutex or touches the file. Forgets bypass it.
  SlowFs& fs = Fs(req);
  fs.counts[static_cast<std::size_t>(op)].fetch_add(1);
  if (fs.options.delayMs == 0) return;
  // Split into whole seconds and the rest in nanoseconds, since tv_nsec must stay below one
  // second: 1500 ms becomes 1 s and 500,000,000 ns.
  timespec delay{static_cast<time_t>(fs.options.delayMs / 1000),
                 static_cast<long>(fs.options.delayMs % 1000) * 1'000'000L};
  // nanosleep writes the time still left back into delay, so a signal does not shorten or restart
  // the wait.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// The number the kernel holds for an inode is the address of its Inode, as LookUp handed it out.
// The root has the fixed number FUSE_ROOT_ID and lives in SlowFs itself, so it must be told apart
// before the cast. The reference stays good while the kernel still holds lookups on the inode.
Inode& InodeOf(fuse_req_t req, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return Fs(req).root;
  return *reinterpret_cast<Inode*>(ino);
}

// The path by which a descriptor of the inode can be opened again.
std::string ProcPath(int fd) {
  // Inode descriptors are opened with O_PATH, which calls such as fchmod, ftruncate and read
  // refuse. Going through this link reaches the same file with a normal path call, even after it
  // was renamed.
  return "/proc/self/fd/" + std::to_string(fd);
}

// Takes a positive errno, and 0 reports plain success. It ends the request, so a handler must
// return after it and send no second reply.
void ReplyErrno(fuse_req_t req, int error) {
  fuse_reply_err(req, error);
}

// Looks NAME up in PARENT and fills E; 0 or an errno.
int LookUp(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  // On success the kernel owns one more lookup of the inode, which it gives back through Forget. A
  // caller must therefore pass the entry on in its reply.
  SlowFs& fs = Fs(req);
  *e = fuse_entry_param{};
  e->attr_timeout = fs.options.cacheS;
  e->entry_timeout = fs.options.cacheS;
  // O_PATH needs no read permission and does not block on a FIFO, and with O_NOFOLLOW a symbolic
  // link is opened itself instead of its target.
  const int fd = ::openat(InodeOf(req, parent).fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // The empty path asks about the descriptor just opened, so the attributes belong to that file
  // even if the name is changed meanwhile.
  if (::fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error;
  }
  // Held over search, insert and count together. Otherwise a Forget on another thread could erase
  // the Inode between finding it and raising its count.
  std::lock_guard lock(fs.inodesMutex);
  // Device and inode number identify the file whatever its name: two hard links to one file give
  // one Inode with lookups 2. The descriptor kept open stops the number from being reused for
  // another file while the entry exists.
  auto key = std::make_pair(e->attr.st_dev, e->attr.st_ino);
  auto found = fs.inodes.find(key);
  Inode* inode = nullptr;
  if (found != fs.inodes.end()) {
    // The file is known already, so its first descriptor stays in use and the new one is closed.
    inode = found->second.get();
    ::close(fd);
  } else {
    // The map holds a pointer, so the Inode keeps its address when other entries come and go. That
    // address is the kernel's number for it.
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

// Gives back n lookups, and at zero closes the descriptor and destroys the Inode. With lookups at
// 3, a forget of 2 leaves 1, and a further forget of 1 frees it. The root is not in the map and is
// left alone.
void Forget(SlowFs& fs, fuse_ino_t ino, std::uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard lock(fs.inodesMutex);
  Inode* inode = reinterpret_cast<Inode*>(ino);
  // The count is unsigned, so the subtraction is capped at what is there; a larger n gives 0
  // instead of wrapping round.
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
  // Adds the number of inodes forgotten, not 1 for the batch, so the count matches the same
  // forgets sent singly.
  fs.counts[static_cast<std::size_t>(Op::Forget)].fetch_add(count);
  for (std::size_t i = 0; i < count; ++i) Forget(fs, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Arrive(req, Op::Getattr);
  struct stat st {};
  // With an open handle the attributes come from its own descriptor, otherwise from the inode's
  // O_PATH descriptor, without following a link.
  const int r = fi != nullptr
                    ? ::fstat(static_cast<int>(fi->fh), &st)
                    : ::fstatat(InodeOf(req, ino).fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (r != 0) return ReplyErrno(req, errno);
  fuse_reply_attr(req, &st, Fs(req).options.cacheS);
}

// Applies just the attributes whose bits are set in valid, in the order mode, owner, size, times,
// and stops at the first error. The reply carries attributes read afresh afterwards, since a
// change can alter others, such as the change time.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  Arrive(req, Op::Setattr);
  Inode& inode = InodeOf(req, ino);
  const std::string path = ProcPath(inode.fd);
  // An open handle is preferred, as its access rights were settled at open; -1 selects the path
  // calls below.
  const int fh = fi != nullptr ? static_cast<int>(fi->fh) : -1;
  if ((valid & FUSE_SET_ATTR_MODE) != 0 &&
      (fh >= 0 ? ::fchmod(fh, attr->st_mode) : ::chmod(path.c_str(), attr->st_mode)) != 0)
    return ReplyErrno(req, errno);
  if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    // An id of -1 tells fchownat to leave that one unchanged, so a change of group alone keeps the
    // user.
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
    // Both times start as omitted, so setting one of them leaves the other as it was.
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
  // readlinkat writes no terminating zero. The extra byte leaves room for one even when the target
  // fills all PATH_MAX bytes.
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(InodeOf(req, ino).fd, "", target.data(), PATH_MAX);
  if (n < 0) return ReplyErrno(req, errno);
  target[static_cast<std::size_t>(n)] = '\0';
  fuse_reply_readlink(req, target.data());
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Arrive(req, Op::Mknod);
  if (::mknodat(InodeOf(req, parent).fd, name, mode, rdev) != 0) return ReplyErrno(req, errno);
  // The kernel expects an entry for what was created, so the new name is looked up, which also
  // counts its first lookup.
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
  // The inode table needs no update: it is keyed by device and inode number and holds descriptors,
  // not paths.
  const int r =
      ::renameat2(InodeOf(req, parent).fd, name, InodeOf(req, newparent).fd, newname, flags);
  ReplyErrno(req, r == 0 ? 0 : errno);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Arrive(req, Op::Link);
  // The empty path links the file behind the descriptor itself, which Linux allows only with
  // sufficient privilege.
  if (::linkat(InodeOf(req, ino).fd, "", InodeOf(req, newparent).fd, newname, AT_EMPTY_PATH) != 0)
    return ReplyErrno(req, errno);
  fuse_entry_param e;
  const int error = LookUp(req, newparent, newname, &e);
  if (error != 0) return ReplyErrno(req, error);
  fuse_reply_entry(req, &e);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Arrive(req, Op::Open);
  // The path is itself a link under /proc, so O_NOFOLLOW would make the open fail with ELOOP. The
  // new descriptor has its own open file description, which keeps the locks of separate opens
  // apart.
  const int fd =
      ::open(ProcPath(InodeOf(req, ino).fd).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return ReplyErrno(req, errno);
  fi->fh = static_cast<std::uint64_t>(fd);
  fuse_reply_open(req, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  Arrive(req, Op::Create);
  // O_CREAT is forced on, since openat uses mode only when it creates.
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
  // The buffer names the descriptor and position instead of holding data, so libfuse fetches the
  // bytes while replying. FUSE_BUF_FD_SEEK makes it use pos and not the descriptor's shared file
  // position.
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
  // Returns the bytes copied or a negative errno, hence the sign change below. A short count is
  // passed on as it is.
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

// State of one open directory, kept in fi->fh from OpOpendir to OpReleasedir.
struct DirHandle {
  DIR* dir = nullptr;
  // Position after the last entry handed over, as the kernel will ask for it next.
  off_t offset = 0;
  // Entry read but not yet handed over because the reply was full. It points into dir's buffer, so
  // it is valid only until the next readdir or closedir on dir.
  dirent* entry = nullptr;
};

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Arrive(req, Op::Opendir);
  // The inode's O_PATH descriptor cannot list entries, so the directory is opened again through
  // it.
  const int fd = ::openat(InodeOf(req, ino).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ReplyErrno(req, errno);
  auto handle = std::make_unique<DirHandle>();
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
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
  // A kernel that reads on asks for the stored offset and needs no seek. Any other offset moves
  // the stream and drops the kept entry, which belongs to the old position.
  if (offset != d.offset) {
    ::seekdir(d.dir, offset);
    d.entry = nullptr;
    d.offset = offset;
  }
  std::vector<char> buf(size);
  std::size_t used = 0;
  while (true) {
    if (d.entry == nullptr) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      d.entry = ::readdir(d.dir);
      if (d.entry == nullptr) {
        // With entries already in the buffer these are sent first, as one reply cannot carry both
        // data and an error. An empty reply means the end of the directory.
        if (errno != 0 && used == 0) return ReplyErrno(req, errno);
        break;
      }
    }
    struct stat st {};
    st.st_ino = d.entry->d_ino;
    // Only the file type is known here; DTTOIF moves it to the type bits of a mode, which is all
    // that a directory entry uses.
    st.st_mode = static_cast<mode_t>(DTTOIF(d.entry->d_type));
    const off_t next = d.entry->d_off;
    const std::size_t n =
        fuse_add_direntry(req, buf.data() + used, size - used, d.entry->d_name, &st, next);
    // The call returns the space needed and writes nothing if that exceeds what is left. An entry
    // needing 32 bytes with 24 left stays in d.entry, and the next call starts with it.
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
  // The thread inside OpSetlk, as the target of the signal.
  pthread_t worker{};
  // Atomic, because the worker clears it while OnInterrupt polls it from another thread.
  std::atomic<bool> waiting{true};
};

void OnInterrupt(fuse_req_t, void* data) {
  auto* lock = static_cast<BlockingLock*>(data);
  // The signal may come just before the worker enters its wait: sent again
  // until the worker is out of it.
  for (int i = 0; i < 1000 && lock->waiting.load(); ++i) {
    // Sent about once a millisecond for at most 1000 rounds, so an interrupt gives up after
    // roughly a second.
    pthread_kill(lock->worker, InterruptSignal);
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

void OpGetlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
  Arrive(req, Op::Getlk);
  // Open file description locks require l_pid to be 0, or fcntl fails with EINVAL. They belong to
  // the open and not to the process, so two opens conflict even though this one process serves
  // both.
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
  // Lives on this stack frame, so the callback must be unregistered before the function returns.
  BlockingLock blocking;
  blocking.worker = pthread_self();
  fuse_req_interrupt_func(req, OnInterrupt, &blocking);
  int error = 0;
  while (true) {
    // Checked before each wait. A signal ends fcntl with EINTR and leads back here, where a real
    // interrupt ends the request and any other signal just resumes the wait.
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
  // Cleared before unregistering, so that a callback still running leaves its loop soon and stops
  // signalling this thread.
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
  // The request is declared with a long, but the kernel's file systems write an int, so it is read
  // into one and then widened with zero upper bits.
  int value = 0;
  if (::ioctl(static_cast<int>(fi->fh), FS_IOC_GETFLAGS, &value) != 0)
    return ReplyErrno(req, errno);
  attributes = static_cast<unsigned int>(value);
  // Sends no more than the caller has room for.
  fuse_reply_ioctl(req, 0, &attributes, std::min(outSize, sizeof attributes));
}

void OpFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                 fuse_file_info* fi) {
  Arrive(req, Op::Fallocate);
  ReplyErrno(req, ::fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : errno);
}

}  // namespace

// A handler takes effect only once it is entered here. Operations left null are answered by
// libfuse itself, for most of them with ENOSYS.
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

}  // namespace slowfs
