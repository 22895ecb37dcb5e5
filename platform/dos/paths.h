// Host paths as the rest of the module needs them. Private to the module;
// HostPath and WayDetail (dos.h) map DOS paths.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dos {

bool IsDirectory(const std::string& path);
// The directory part of a host path ("." for a bare name, "/" at the root).
std::string ParentOf(const std::string& path);
// True when the host path names the file that st describes; false when it
// names another file or nothing (no such file, or no such directory on the
// way). Any other failure of the look (an I/O error, a stale handle) is thrown
// with its code: it says nothing about the name.
bool NamesFile(const std::string& hostPath, const struct stat& st);

}  // namespace dos
