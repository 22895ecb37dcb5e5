// A small file made whole in a directory that outside hands may write: the
// door's status and the screen image. The directory is named by a descriptor
// opened once, so a directory swapped for a link after that open is never
// followed; the file is written under a new name of its own and renamed over
// the old one, so a reader never sees half of it and a link planted at the
// name is replaced, never written through.
#pragma once

#include <string>
#include <string_view>

namespace wholefile {

// Replaces the entry name of the directory open as dirFd by a regular file
// holding bytes (mode 0644 less the umask): written to a new file in the same
// directory (created with O_CREAT | O_EXCL | O_NOFOLLOW under a name made of
// the process id, a counter and the clock), then renamed over name. Throws
// std::system_error naming the step when one fails; the new file is removed.
void ReplaceFileAt(int dirFd, std::string_view name, std::string_view bytes);

// The directory part of a path ("." when it has none) opened as a directory
// (O_DIRECTORY | O_CLOEXEC), and the last component. Throws std::system_error.
struct DirAndName {
  int dirFd = -1;  // the caller's to close
  std::string name;
};
DirAndName OpenDirOf(const std::string& path);

}  // namespace wholefile
