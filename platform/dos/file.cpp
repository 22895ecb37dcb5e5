// File: reads and writes under the record-lock test, appends, record locks,
// syncs; FileTest and FileExists. The opens are in open.cpp, the name changes
// and the deletes in names.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "platform/dos/dos.h"
#include "platform/dos/errors.h"
#include "platform/dos/paths.h"
#include "platform/dos/tokens.h"
#include "platform/dos/trees.h"

namespace dos {

namespace {

namespace code = process::code;

constexpr std::size_t AppendScanBytes = 128;

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      access_(other.access_),
      hostReadOnly_(other.hostReadOnly_),
      inspecting_(other.inspecting_),
      private_(other.private_),
      identity_(other.identity_),
      lengthAtOpen_(other.lengthAtOpen_),
      ownLength_(other.ownLength_),
      appending_(other.appending_),
      appendOffset_(other.appendOffset_),
      hostPath_(std::move(other.hostPath_)),
      lockedRanges_(std::move(other.lockedRanges_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    access_ = other.access_;
    hostReadOnly_ = other.hostReadOnly_;
    inspecting_ = other.inspecting_;
    private_ = other.private_;
    identity_ = other.identity_;
    lengthAtOpen_ = other.lengthAtOpen_;
    ownLength_ = other.ownLength_;
    appending_ = other.appending_;
    appendOffset_ = other.appendOffset_;
    hostPath_ = std::move(other.hostPath_);
    lockedRanges_ = std::move(other.lockedRanges_);
  }
  return *this;
}

File::~File() {
  CloseQuietly();
}

int File::DirFd() const {
  return dir_ ? dir_->fd : -1;
}

int File::CloseQuietly() noexcept {
  // Closing the only descriptor of the open file description drops every
  // lock it holds: the share tokens and the record locks. The descriptor is
  // gone after close(2) whatever it answers (EINTR too, on Linux).
  int err = 0;
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
  fd_ = -1;
  dir_.reset();
  lockedRanges_.clear();
  return err;
}

void File::Close() {
  if (const int err = CloseQuietly(); err != 0) FailClosing(err);
}

std::uint64_t File::CutAtTextEnd(std::uint64_t* lengthBefore) {
  RequireOpen();
  const std::uint64_t length = Length();
  if (lengthBefore != nullptr) *lengthBefore = length;
  const std::uint64_t scanBytes = std::min<std::uint64_t>(AppendScanBytes, length);
  char tail[AppendScanBytes];
  const std::size_t got = ReadRaw(length - scanBytes, tail, static_cast<std::size_t>(scanBytes));
  const char* ctrlZ = std::find(tail, tail + got, CtrlZ);
  appendOffset_ = length;
  if (ctrlZ != tail + got) {
    appendOffset_ = length - scanBytes + static_cast<std::uint64_t>(ctrlZ - tail);
    Truncate(appendOffset_);
  }
  appending_ = true;
  return appendOffset_;
}

void File::RequireOpen() const {
  if (fd_ < 0) throw Failure(code::BadFileNameOrNumber);
}

std::uint64_t File::Length() const {
  RequireOpen();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// The mandatory test of DOS locks: one query for the whole range. Locks of
// this handle never block it.
void File::CheckRange(std::uint64_t offset, std::size_t size) const {
  if (inspecting_ || private_ || size == 0 || offset >= ReservedBase) return;
  const std::uint64_t length = std::min<std::uint64_t>(size, ReservedBase - offset);
  if (std::optional<Conflict> held = HolderOf(fd_, hostPath_, offset, length)) FailConflict(held);
}

std::size_t File::ReadRaw(std::uint64_t offset, void* data, std::size_t size) {
  CheckRange(offset, size);
  char* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    done += static_cast<std::size_t>(got);
    // A regular file reads short only at its end.
    if (got == 0 || done < size) break;
  }
  return done;
}

std::size_t File::ReadAt(std::uint64_t offset, void* data, std::size_t size) {
  RequireOpen();
  if (access_ == Access::Write) throw Failure(code::PathFileAccessError);
  return ReadRaw(offset, data, size);
}

void File::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  WriteKnowing(offset, data, size, std::nullopt);
}

void File::WriteKnowing(std::uint64_t offset, const void* data, std::size_t size,
                        std::optional<std::uint64_t> length) {
  RequireOpen();
  if (access_ == Access::Read) throw Failure(code::PathFileAccessError);
  assert(!hostReadOnly_);  // write access comes only with a writable descriptor
  if (size == 0) return;
  CheckRange(offset, size);
  const std::uint64_t lengthBefore = length ? *length : ownLength_ ? *ownLength_ : Length();
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote =
        ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    const int err = wrote < 0 ? errno : ENOSPC;
    if (offset + size > lengthBefore) {
      // Best effort: the failure reported is the write's, not the cut's.
      [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(lengthBefore));
    }
    Fail(err);
  }
  if (ownLength_) *ownLength_ = std::max(*ownLength_, offset + size);
}

void File::Truncate(std::uint64_t length) {
  RequireOpen();
  if (access_ == Access::Read) throw Failure(code::PathFileAccessError);
  assert(!hostReadOnly_);
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) Fail(errno);
  }
  if (ownLength_) *ownLength_ = length;
}

