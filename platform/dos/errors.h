// The failures of the DOS layer: a host errno as its DOS failure code, and the
// detail that names a cause on this machine and its fix. Private to the
// module; see dos.h for the codes each call answers.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos/dos.h"

namespace dos {

// The DOS failure code of an errno (57 for one without a DOS meaning).
int CodeOfErrno(int err);
[[noreturn]] void Fail(int err);
// A write error that the host reports only when the file is closed or synced
// (a network file system, a full disk): disk full for a full disk or quota,
// else a device error.
[[noreturn]] void FailClosing(int err);
std::string ErrnoText(int err);
// Why the host refused a file for a reason of its own (a read-only mount, an
// immutable file, permissions) and the fix; empty for any other reason. use
// says what was refused ("read", "written", "deleted").
std::string RefusalDetail(std::string_view dosPath, const std::string& hostPath, int err,
                          std::string_view use);
// True for the errors with which the host refuses a writable descriptor of a
// file that it may still let us read.
bool IsRefusedWrite(int err);

}  // namespace dos
