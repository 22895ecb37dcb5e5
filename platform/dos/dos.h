// DOS file services on the host file system: DOS paths, opens with share modes,
// byte-range record locks, deletes and text lines. Every failure is thrown as
// process::Failure with its DOS failure code (53, 61, 62, 70, 75, 76, ...).
//
// This header is the whole of the module's interface. Its divisions, each in
// a file of its own:
//
//   errors.cpp    a host errno as its DOS failure code; the detail that names
//                 a cause on this machine and its fix (errors.h)
//   tokens.cpp    the share/lock tokens: share modes, the gate, record locks
//                 and the append token as locks on the host (tokens.h, which
//                 holds the life of a handle and why OFD locks)
//   paths.cpp     DOS path lookup: HostPath, WayDetail (paths.h: host path
//                 helpers for the other divisions)
//   trees.cpp     the trees and the opens that stay inside them: TreeRefusal
//                 (trees.h: the judged directory, the judged descriptor)
//   links.cpp     the hard-link rule of a write (trees.h: HardLinkRefusal)
//   open.cpp      File's opens: the path as spelt first, the descriptor
//                 judged, the share mode registered
//   file.cpp      File: read, write, append, record locks, syncs; FileExists,
//                 FileTest
//   names.cpp     the name changes by the holder (File::Delete, RenameTo,
//                 ReplaceWith) and the deletes by name: Delete, DeleteIfThere
//   inspect.cpp   the look that no other handle notices: File::OpenToInspect,
//                 KindOf, EntryOf, Name, DeleteLink, DirectoryNames,
//                 WriteRefusal
//   text.cpp      ReadBuffer, TextReader, TextWriter
//   scan.cpp      the bulk scans of text: FindLineEnd, FindText, CrLfOnly
//   watch.cpp     ReleaseWatch: the wait on the lock that a conflict met
//
// errors.h, tokens.h and paths.h are the module's own: nothing outside
// platform/dos includes them.
//
// Share modes and record locks are kept as open-file-description locks on the
// host, so that other processes (other nodes) see them, on a local disk and on
// a network mount that passes byte-range locks on.
//
// Every other handle counts as another node, also a second handle in the same
// process. Between two handles a read-only compatibility open denies write and
// any other compatibility open denies read and write; two handles conflict
// when one wants an access that the other denies.
//
// A file that exists but that another handle holds is never taken as missing:
// the existence test and every delete or rename meet failure 70 then, which
// the caller waits on and retries like any other sharing conflict. Only "no
// such file" and "no such directory" ever mean missing.
//
// Codes beyond the obvious ones: using a closed File is 52; reading through a
// write-only handle, writing or truncating through a read-only one, and locking
// a file that the host only lets us open read-only are 75 (the access is
// denied, as DOS denies it), and so is opening anything but a regular file;
// a lock of length 0 or one reaching past byte
// 2^32 - 1 is 5; EFBIG (a file-size limit) counts as disk full, 61; an errno
// without a DOS meaning is 57.
//
// A failure whose cause lies on this machine rather than in the files carries
// a detail (Failure::detail) that names the cause and the fix: a drive letter
// that no DOS_DRIVE_X maps, or one that maps to a directory that is not there
// ("D:\GT: drive D: is /srv/bbs, which does not exist (set DOS_DRIVE_D to the
// directory that is drive D:)"), the first directory missing on the way or
// one that is a file ("D:\GT\SYSOP\GTMSGS: no such directory
// /srv/bbs/GT/SYSOP/GTMSGS (create it, or correct the path)"), a read-only
// mount, an immutable file or a permission that refuses the open or the
// delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/failure.h"

struct stat;