void File::Sync() {
  RequireOpen();
  // The data and what reading it back needs (its length, its blocks): the
  // times of a file are never needed after a stop, so fdatasync is enough.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) FailClosing(errno);
  }
}

void File::SyncDirectory() {
  RequireOpen();
  // The directory that holds the name, as the handle holds it (the run's
  // kept one); a handle without one syncs the directory by the path.
  int err = 0;
  if (dir_) {
    err = dir_->Sync();
  } else {
    const int dir = ::open(ParentOf(hostPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) Fail(errno);
    if (::fsync(dir) != 0) err = errno;
    ::close(dir);
  }
  // A file system that cannot sync a directory (EINVAL) keeps its names as
  // it keeps them.
  if (err != 0 && err != EINVAL) Fail(err);
}

std::uint64_t File::Append(const void* data, std::size_t size) {
  RequireOpen();
  if (access_ == Access::Read) throw Failure(code::PathFileAccessError);
  if (!SetLock(fd_, F_WRLCK, TokenAppend, 1))
    FailConflict(HolderOf(fd_, hostPath_, TokenAppend, 1));
  struct TokenDropper {
    int fd;
    ~TokenDropper() { DropLock(fd, TokenAppend, 1); }
  } dropper{fd_};
  // Under the append token no other appender moves the end: the length
  // just taken is the one the write starts from.
  const std::uint64_t end = Length();
  WriteKnowing(end, data, size, end);
  return end;
}

FileIdentity File::Identity() const {
  RequireOpen();
  return identity_;
}

struct stat File::IdentityStat() const {
  struct stat st {};
  st.st_dev = static_cast<dev_t>(identity_.device);
  st.st_ino = static_cast<ino_t>(identity_.inode);
  return st;
}

bool File::NamedBy(std::string_view dosPath, const Environment& env) const {
  RequireOpen();
  return NamesFile(HostPath(dosPath, env), IdentityStat());
}

Openers File::OtherOpeners() {
  RequireOpen();
  // A write lease is granted on a descriptor open for reading only as well,
  // to the file's owner (or with CAP_LEASE).
  if (inspecting_ || private_) return Openers::Unknown;
  // A write lease is granted only while no other descriptor of any process
  // on this machine has the file open; it is given back at once.
  if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    return Openers::None;
  }
  if (errno == EAGAIN || errno == EBUSY) return Openers::Some;
  return Openers::Unknown;  // a file system without leases (NFS, SMB)
}

void File::Lock(std::uint64_t offset, std::uint64_t length) {
  RequireOpen();
  if (length == 0 || offset >= ReservedBase || length > ReservedBase - offset) {
    throw Failure(code::IllegalFunctionCall);
  }
  if (hostReadOnly_) throw Failure(code::PathFileAccessError);
  for (const auto& [lockedOffset, lockedLength] : lockedRanges_) {
    if (offset < lockedOffset + lockedLength && lockedOffset < offset + length) {
      throw Failure(code::PermissionDenied);
    }
  }
  if (!SetLock(fd_, F_WRLCK, offset, length))
    FailConflict(HolderOf(fd_, hostPath_, offset, length));
  lockedRanges_.emplace_back(offset, length);
}

void File::Unlock(std::uint64_t offset, std::uint64_t length) {
  RequireOpen();
  const auto it = std::find(lockedRanges_.begin(), lockedRanges_.end(),
                            std::pair<std::uint64_t, std::uint64_t>(offset, length));
  if (it == lockedRanges_.end()) throw Failure(code::PermissionDenied);
  // An unlock below 2^32 never drops a share token.
  assert(offset < ReservedBase && length <= ReservedBase - offset);
  // This handle's ranges never overlap, so dropping this one leaves the others.
  assert(std::none_of(lockedRanges_.begin(), lockedRanges_.end(), [&](const auto& range) {
    return &range != &*it && range.first < offset + length && offset < range.first + range.second;
  }));
  SetLock(fd_, F_UNLCK, offset, length);
  lockedRanges_.erase(it);
}

Kind FileTest(std::string_view dosPath, const Environment& env, File* kept) {
  try {
    int missing = 0;
    File file = File::OpenOrMissing(dosPath, Mode::Input, Share::Compatibility, env, {}, &missing,
                                    nullptr, kept == nullptr);
    // Only "no such file" and "no such directory on the way" say that no
    // file is there.
    if (!file.IsOpen()) return Kind::Missing;
    if (kept != nullptr) *kept = std::move(file);
    return Kind::File;
  } catch (const Failure& f) {
    // So does an unmapped drive, and a name that is not a regular file (a
    // directory, a device) is no file either. Any other failure (an I/O
    // error, a stale handle, a lock the host cannot take, a conflict) says
    // nothing about it.
    if (f.code() == code::FileNotFound || f.code() == code::PathNotFound) return Kind::Missing;
    if (f.code() == code::PathFileAccessError) {
      if (const Kind kind = KindOf(dosPath, env); kind != Kind::File) return kind;
    }
    throw;
  }
}

bool FileExists(std::string_view dosPath, const Environment& env) {
  return FileTest(dosPath, env) == Kind::File;
}

}  // namespace dos
