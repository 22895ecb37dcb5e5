// The share/lock tokens: how share modes, record locks and the holder's name
// changes are kept on the host. Private to the module; dos.h gives the rules
// that callers see.
//
// Every DOS handle is one open file description (OFD) on the host, and all of
// its sharing state is kept as OFD byte-range locks on that description, so
// that other processes, and other machines on a mount that passes locks on,
// see it. The life of one handle:
//
//   open(2) ........ O_RDWR whenever the host allows it (an exclusive lock
//        |           needs a writable descriptor), else O_RDONLY; a read
//        |           access only
//        v
//   DESCRIPTOR ----- not a regular file (fstat(2), the one look at it):
//        |           75
//        |  take GATE: exclusive, or shared on a read-only descriptor,
//        |             together with OPEN and the tokens beside it (one
//        |             shared lock on the range)
//        v
//   GATED ---------- its path no longer names the file (deleted or renamed
//        |           meanwhile): close, open again; for a write, the name
//        |           is looked at once no rename is under way in its
//        |           directory, and the file must still have the count of
//        |           names that was judged
//        |  writable:  test the others' tokens, then take our own
//        |  read-only: take our own, then test the others' (of two such
//        |             openers at least one sees the other)
//        |  conflict: close(2), which drops what was taken: 70
//        |  drop GATE
//        v
//   REGISTERED ----- holds OPEN and, as access and share mode say, HAS_R,
//        |           HAS_W, DENY_R, DENY_W: shared locks of one byte each
//        |  Lock(o, l):   exclusive lock on [o, o + l) -> a record range held
//        |  Unlock(o, l): exactly a range held, nothing else
//        |  read, write:  the range is tested against the other handles'
//        |                locks first (F_OFD_GETLK); held: 70
//        v
//   close(2) ....... drops the tokens and the record ranges at once
//
//   Delete: a descriptor of its own, GATE, OPEN held by another handle: 70;
//   else unlink under GATE, so no open registers in between. The holder's
//   own Delete, RenameTo and ReplaceWith do the same on its descriptor. An
//   opener that got its descriptor before such a change finds, under GATE,
//   that its path no longer names the file it opened, and opens again.
//
//   Append: the exclusive APPEND token for the moment of one write at the
//   true end, so two appenders never take the same end.
//
//   Share::Private: none of this. The file is the program's own and only
//   the holder of another file ever opens it (dos.h), so there is no other
//   handle to register against, to test for, or to wait for.
//
// The tokens and the gate are single bytes from 2^32 up; DOS offsets and lock
// ranges end below 2^32, so a record lock never touches them. Shared locks on
// a token let any number of handles hold it, and a test for an exclusive lock
// on it answers whether any other handle does (a handle's own locks never
// stand in its way). Testing and then taking is two calls; the gate makes the
// pair one step for every other opener.
//
// Why OFD locks. Classic POSIX record locks belong to the process: two handles
// of one process would never conflict (every handle must count as another
// node), and closing any descriptor of the file, even one opened only to see
// whether the file exists, would drop every lock the process holds on it, so
// a record lock could vanish under a write. OFD locks belong to the open file
// description: they conflict between two descriptions of one process and go
// only when the description is closed. They are the same locks as POSIX
// record locks to the kernel and to the NFS and SMB clients, which pass them
// to the server. flock() is never used: it has no byte ranges, and NFS emulates
// it with whole-file record locks, which would collide with ours.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/dos/dos.h"

namespace dos {

constexpr std::uint64_t ReservedBase = std::uint64_t{1} << 32;
constexpr std::uint64_t TokenGate = ReservedBase + 0;
constexpr std::uint64_t TokenOpen = ReservedBase + 1;
constexpr std::uint64_t TokenHasRead = ReservedBase + 2;
constexpr std::uint64_t TokenHasWrite = ReservedBase + 3;
constexpr std::uint64_t TokenDenyRead = ReservedBase + 4;
constexpr std::uint64_t TokenDenyWrite = ReservedBase + 5;
constexpr std::uint64_t TokenAppend = ReservedBase + 6;

// Takes (or, with F_UNLCK, drops) a lock without waiting; false when another
// handle holds a conflicting one.
bool SetLock(int fd, int type, std::uint64_t offset, std::uint64_t length);
// Lets go of a lock this descriptor holds, without a failure: an unlock that
// the host refuses (a network file system that lost its server) leaves the
// lock to the close of the descriptor, which always drops it.
void DropLock(int fd, std::uint64_t offset, std::uint64_t length) noexcept;
// Takes a lock on the length bytes at offset, waiting for it.
void WaitLock(int fd, int type, std::uint64_t offset, std::uint64_t length = 1);
// The first lock of another handle touching the range, as the byte of the
// range that it covers and whether it is shared; none when no other handle
// holds one there.
std::optional<Conflict> HolderOf(int fd, const std::string& hostPath, std::uint64_t offset,
                                 std::uint64_t length);
// Failure 70 with the conflict it was met on (a plain failure 70 when the
// holder has let go meanwhile: the retry then finds the range free).
[[noreturn]] void FailConflict(const std::optional<Conflict>& conflict);

// The tokens that an open takes and tests, from its access and share mode.
struct ShareRequest {
  bool wantRead, wantWrite, denyRead, denyWrite;
};
ShareRequest RequestOf(Access access, Share share);

// The first token of another handle that the request conflicts with; none
// when it could register now. One test, taking nothing: an existence test
// that holds nothing past it needs no gate and no tokens of its own.
std::optional<Conflict> ConflictWithOthers(int fd, const ShareRequest& r,
                                           const std::string& hostPath);

enum class Registration { Done, Conflict, Deleted };

// Tests the other handles' tokens and registers ours, under the gate. A
// descriptor that could only be opened read-only cannot lock the gate
// exclusively: it shares the gate (so no writable opener is half-way), takes
// its tokens first and then tests, so that of two such openers at least one
// sees the other. The caller closes fd on anything but Done, which drops
// whatever was taken.
// On Conflict, conflict names the token that another handle holds, when it
// still holds it. Deleted: the name (in dirFd, the directory it was opened
// in; by hostPath when -1) no longer names the file. opened is what fstat(2)
// said of fd after the open (the identity of a descriptor never changes). With settled (a write),
// the name is looked at once every name change under way in its directory is over, and the count of
// names must still be the one judged (SettledName, open.cpp): under the
// gate, that look is also the one that tells whether the name still names
// the file.
Registration Register(int fd, int dirFd, bool hostReadOnly, const ShareRequest& r,
                      const std::string& hostPath, const struct stat& opened,
                      const std::function<bool()>& settled, std::optional<Conflict>& conflict);

}  // namespace dos