namespace dos {

struct DirectoryHandle;  // trees.h

using process::Failure;

enum class Access { Read, Write, ReadWrite };
// Private is no DOS share mode: it opens a file of the program's own that
// no other handle ever has open while this one may, because only the holder
// of another file makes, reads or removes it (the record of a post, which
// lives only while its base's header file is held; the journal of a move,
// only while the master file is held). No share mode is
// registered, reads and writes test no record locks, and the holder's
// Delete takes the name away at once; everything else of an open holds (the
// trees, a regular file, a write's judgement of the file's names).
enum class Share { Compatibility, DenyNone, DenyWrite, DenyRead, DenyAll, Private };

// How a file is opened.
enum class Mode {
  Input,   // must exist (53); read only
  Output,  // created, or emptied when it exists
  Append,  // created when missing; writing starts at the first Ctrl-Z within the
           // last 128 bytes (the file is cut there), else at the end
  Random,  // read and write at any offset; created empty when missing
  Extend,  // Append with read access as well: read and write at any offset
  Create,  // a new file of the program's own, read and write: created here, so
           // never opened through an entry that is there (a file, a link or a
           // dangling link of the name is 75); remove a stale one first
};

using process::Environment;
using process::ProcessEnvironment;

// The environment of one run of a program: env's variables, and the
// directories that the run's opens judged inside the trees, kept open and
// not judged again for as long as a copy of it lives (trees.h). For a run
// of a few seconds; a program that lives on (a viewer) uses env itself.
Environment RunEnvironment(Environment env);

// The trees: the directories inside which a program reads and writes. They
// come only from what the person who starts it sets: the directory of every
// drive that DOS_DRIVE_X maps, GTPATH when it names a Linux directory (on a
// drive, the drive's tree holds it), and the further directories (DOS
// paths) that a caller passes as Trees, for a path on its own command line.
// A file of the board never adds one. Every open, delete and name change
// lands inside them: the directory that holds the file must lie inside a
// tree, every link on the way resolved (else 75, with a detail that names
// the directory, the trees and the fix: map a drive for it), and a symbolic
// link as the last component is followed only to a file whose directory
// does; what is judged is the descriptor that is then used.
using Trees = std::vector<std::string>;

// Where a sharing or lock conflict (failure 70) was met: the host file and
// one byte that another handle holds a lock on there, shared (a share token)
// or exclusive (a record lock, the append token). A failure 70 of File,
// Delete and FileExists is a ConflictFailure whenever the holder was still
// there to be named.
struct Conflict {
  std::string hostPath;
  std::uint64_t offset = 0;
  bool heldShared = false;
};
class ConflictFailure : public Failure {
 public:
  explicit ConflictFailure(Conflict conflict)
      : Failure(process::code::PermissionDenied), conflict_(std::move(conflict)) {}
  const Conflict& conflict() const noexcept { return conflict_; }

