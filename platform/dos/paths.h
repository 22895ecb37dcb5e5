// Host paths as the rest of the module needs them, and the failure of a
// refused open at a path (which names a directory missing on the way; it
// stands here so that errors.h stays below the lookup). Private to the module;
// HostPath and WayDetail (dos.h) map DOS paths.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"

namespace dos {

// A DOS path mapped onto the host (HostPath), with what the lookup learnt of
// the host path on the way: lstat(2) of it found an entry (entry holds what
// it said), or said "no such file" and no other spelling is there (Missing);
// Unknown when the lookup did not look at that path itself. What was seen
// is a hint for the look that follows at once, never an answer: the host
// may change the name at any moment, and every open still tests what it got.
// AsSpelt: the path as it is spelt, not looked at (Spelled): an open of it
// that finds the file there has found the exact match, which the lookup
// would find too; one that finds nothing looks the name up (Resolve) before
// it says that the file is missing or creates it.
enum class Look { Unknown, Found, Missing, AsSpelt };
struct Resolved {
  std::string host;
  Look look = Look::Unknown;
  struct stat entry {};
};
// The directories read while several names are looked up as at one moment
// (Name::LookAll): each directory's names, read once for all of the names.
struct Listings {
  std::vector<std::pair<std::string, std::vector<std::string>>> read;  // (directory, names)
};
// listings, when given, answers the look for another spelling from a
// directory read before for the same moment, and keeps each directory that
// it reads.
// spelledAbsent says that an open of the path as spelt has just found its
// directory there and no entry of the name in it: the look at the whole path
// as spelt is not made again.
Resolved Resolve(std::string_view dosPath, const Environment& env, Listings* listings = nullptr,
                 bool spelledAbsent = false);
// The DOS path mapped onto the host as it is spelt, nothing looked at
// (Look::AsSpelt); fails as Resolve fails for a path that cannot be mapped.
Resolved Spelled(std::string_view dosPath, const Environment& env);

bool IsDirectory(const std::string& path);
// The directory part of a host path ("." for a bare name, "/" at the root).
std::string ParentOf(const std::string& path);
// True when the host path names the file that st describes; false when it
// names another file or nothing (no such file, or no such directory on the
// way). Any other failure of the look (an I/O error, a stale handle) is thrown
// with its code: it says nothing about the name.
bool NamesFile(const std::string& hostPath, const struct stat& st);
// NamesFile for the name in the directory open as dirFd (the judged one the
// name was opened in; a link in the name is followed as the path's would
// be); the host path itself when dirFd is -1.
bool NamesFileAt(int dirFd, const std::string& hostPath, const struct stat& st);

// The code of a refused open, delete or name change of hostPath: a missing
// file is 53 only when the directory it should be in exists, else 76.
int CodeAt(int err, const std::string& hostPath);

// The failure of an open or a delete that the host refused. A missing file is
// 53 only when the directory it should be in exists; a directory missing on
// the way is 76 with the detail that names it.
[[noreturn]] void FailOpen(int err, const std::string& hostPath, std::string_view dosPath,
                           const Environment& env, std::string_view use);

}  // namespace dos
