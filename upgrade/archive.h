// The moves of the answer stage on ANSWER<N>.BBS and ANSWER<N>.SAV: the
// archive of the whole answer file into the master file, the removal of one
// caller's block (outcome some), and the finishing of an archive that a stop
// cut short. Each is one step: any failure lets go of every file it holds
// before the error trap waits (70) or ends the run, and a retry starts over.
//
// The archive, and why a stop at any instant loses or doubles nothing:
//
//   hold ANSWER<N>.BBS deny-all      nothing is appended unseen by a program
//                                    that takes share modes
//   hold ANSWER<N>.SAV deny-write    one archive of N at a time; readers may read
//   finish an interrupted move       (below)
//   ANSWER<N>.JNL: the master's length before and the answer file's identity,
//     synced with its directory                          (barrier 1: journal)
//   copy every line to the master's end (bytes after a Ctrl-Z too), in one
//     read of the answer file, and sync the master       (barrier 2: data)
//   rename ANSWER<N>.BBS to ANSWER<N>.MOV, still held; sync the directory
//                                                        (barrier 3: name)
//   take up what a writer that takes no share modes appended to the moved
//     file since it was copied, until no other descriptor has it open (a
//     write lease) or, where the host gives no leases, until it is quiet
//   delete ANSWER<N>.JNL, delete ANSWER<N>.MOV; let go
//
// Three barriers, each needed: without the first a stop could leave copied
// lines in the master with no journal to say so (doubled); without the second
// the rename could reach the disk before the lines (lost); without the third
// the journal's deletion could reach it before the rename, leaving the old
// answer file beside its copy and no journal (doubled). The deletions need
// none: whichever of them a stop undoes, the next run finishes them.
//
// A later run, under the same holds, reads what is left and acts only on what
// it can show is the move's own: the master's bytes after the noted length
// are the start of what the move writes from the moved file (or from the
// answer file, before the rename), or all of it followed by bytes that
// another program appended to the master after the stop:
//   journal, no side file   the answer file still holds every line: the master
//                           is cut back to its length before (the move is then
//                           made again, whole); when the master holds the
//                           whole copy and then more, and the file is the one
//                           that the journal names (the same device and file
//                           number), the move is finished instead (the master
//                           synced, then the rename, the take-up and the
//                           deletions as above) and what follows stays; a
//                           journal that is not whole was being written,
//                           before any line was copied; when the answer file
//                           is gone or is another file, what was copied stays,
//                           up to its last whole line
//   journal and side file   the rename was made: the rest of the moved file's
//                           lines is copied (none when the master holds them
//                           all, and then more), then what a writer without
//                           share modes still appends is taken up as the move
//                           takes it up, then journal and side file go
//   side file alone         the move is complete: what a writer without
//                           share modes still appends is taken up, then the
//                           side file goes
//   ANSWER<N>.NEW           a rewrite of outcome some that was cut short
//                           (the answer file is whole): it goes
// No rule needs to tell the old answer file from a new one that the host made
// after the rename: the side file's name and the journal's identity say which.
// Where the files show no decision (the bytes differ, or the very file noted
// is there but the master holds something else than its copy, or a journal of
// the old layout, see MoveJournal, which names no file, beside an answer file
// whose lines the master does not hold), nothing is removed and the board
// goes on: the journal is renamed to ANSWER<N>.Jnn and the moved file, when
// there is one, to ANSWER<N>.Mnn (nn the first number free for both, 00 to
// 99), the directory synced, and the error log and standard error name them;
// gtview check names them too. The answer file stays and is moved by a later
// run as usual, so its lines may then be in the master twice, never lost.
//
// The side files' names hold only regular files that the program made: a
// symbolic link there is removed (the link only); a directory, a FIFO, a
// device or a socket there stops the run with 75 before anything is changed.
//
// An answer file that another node archived before this run took it (after
// the run judged it) counts as archived: there is nothing left to move.
//
// The barriers of a run with all answers, each needed, and no others: the
// level's sync in the user file, before the move (the answers never leave
// the answer file while the raised level could still be lost, or the caller
// would be neither upgraded nor able to answer again), then the three above.
// The journal's own sync and its directory's are both part of barrier 1: the
// first makes its bytes readable after a crash, the second its name (POSIX
// gives a new name no durability from the file's sync). None of them can
// stand in for another, as each covers another file or directory entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// Appends every line of the answer file, from its first line, to the end of
// the master file (created when missing), keeps the first 100 of them in
// answerLines and takes the answer file away, as above. Every failure goes to
// the error trap with the given location number.
void ArchiveAnswers(RunContext& context, RunState& run, int location);

// Finishes what an archive cut short left behind (nothing when there is no
// journal and no side file). Every failure goes to the error trap with the
// given location number.
void FinishInterruptedArchive(RunContext& context, RunState& run, int location);

// Removes from the answer file exactly the caller's block that the judging
// read (run.judgedBlock: the same file, the same place, the same bytes), under
// a deny-all hold: every other byte stays. When the block is no longer there
// as judged (another node archived the file, the host began a new one),
// nothing is removed. The rest goes to ANSWER<N>.NEW, which then replaces the
// answer file; when nothing else is left, the answer file is deleted.
void RemoveCallerBlock(RunContext& context, RunState& run, int location);

// The journal of a move, ANSWER<N>.JNL, 44 bytes: the signature "QVMOVE"
// CR LF (0-7), the master file's length before the move (8-15), the answer
// file's length when it was taken (16-23), the answer file's device (24-31)
// and file number (32-39), all little-endian, and an FNV-1a check of bytes
// 0-39 (40-43). The answer length tells a sysop what was being moved; the
// recovery acts on the others.
//
// Earlier versions wrote 28 bytes: the signature (0-7), the two lengths
// (8-15, 16-23) and an FNV-1a check of bytes 0-23 (24-27), no identity. Such
// a journal, left by a move that a stop cut short before the program was
// upgraded, is read too and acted on by the same rules, less the one that
// needs the identity (see FinishMove).
struct MoveJournal {
  static constexpr std::size_t Bytes = 44;
  static constexpr std::size_t OldBytes = 28;
  std::uint64_t masterBytes = 0;
  std::uint64_t answerBytes = 0;
  std::uint64_t answerDevice = 0;
  std::uint64_t answerInode = 0;
  bool identityNoted = true;  // false for a journal of the old layout
};
std::string EncodeMoveJournal(const MoveJournal& journal);
// False when the bytes are not a whole journal of either layout (one cut
// short as it was written).
bool DecodeMoveJournal(std::string_view bytes, MoveJournal& journal);

}  // namespace upgrade