 private:
  Conflict conflict_;
};

// The wait for a conflict to end, for a caller that holds nothing (it has
// let go of every handle that the conflict could involve). A thread of the
// watch asks the host, on a descriptor of its own, for a lock on the held
// byte that conflicts with the holder's (a blocking F_OFD_SETLKW), and lets
// go of it the moment it is granted: ReadyFd() becomes readable then, so a
// poll(2) on it ends as soon as the other handle lets go. The grant is held
// for the two system calls between the request's return and its unlock;
// another opener that tests the byte just then meets a conflict of that
// length. Destroying the watch ends the request (a signal, SIGURG, that the
// watch handles for its own life, interrupts it) and joins the thread; two
// watches that live at once end in the reverse order of their start, as
// scopes end them, so that each puts back the handling it found.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(const Conflict& conflict);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;
  // Readable once the held byte was free; -1 when the conflict cannot be
  // watched (the file no longer opens for the request): the caller then
  // tries again after a pause.
  int ReadyFd() const;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// Maps a DOS path onto the host: "\" and "/" separate components, repeated
// separators count as one, a drive letter X: maps to $DOS_DRIVE_X (unmapped: 76,
// with the detail "D:\GT: drive D: is not mapped (set DOS_DRIVE_D)"),
// each component is looked up without regard to the case of a-z/A-Z (an exact
// match wins, else the only match, else the first in byte order). A component
// that does not exist keeps the spelling it was given.
std::string HostPath(std::string_view dosPath, const Environment& env);
// Why the directories on the way to the last component of a DOS path cannot
// be reached from this machine (the drive's mapping, then each directory in
// turn), naming the first that fails and the fix; empty when all are there.
std::string WayDetail(std::string_view dosPath, const Environment& env);
// Why the directory that the DOS path names lies outside the trees (a base
// line of QUORVANE.CNF, or one replaced by a link): the detail of the 75
// that an open there fails with, naming the directory, where it lies, the
// trees and the fix; empty when it lies inside, or is not there.
std::string TreeRefusal(std::string_view dosDir, const Environment& env, const Trees& extra = {});

// Which file a handle has open: the host's device and file number. Two
// handles with equal identities have the same file open, whatever its name.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What a DOS path names on the host (see KindOf).
enum class Kind;

// Whether other descriptors have a file open (File::OtherOpeners).
enum class Openers { None, Some, Unknown };

class Name;
struct Resolved;

// One open DOS file handle. Closing (or destroying) it releases its share mode
// and every record lock it holds.
class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens a file. Access follows from the mode: Input reads, Output and Append
  // write, Random and Extend read and write. A share mode conflict with
  // another open handle is failure 70. Only regular files open: a directory,
  // a device or a FIFO is 75 before anything is read. Every open lands
  // inside the trees (see Trees): the directory that holds the file must lie
  // inside one, and a symbolic link as the last component is followed only
  // to a file whose directory does. A file opened for writing (every mode
  // but Input) is written only where it lies, as a mail delivery agent
  // writes a mailbox: a file with more than one hard link is written only
  // when all its names lie inside the trees; else 75, with a detail that
  // names the link and the fix. What is judged is the descriptor opened.
  // Input opens read-only. A file that the open creates is created with
  // O_EXCL, never through an entry that is there. trees are further trees
  // (DOS paths) that the caller's own command line names.
  static File Open(std::string_view dosPath, Mode mode, Share share, const Environment& env,
                   const Trees& trees = {});
  // Open of a name looked at before (Name), which takes that look for its
  // own: the caller holds what keeps the name as it was.
  static File Open(const Name& name, Mode mode, Share share, const Environment& env,
                   const Trees& trees = {});
  // Opens an existing file for reading as Open does with Mode::Input, or
  // answers a handle that is not open when there is no such file (53) and
  // the directory it should be in is there. Every other failure is thrown
  // as Open throws it (a directory missing on the way 76, a conflict 70).
  static File OpenIfThere(std::string_view dosPath, Share share, const Environment& env);
  // Opens an existing file for reading only, for a look that no other handle
  // notices: no share mode is registered and reads do not test the record
  // locks of other handles, so it never conflicts with another handle and no
  // one ever waits on it. Missing: 53 (a directory on the way: 76).
  static File OpenToInspect(std::string_view dosPath, const Environment& env,
                            const Trees& trees = {});

  bool IsOpen() const { return fd_ >= 0; }
  // Closes the handle. A write error that the host reports only now (a
  // network file system, a full disk) is a failure of the close: 61 for a
  // full disk or quota, else 57. The handle is closed either way.
  void Close();
  std::uint64_t Length() const;
  // The length that the open saw, without a look: a hint for the size of a
  // first read (TextReader), never an answer, since the file may have
  // changed since.
  std::uint64_t LengthAtOpen() const { return lengthAtOpen_; }

