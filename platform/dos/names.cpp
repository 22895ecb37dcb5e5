// The holder's name changes and the deletes: File::ChangeName, under the
// gate and the share test, with File::Delete, RenameTo and ReplaceWith on
// it; Delete and DeleteIfThere by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/dos/dos.h"
#include "platform/dos/errors.h"
#include "platform/dos/paths.h"
#include "platform/dos/tokens.h"
#include "platform/dos/trees.h"

namespace dos {

namespace code = process::code;

void File::ChangeName(const std::function<int()>& change, const std::function<bool()>& happened) {
  RequireOpen();
  // Only a handle that holds its file's directory changes its name there.
  if (!dir_) throw Failure(code::PathFileAccessError);
  // A private file has no other handle to wait for or to test.
  struct GateDropper {
    int fd;
    ~GateDropper() {
      if (fd >= 0) DropLock(fd, TokenGate, 1);
    }
  } dropper{private_ ? -1 : fd_};
  if (!private_) WaitLock(fd_, hostReadOnly_ ? F_RDLCK : F_WRLCK, TokenGate);
  // A file deleted meanwhile is named by nothing.
  if (!NamesFileAt(DirFd(), hostPath_, IdentityStat())) throw Failure(code::FileNotFound);
  if (!private_) {
    if (std::optional<Conflict> held = HolderOf(fd_, hostPath_, TokenOpen, 1)) FailConflict(held);
  }
  if (change() == 0) return;
  // An error does not always mean that nothing changed: a network file
  // system whose reply was lost sends the call again, and the second one
  // finds the name gone (ENOENT) although the first did its work. Still
  // under the gate, the names tell what happened; a look that fails too
  // leaves the error standing.
  const int err = errno;
  bool done = false;
  try {
    done = happened();
  } catch (const Failure&) {
  }
  if (!done) throw Failure(CodeAt(err, hostPath_));
}

void File::Delete() {
  ChangeName([&] { return ::unlinkat(DirFd(), NameOf(hostPath_).c_str(), 0); },
             [&] { return !NamesFileAt(DirFd(), hostPath_, IdentityStat()); });
}

void File::RenameTo(std::string_view dosPath, const Environment& env) {
  RenameToHost(HostPath(dosPath, env), dosPath, env);
}

void File::RenameTo(const Name& name, const Environment& env) {
  RenameToHost(name.resolved_->host, name.dosPath_, env);
}

void File::RenameToHost(std::string target, std::string_view dosPath, const Environment& env) {
  RequireOpen();
  HeldDirectory to;
  int err = 0;
  if (!HoldDirectoryOf(target, dosPath, env, {}, to, &err))
    FailOpen(err, target, dosPath, env, "written");
  ChangeName(
      [&] {
        return ::renameat(DirFd(), NameOf(hostPath_).c_str(), to.fd(), NameOf(target).c_str());
      },
      [&] {
        const struct stat st = IdentityStat();
        return NamesFileAt(to.fd(), target, st) && !NamesFileAt(DirFd(), hostPath_, st);
      });
  hostPath_ = std::move(target);
  dir_ = to.Share();
}

void File::ReplaceWith(File& newer) {
  newer.RequireOpen();
  const struct stat st = newer.IdentityStat();
  if (!NamesFileAt(newer.DirFd(), newer.hostPath_, st)) throw Failure(code::FileNotFound);
  ChangeName(
      [&] {
        return ::renameat(newer.DirFd(), NameOf(newer.hostPath_).c_str(), DirFd(),
                          NameOf(hostPath_).c_str());
      },
      [&] {
        return NamesFileAt(DirFd(), hostPath_, st) &&
               !NamesFileAt(newer.DirFd(), newer.hostPath_, st);
      });
  newer.hostPath_ = hostPath_;
  newer.dir_ = dir_;
}

namespace {

// Delete, or DeleteIfThere when ifThere: then false for a file that is not
// there (53) where Delete fails.
bool DeleteFile(std::string_view dosPath, const Environment& env, bool ifThere) {
  const std::string host = HostPath(dosPath, env);
  // The failure err of the open or the unlink, unless it says that the file
  // is not there and the caller asked for that answer (false).
  auto failUnlessGone = [&](int err) {
    if (ifThere && err == ENOENT && CodeAt(err, host) == code::FileNotFound) return false;
    FailOpen(err, host, dosPath, env, "deleted");
  };
  // A fresh descriptor of our own: every token found is another handle's,
  // opened inside the trees as every open is; the name is taken away in
  // the directory that was judged.
  bool hostReadOnly = false;
  Placed placed = OpenPlaced(host, WriteFlags, 0, true, dosPath, env, {}, "deleted");
  if (placed.fd < 0 && IsRefusedWrite(placed.err)) {
    placed = OpenPlaced(host, ReadFlags, 0, true, dosPath, env, {}, "deleted");
    hostReadOnly = true;
  }
  const int fd = placed.fd;
  if (fd < 0) return failUnlessGone(placed.err);
  const HeldDirectory nameDir = placed.TakeNameDirectory();
  struct FdCloser {  // closing fd drops the gate on every way out
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(errno);
  if (S_ISDIR(st.st_mode)) throw Failure(code::PathFileAccessError);
  // Under the gate no open can register between the test and the unlink; an
  // open that got its descriptor before the unlink sees the file is gone.
  WaitLock(fd, hostReadOnly ? F_RDLCK : F_WRLCK, TokenGate);
  if (std::optional<Conflict> held = HolderOf(fd, host, TokenOpen, 1)) FailConflict(held);
  if (::unlinkat(nameDir.fd(), NameOf(host).c_str(), 0) != 0) return failUnlessGone(errno);
  return true;
}

}  // namespace

void Delete(std::string_view dosPath, const Environment& env) {
  DeleteFile(dosPath, env, false);
}

bool DeleteIfThere(std::string_view dosPath, const Environment& env) {
  return DeleteFile(dosPath, env, true);
}

}  // namespace dos
