// The share/lock tokens on the host (see the chart in tokens.h).
#include "platform/dos/tokens.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <iterator>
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

// Runs of neighbouring tokens: the tokens in ascending order, each wanted
// or not, as ranges of the wanted ones that lie side by side, so that one
// lock call stands for each range (a lock on a range is a lock on each of
// its bytes, for every test of another handle).
struct TokenRange {
  std::uint64_t offset;
  std::uint64_t length;
};
template <std::size_t N>
std::size_t RangesOf(const std::pair<bool, std::uint64_t> (&tokens)[N], TokenRange (&ranges)[N]) {
  std::size_t count = 0;
  for (const auto& [wanted, offset] : tokens) {
    if (!wanted) continue;
    if (count > 0 && ranges[count - 1].offset + ranges[count - 1].length == offset)
      ++ranges[count - 1].length;
    else
      ranges[count++] = {offset, 1};
  }
  return count;
}

}  // namespace

std::optional<Conflict> ConflictWithOthers(int fd, const ShareRequest& r,
                                           const std::string& hostPath) {
  static_assert(TokenHasRead + 1 == TokenHasWrite && TokenHasWrite + 1 == TokenDenyRead &&
                TokenDenyRead + 1 == TokenDenyWrite);
  const std::pair<bool, std::uint64_t> tested[] = {{r.denyRead, TokenHasRead},
                                                   {r.denyWrite, TokenHasWrite},
                                                   {r.wantRead, TokenDenyRead},
                                                   {r.wantWrite, TokenDenyWrite}};
  TokenRange ranges[std::size(tested)];
  const std::size_t count = RangesOf(tested, ranges);
  // One test from the first range to the end of the last stands for all of
  // them when no other handle holds a lock there: the tokens between the
  // ranges are ones this request does not test, so only a lock found in
  // that span needs the ranges tested one by one (a lock between them is no
  // conflict). A test places no lock: every other handle meets the same
  // bytes as before.
  if (count > 1) {
    const std::uint64_t end = ranges[count - 1].offset + ranges[count - 1].length;
    if (!HolderOf(fd, hostPath, ranges[0].offset, end - ranges[0].offset)) return std::nullopt;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (std::optional<Conflict> held = HolderOf(fd, hostPath, ranges[i].offset, ranges[i].length))
      return held;
  }
  return std::nullopt;
}

namespace {

// The request's tokens as runs of neighbouring ones; the first begins at
// OPEN, which every handle holds.
std::size_t TokenRangesOf(const ShareRequest& r, TokenRange (&ranges)[5]) {
  static_assert(TokenOpen + 1 == TokenHasRead);
  const std::pair<bool, std::uint64_t> tokens[] = {{true, TokenOpen},
                                                   {r.wantRead, TokenHasRead},
                                                   {r.wantWrite, TokenHasWrite},
                                                   {r.denyRead, TokenDenyRead},
                                                   {r.denyWrite, TokenDenyWrite}};
  return RangesOf(tokens, ranges);
}

// Takes the request's tokens from the run first on; false when one is held
// exclusively by another handle, which conflict then names while it holds it.
bool TakeTokens(int fd, const TokenRange (&ranges)[5], std::size_t first, std::size_t count,
                const std::string& hostPath, std::optional<Conflict>& conflict) {
  for (std::size_t i = first; i < count; ++i) {
    if (!SetLock(fd, F_RDLCK, ranges[i].offset, ranges[i].length)) {
      conflict = HolderOf(fd, hostPath, ranges[i].offset, ranges[i].length);
      return false;
    }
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

void DropLock(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  struct flock fl = Range(F_UNLCK, offset, length);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
  }
}

void WaitLock(int fd, int type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl = Range(type, offset, length);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) Fail(errno);
  }
}

std::optional<Conflict> HolderOf(int fd, const std::string& hostPath, std::uint64_t offset,
                                 std::uint64_t length) {
  struct flock fl = Range(F_WRLCK, offset, length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) Fail(errno);
  if (fl.l_type == F_UNLCK) return std::nullopt;
  // The holder's lock may begin before the range: its first byte inside it.
  const std::uint64_t start = fl.l_start > 0 ? static_cast<std::uint64_t>(fl.l_start) : 0;
  return Conflict{hostPath, std::max(start, offset), fl.l_type == F_RDLCK};
}

void FailConflict(const std::optional<Conflict>& conflict) {
  if (conflict) throw ConflictFailure(*conflict);
  throw Failure(process::code::PermissionDenied);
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
    case Share::Private:  // registers nothing (File::Open): as DenyAll if it did
      r.denyRead = r.denyWrite = true;
      break;
  }
  return r;
}

Registration Register(int fd, int dirFd, bool hostReadOnly, const ShareRequest& r,
                      const std::string& hostPath, const struct stat& opened,
                      const std::function<bool()>& settled, std::optional<Conflict>& conflict) {
  TokenRange ranges[5];
  const std::size_t count = TokenRangesOf(r, ranges);
  // A read-only descriptor shares the gate, and its first tokens lie right
  // after it: one shared lock takes both, as at one moment (a shared lock on
  // a range is one on each of its bytes); the gate is let go on its own
  // below, which leaves the tokens.
  static_assert(TokenGate + 1 == TokenOpen);
  if (hostReadOnly)
    WaitLock(fd, F_RDLCK, TokenGate, 1 + ranges[0].length);
  else
    WaitLock(fd, F_WRLCK, TokenGate);
  Registration result = Registration::Done;
  // A file deleted meanwhile is named by nothing.
  bool named = false;
  try {
    named = settled ? settled() : NamesFileAt(dirFd, hostPath, opened);
  } catch (...) {
    DropLock(fd, TokenGate, 1);
    throw;
  }
  if (!named) {
    // Deleted or renamed by its holder between our open and the gate.
    result = Registration::Deleted;
  } else if (hostReadOnly) {
    if (!TakeTokens(fd, ranges, 1, count, hostPath, conflict) ||
        (conflict = ConflictWithOthers(fd, r, hostPath)).has_value())
      result = Registration::Conflict;
  } else {
    if ((conflict = ConflictWithOthers(fd, r, hostPath)).has_value() ||
        !TakeTokens(fd, ranges, 0, count, hostPath, conflict))
      result = Registration::Conflict;
  }
  // An unlock never waits; one that fails leaves the gate to the close of
  // the descriptor, which the caller's failure brings about.
  DropLock(fd, TokenGate, 1);
  return result;
}

}  // namespace dos