  // Reads up to size bytes at offset; returns the number read (0 at the end).
  // A range that another handle has locked is failure 70.
  std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t size);
  // Writes every byte at offset, or fails (61 disk full, ...). Locked by
  // another handle: 70. A failed write that was extending the file cuts it
  // back to its length before the write, so no partial record remains.
  void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
  // Cuts or extends the file to length bytes (not tested against record
  // locks, as DOS does not test a size change either).
  void Truncate(std::uint64_t length);
  // Pushes what was written to the disk, with what reading it back needs
  // (fdatasync: its length and blocks, not its times); a failure is 61 for a
  // full disk or quota, else 57, as for Close.
  void Sync();
  // Pushes the directory that holds the file to the disk, so that a name
  // given, changed or taken away is there after a crash.
  void SyncDirectory();

  // The append position: the first Ctrl-Z within the last 128 bytes (the file
  // is cut there), else the end. Opening with Mode::Append does this; a Random
  // handle that is to be appended to calls it itself. From then on the handle
  // is an appending one (see Append).
  // lengthBefore, when given, gets the file's length before the cut.
  std::uint64_t CutAtTextEnd(std::uint64_t* lengthBefore = nullptr);
  bool Appending() const { return appending_; }
  // Writes every byte at the file's true end at this moment, not at an offset
  // chosen earlier: under a short hold of the file's append token, so that two
  // handles appending to one file never write at the same end (held by
  // another appender just then: 70). Returns the offset the bytes went to.
  std::uint64_t Append(const void* data, std::size_t size);

  // Name changes by the holder. The handle keeps the file open, whatever its
  // share mode, and may delete or rename it itself; another handle that has
  // the file open refuses it with 70 (waited for). The path opened must still
  // name this file (else 53), and no open of another handle registers in
  // between. None of them syncs the directory: SyncDirectory does. A change
  // that the host reports as failed but that the names show was made (a
  // network file system that lost its reply and sent the call again) is
  // made: the change counts as done.
  //
  // Delete: the file loses its name; the handle holds it until closed.
  void Delete();
  // The file takes the new name; a file of that name that no handle holds is
  // replaced. The handle's path becomes the new one.
  void RenameTo(std::string_view dosPath, const Environment& env);
  // RenameTo a name looked at before (Name), under a hold that keeps it free.
  void RenameTo(const Name& name, const Environment& env);
  // newer's file takes this file's name, replacing this file, which this
  // handle still holds without a name until closed; newer's path becomes this
  // one. Both on one file system.
  void ReplaceWith(File& newer);

  // The file this handle has open.
  FileIdentity Identity() const;
  // True when the DOS path names the file this handle has open; false when it
  // names another file or nothing. A look that fails for another reason (an
  // I/O error) is a failure, never an answer.
  bool NamedBy(std::string_view dosPath, const Environment& env) const;
  // Whether any other descriptor on this machine, of any process, has the
  // file open, whether or not it took a share mode: a write lease
  // (F_SETLEASE) that is granted only then, and given back at once. Unknown
  // where the host gives no leases (a network file system, a read-only
  // handle); no process on another machine is ever seen.
  Openers OtherOpeners();

  // DOS byte-range lock: exclusive, on [offset, offset + length). Held by
  // another handle: 70. A range that overlaps one this handle holds is also
  // 70, as in DOS. Unlock must name exactly a range that this handle locked
  // (else 70).
  void Lock(std::uint64_t offset, std::uint64_t length);
  void Unlock(std::uint64_t offset, std::uint64_t length);

  // The append position chosen at open (Mode::Append) or by CutAtTextEnd,
  // else 0.
  std::uint64_t AppendOffset() const { return appendOffset_; }

  const std::string& hostPath() const { return hostPath_; }

 private:
  friend Kind FileTest(std::string_view dosPath, const Environment& env, File* kept);
  // Open; with missing given, a file that is not there (53, or 76 for the
  // way to it) answers a handle that is not open and the code in *missing,
  // for Mode::Input only.
  // known, when given, is the lookup of dosPath made before (Name). With
  // testOnly (an existence test that reads nothing), the handle answered
  // has only been tested against the others' share modes, as the open
  // would test them, and holds none itself: it is to be closed at once.
  static File OpenOrMissing(std::string_view dosPath, Mode mode, Share share,
                            const Environment& env, const Trees& trees, int* missing,
                            const Resolved* known = nullptr, bool testOnly = false);
  // RenameTo the host path target, which dosPath names.
  void RenameToHost(std::string target, std::string_view dosPath, const Environment& env);
  // Closes without a failure; answers the errno of close(2), or 0.
  int CloseQuietly() noexcept;
  void RequireOpen() const;
  void CheckRange(std::uint64_t offset, std::size_t size) const;
  std::size_t ReadRaw(std::uint64_t offset, void* data, std::size_t size);
  // WriteAt, for a caller that has just taken the file's length (else it is
  // taken here): what a failed extending write cuts the file back to.
  void WriteKnowing(std::uint64_t offset, const void* data, std::size_t size,
                    std::optional<std::uint64_t> length);
  // Runs change (a rename or unlink of the host path) under this handle's
  // gate, once no other handle has the file open and the path still names it.
  // happened tells from the names, after change failed, whether it was made.
  void ChangeName(const std::function<int()>& change, const std::function<bool()>& happened);

  int fd_ = -1;
  // The directory that holds the name (O_PATH), for name changes; shared with
  // the run's kept directories (trees.h).
  std::shared_ptr<const DirectoryHandle> dir_;
  int DirFd() const;
  Access access_ = Access::Read;
  bool hostReadOnly_ = false;  // the host only let us open the file read-only
  bool inspecting_ = false;    // OpenToInspect: no share mode, no lock test
  bool private_ = false;       // Share::Private: no share mode, no lock test
  // The file the descriptor has open (its identity never changes), as
  // fstat(2) said it at the open.
  FileIdentity identity_;
  std::uint64_t lengthAtOpen_ = 0;
  // A private file that this open made: its length, which only this handle
  // changes (what a failed write that was extending it cuts it back to).
  std::optional<std::uint64_t> ownLength_;
  // A look of the file's identity, for the name tests (NamesFileAt).
  struct stat IdentityStat() const;
  bool appending_ = false;  // writes through a TextWriter go to the true end
  std::uint64_t appendOffset_ = 0;
  std::string hostPath_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lockedRanges_;  // (offset, length)
};

