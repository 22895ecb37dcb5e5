// The hard-link rule of a write: a file of several names is written only
// when every name lies inside the trees (trees.h: HardLinkRefusal).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/dos/trees.h"

namespace dos {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The names of the file st under dir and its sub-directories on the same
// file system, links not followed, into found; stops once found holds
// wanted names.
void FindNames(const std::string& dir, const struct stat& st, std::size_t wanted,
               std::set<std::string>& found) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* entry = ::readdir(d)) {
    if (found.size() >= wanted) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = Join(dir, std::string(name));
    struct stat entrySt {};
    if (::lstat(path.c_str(), &entrySt) != 0) continue;
    if (S_ISDIR(entrySt.st_mode) && entrySt.st_dev == st.st_dev)
      subdirs.push_back(path);
    else if (entrySt.st_dev == st.st_dev && entrySt.st_ino == st.st_ino)
      found.insert(path);
  }
  ::closedir(d);
  for (const std::string& sub : subdirs)
    if (found.size() < wanted) FindNames(sub, st, wanted, found);
}

}  // namespace

std::string HardLinkRefusal(std::string_view dosPath, const std::string& hostPath,
                            const std::string& target, int fd, const struct stat& st,
                            const Environment& env, const Trees& extra, std::string_view use) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return {};
  std::set<std::string> names;
  for (const std::string& root : RealTreeRoots(env, extra)) FindNames(root, st, st.st_nlink, names);
  // The names are looked for one after another while others may come and
  // go: they count only when the file still has as many names once the
  // search is over and each name found still names it, so that no name
  // made during the search stands for one outside.
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && after.st_nlink == st.st_nlink;
  const bool still = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    struct stat now {};
    return ::lstat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  });
  if (same && still && names.size() >= st.st_nlink) return {};
  return std::string(dosPath) + ": " + hostPath +
         (target != hostPath ? " (" + target + ")" : std::string()) + " has " +
         std::to_string(st.st_nlink) + " hard links, " +
         std::to_string(st.st_nlink - names.size()) +
         " of them outside the directories this run may use, and is not " + std::string(use) +
         " through them "
         "(give it a copy of its own: cp -p " +
         target + " " + target + ".own && mv " + target + ".own " + target + ")";
}

}  // namespace dos
