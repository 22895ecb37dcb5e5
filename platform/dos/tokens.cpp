// The share/lock tokens on the host (see the chart in tokens.h).
#include "platform/dos/tokens.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "platform/dos/errors.h"
#include "platform/dos/paths.h"

namespace dos {

namespace {

struct flock Range(int type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = static_cast<short>(type);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  return fl;
}

bool ConflictsWithOthers(int fd, const ShareRequest& r) {
  return (r.wantRead && HeldByOther(fd, TokenDenyRead, 1)) ||
         (r.wantWrite && HeldByOther(fd, TokenDenyWrite, 1)) ||
         (r.denyRead && HeldByOther(fd, TokenHasRead, 1)) ||
         (r.denyWrite && HeldByOther(fd, TokenHasWrite, 1));
}

bool TakeTokens(int fd, const ShareRequest& r) {
  const std::pair<bool, std::uint64_t> tokens[] = {{true, TokenOpen},
                                                   {r.wantRead, TokenHasRead},
                                                   {r.wantWrite, TokenHasWrite},
                                                   {r.denyRead, TokenDenyRead},
                                                   {r.denyWrite, TokenDenyWrite}};
  for (const auto& [wanted, offset] : tokens) {
    if (wanted && !SetLock(fd, F_RDLCK, offset, 1)) return false;
  }
  return true;
}

}  // namespace

bool SetLock(int fd, int type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl = Range(type, offset, length);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    Fail(errno);
  }
  return true;
}

void WaitLock(int fd, int type, std::uint64_t offset) {
  struct flock fl = Range(type, offset, 1);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) Fail(errno);
  }
}

bool HeldByOther(int fd, std::uint64_t offset, std::uint64_t length) {
  struct flock fl = Range(F_WRLCK, offset, length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) Fail(errno);
  return fl.l_type != F_UNLCK;
}

ShareRequest RequestOf(Access access, Share share) {
  ShareRequest r{access != Access::Write, access != Access::Read, false, false};
  switch (share) {
    case Share::Compatibility:
      r.denyWrite = true;
      r.denyRead = access != Access::Read;
      break;
    case Share::DenyNone:
      break;
    case Share::DenyWrite:
      r.denyWrite = true;
      break;
    case Share::DenyRead:
      r.denyRead = true;
      break;
    case Share::DenyAll:
      r.denyRead = r.denyWrite = true;
      break;
  }
  return r;
}

Registration Register(int fd, bool hostReadOnly, const ShareRequest& r,
                      const std::string& hostPath) {
  WaitLock(fd, hostReadOnly ? F_RDLCK : F_WRLCK, TokenGate);
  Registration result = Registration::Done;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    SetLock(fd, F_UNLCK, TokenGate, 1);
    Fail(err);
  }
  if (st.st_nlink == 0 || !NamesFile(hostPath, st)) {
    // Deleted or renamed by its holder between our open and the gate.
    result = Registration::Deleted;
  } else if (hostReadOnly) {
    if (!TakeTokens(fd, r) || ConflictsWithOthers(fd, r)) result = Registration::Conflict;
  } else {
    if (ConflictsWithOthers(fd, r) || !TakeTokens(fd, r)) result = Registration::Conflict;
  }
  [[maybe_unused]] const bool gateDropped = SetLock(fd, F_UNLCK, TokenGate, 1);
  assert(gateDropped);  // an unlock never waits: a gate still held would stall every opener
  return result;
}

}  // namespace dos