// What a DOS path names on the host, looked at without opening it (Other: a
// device, a FIFO, a socket, which File::Open refuses). A path that cannot be
// mapped fails as an open does (76 with its detail).
enum class Kind { Missing, File, Directory, Other };
Kind KindOf(std::string_view dosPath, const Environment& env);

// What the last component of a DOS path is in itself: a symbolic link is not
// followed (a dangling one is there too). A look that fails for another
// reason than a missing name is a failure.
enum class Entry { Missing, File, SymbolicLink, Directory, Other };
Entry EntryOf(std::string_view dosPath, const Environment& env);

struct Listings;
// A DOS path looked at once as EntryOf looks at it, with what the look learnt:
// the host spelling and what the last component is. While the caller holds
// what keeps the name as it was (a hold under which no other node makes,
// renames or removes an entry of that name, in any spelling), File::Open of
// it takes this look for its own and does not look at the name again: the
// look for another spelling of a name that is not there reads the whole
// directory, which on a file server is several round trips. The open still
// tests what it gets. LookAll looks at several names as at one moment: a
// directory is read at most once for all of them.
class Name {
 public:
  static Name Look(std::string_view dosPath, const Environment& env);
  static std::vector<Name> LookAll(const std::vector<std::string>& dosPaths,
                                   const Environment& env);
  // A name that the program only ever makes as spelt (a file of its own):
  // looked at in that spelling alone, in its directory as a run holds it,
  // so the directory's other names are never read. The directories on the
  // way are looked up as for any path.
  static Name LookAsSpelt(std::string_view dosPath, const Environment& env);
  const std::string& dosPath() const { return dosPath_; }
  Entry entry() const { return entry_; }

 private:
  friend class File;
  static Name LookWith(std::string_view dosPath, const Environment& env, Listings* listings);
  std::string dosPath_;
  Entry entry_ = Entry::Missing;
  std::shared_ptr<const Resolved> resolved_;
};

// Removes the symbolic link that the DOS path names: the link only, never
// what it leads to. Gone already: no failure; an entry that is no symbolic
// link (any more) is left alone and is 75.
void DeleteLink(std::string_view dosPath, const Environment& env);

// The names in a directory, in byte order ("." and ".." left out).
std::vector<std::string> DirectoryNames(std::string_view dosDir, const Environment& env,
                                        const Trees& trees = {});

// How a run changes a file: written (created in its directory when missing)
// or deleted.
enum class WriteUse { Write, Delete };
// Why the file could not be written or deleted, tested without writing or
// opening for writing: a path that cannot be mapped, a read-only mount
// (statvfs), the immutable or append-only attribute, access(2) with the
// effective ids (which root passes). One line that names the cause and the
// fix, as a failure's detail; empty when nothing stands in the way.
// A file to be written that is a link File::Open would refuse is named with
// its fix, by the same rule.
std::string WriteRefusal(std::string_view dosPath, WriteUse use, const Environment& env,
                         const Trees& trees = {});

