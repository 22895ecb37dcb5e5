// The failures of the DOS layer (see errors.h).
#include "platform/dos/errors.h"

#include <cerrno>
#include <cstring>

namespace dos {

namespace code = process::code;

// The mapping loses detail: EROFS and EACCES both become PathFileAccessError, so anything that
// needs the exact cause must keep the errno itself.
int CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return code::FileNotFound;
    case ENOTDIR:
    case ELOOP:
      return code::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return code::PathFileAccessError;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return code::DiskFull;
    case EMFILE:
    case ENFILE:
      return code::TooManyFiles;
    case ENAMETOOLONG:
      return code::BadFileName;
    // EAGAIN means a temporary conflict, such as a lock held elsewhere, so it stays apart from the
    // EACCES group.
    case EAGAIN:
      return code::PermissionDenied;
    default:
      return code::DeviceIoError;
  }
}

[[noreturn]] void Fail(int err) {
  throw Failure(CodeOfErrno(err));
}

[[noreturn]] void FailClosing(int err) {
  // Skips CodeOfErrno, so EACCES ends as DeviceIoError here, not PathFileAccessError. These three
  // errnos match its DiskFull case.
  const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG;
  throw Failure(full ? code::DiskFull : code::DeviceIoError);
}

std::string ErrnoText(int err) {
  // The returned string is a copy, since strerror may reuse its buffer on the next call.
  return std::strerror(err);
}

std::string RefusalDetail(std::string_view dosPath, const std::string& hostPath, int err,
                          std::string_view use) {
  std::string reason;
  switch (err) {
    case EROFS:
      reason = "read-only file system (mount it read-write)";
      break;
    case EPERM:
      reason = "immutable or append-only (lsattr " + hostPath + "; chattr -i -a " + hostPath + ")";
      break;
    case EACCES:
      reason = "permission denied (give this user access)";
      break;
    default:
      // EBUSY and EISDIR land here too, although CodeOfErrno groups them with EACCES.
      return {};
  }
  return std::string(dosPath) + ": " + hostPath + " cannot be " + std::string(use) + ": " + reason;
}

bool IsRefusedWrite(int err) {
  // Narrower than the PathFileAccessError group: EISDIR and EBUSY give false.
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

}  // namespace dos
