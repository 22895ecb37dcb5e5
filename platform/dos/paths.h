// Host paths as the rest of the module needs them. Private to the module;
// HostPath and WayDetail (dos.h) map DOS paths.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dos {

bool IsDirectory(const std::string& path);
// The directory part of a host path ("." for a bare name, "/" at the root).
std::string ParentOf(const std::string& path);
// True when the host path names the file that st describes.
bool NamesFile(const std::string& hostPath, const struct stat& st);

}  // namespace dos