// Deletes a file: missing 53 (a missing directory on the way 76); held open by
// another handle of any process 70, a sharing conflict that the caller waits
// on and retries; refused for any other reason (a directory, a read-only
// disk or directory, an immutable file) 75. The holder of a file deletes it
// with File::Delete.
void Delete(std::string_view dosPath, const Environment& env);
// Delete, but a file that is not there (53) is no failure: false then.
bool DeleteIfThere(std::string_view dosPath, const Environment& env);

// True when the file is there: it opens for reading in the compatibility
// mode, and is closed again at once. False only for a missing file, a missing
// directory on the way (an unmapped drive too) and a name that is no regular
// file (a directory, a device, a FIFO).
// A file that is there but that another handle holds so that this open is
// refused is failure 70; any other failure of the open (57 for an I/O error
// or a stale handle, 75, 67, ...) is thrown, never taken for "missing".
// Since the handle is closed at once, the open tests the other handles'
// share modes as it would, but registers none of its own: no other opener
// could have met it between the test and the close.
bool FileExists(std::string_view dosPath, const Environment& env);
// The existence test with what it found: Kind::File when FileExists is
// true; else Missing for a missing file, a missing directory on the way or
// an unmapped drive, or the kind of the name that is no regular file
// (Directory, Other: a device, a FIFO, a socket). Fails as FileExists fails.
// With kept given, the open of a file that is there is not closed but handed
// over into *kept: it is the open for reading in the compatibility mode that
// File::Open(dosPath, Mode::Input, Share::Compatibility, env) makes, share
// mode and all, so a caller that reads the file next opens it once, not once
// to test and once to read. Without kept it tests as FileExists does.
Kind FileTest(std::string_view dosPath, const Environment& env, File* kept = nullptr);

// The memory that a large read fills: page-aligned, since the kernel's copy
// from the page cache into a buffer that is not aligned to a cache line takes
// three to four times as long on some processors (measured: 15 MB read in
// 1 MiB pieces, 3 ms into an aligned buffer, 12 ms into one 16 bytes off),
// and not filled first, since every byte is read into before it is looked at.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(std::size_t bytes) { Allocate(bytes); }
  // A buffer of bytes bytes (at least one) in place of the old; what it held
  // is gone.
  void Allocate(std::size_t bytes);
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char& operator[](std::size_t i) { return bytes_[i]; }
  char operator[](std::size_t i) const { return bytes_[i]; }

 private:
  struct Free {
    void operator()(char* bytes) const;
  };
  std::unique_ptr<char[], Free> bytes_;
  std::size_t size_ = 0;
};

// The longest line the host's text handling keeps: a string of its BASIC
// holds at most this many bytes. A TextReader fails a longer line with 14
// ("Out of string space") unless it is asked to cut lines.
inline constexpr std::size_t LineLimitBytes = 32767;

// Where the text of a file ends for a TextReader: at the first Ctrl-Z byte
// (the DOS rule), or only at the end of the file, Ctrl-Z bytes then being no
// part of any line: one after text ends that line, one at the start of a line
// is passed over (so a file that ends in Ctrl-Z gains no line).
enum class TextEnd { CtrlZ, FileEnd };
// The byte that ends DOS text.
constexpr char CtrlZ = 0x1A;

// The first CR, LF or Ctrl-Z in [begin, stop), or stop.
const char* FindLineEnd(const char* begin, const char* stop);
// The first place in text where wanted begins (0 when wanted is empty), or
// npos: memmem's answer, found 32 or 16 bytes at a time.
std::size_t FindText(std::string_view text, std::string_view wanted);
// True when bytes hold no Ctrl-Z and every line end in them is CR LF: every
// LF right after a CR (the first byte's CR being crBefore: a CR LF cut by the
// ends of two pieces) and every CR right before an LF, except a CR as the
// last byte, whose LF may begin the next piece.
bool CrLfOnly(std::string_view bytes, bool crBefore);

// Reads DOS text lines through large buffered reads (File::ReadAt, so the lock
// test happens once per buffer) into a buffer of bufferBytes, or of what the
// file holds when that is less. A line ends at CR LF, at a bare CR or at a
// bare LF; a Ctrl-Z byte ends the text (TextEnd). A last line without a line
// end is still a line; NUL bytes stay in the line. Reading past the last line
// is failure 62; AtEnd() is true when no further line can be read.
class TextReader {
 public:
  // A line longer than LineLimitBytes is failure 14 ("Out of string
  // space") as soon as it is seen to be, so a file of any size is read in
  // bounded memory. Given cutLinesAt, a longer line is cut instead: only its
  // first cutLinesAt bytes are kept (LastLineCut), the rest is read past.
  explicit TextReader(File& file, std::size_t bufferBytes = 1 << 20,
                      TextEnd textEnd = TextEnd::CtrlZ,
                      std::optional<std::size_t> cutLinesAt = std::nullopt);
  bool AtEnd() {
    if (pos_ < end_ && buffer_[pos_] != 0x1A && !spilling_ && !crPending_) return false;
    return AtEndSlow();
  }
  // The file offset at which the line last read began, and that of the next
  // byte not yet read (between lines: where the next line begins, or the end).
  std::uint64_t LineStart() const { return lineStart_; }
  std::uint64_t Offset() const { return bufferStart_ + pos_; }
  std::string ReadLine();
  // Reads the next line into line; false at the end (no failure).
  bool Next(std::string& line);
  // The next line as a view into the reader's own buffer, valid until the
  // next call; false at the end. Lines are not copied, so this is the way to
  // read a large file.
  bool NextView(std::string_view& line);
  // Reads lines up to and including the first that equals wanted; true when
  // there is one, false at the end. Lines that cannot be it are not split
  // one by one: the text is looked for in the buffer as a whole.
  bool SkipPast(std::string_view wanted);
  // Writes every line left, each ended by CR LF, to out: lines that already
  // end in CR LF are copied in runs, not one by one. A failure (a lock, a full
  // disk) leaves both sides consistent, so calling it again goes on.
  void CopyRest(class TextWriter& out);
  // Goes on reading at offset, which must be where a line starts (one that
  // Offset() gave after a line).
  void Seek(std::uint64_t offset);
  // True when the line last read was longer than lineCapBytes and is cut.
  bool LastLineCut() const { return cut_; }

 private:
  bool Fill();
  // A buffer for what a file of length bytes holds from fileOffset_ on, and
  // one byte more (at most bufferLimit_).
  void SizeBuffer(std::uint64_t length);
  void Spill(const char* bytes, std::size_t length);
  bool AtEndSlow();
  File* file_;
  std::size_t bufferLimit_;
  ReadBuffer buffer_;  // sized at the first read (Fill)
  bool stopAtCtrlZ_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t fileOffset_ = 0;   // of the byte after the buffer
  std::uint64_t bufferStart_ = 0;  // of buffer_[0]
  std::uint64_t lineStart_ = 0;
  bool eof_ = false;
  std::string spill_;       // a line that crosses the end of the buffer
  bool spilling_ = false;   // spill_ holds the start of the line being read
  bool crPending_ = false;  // spill_ holds a line whose CR ended the buffer
  std::size_t lineCapBytes_;
  bool failLong_;     // a line over lineCapBytes_ is failure 14, not cut
  bool cut_ = false;  // the line last read is cut at lineCapBytes_
};

// Writes DOS text lines (each ended by CR LF) through a large buffer, starting
// at the file's append offset (or 0); to an appending file (Mode::Append or
// CutAtTextEnd) each flush goes to the true end (File::Append), so that
// nothing another appender wrote meanwhile is overwritten. Flush writes what is buffered; the
// destructor does not flush, so a failed run never leaves half a buffer. The
// buffer is also flushed when it reaches bufferBytes. A failed Flush keeps the
// buffer.
class TextWriter {
 public:
  explicit TextWriter(File& file, std::size_t bufferBytes = 1 << 20);
  void WriteLine(std::string_view line);
  void WriteRaw(std::string_view bytes);
  void Flush();
  std::uint64_t offset() const { return offset_ + buffer_.size(); }

 private:
  File* file_;
  std::size_t limit_;
  std::string buffer_;
  std::uint64_t offset_;
};

}  // namespace dos
