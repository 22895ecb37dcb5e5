// Plays the host of a LAN board for the benchmarks, through the same DOS file
// services as quorvane (share modes and record locks that every node sees):
//   gt-benchhost locks <holdMs> <USER.CTL> <MESSAGE.CTL>...
//       until it is stopped, opens one of the files at random (deny-none),
//       locks a random record of it for holdMs, lets go, and takes the next
//       a millisecond later
//   gt-benchhost contend <holdMs> <USER.CTL> <MESSAGE.CTL>
//       until it is stopped, locks what the nodes of a LAN board need, in
//       turn: the last header of the base they post to (a post locks the
//       whole file), then the record of a random node's caller (USER.CTL as
//       gt-benchgen nodes makes it: SYSOP, then SOMEONE K<k> and NODE K<k>
//       for each node), each for holdMs with holdMs free after it
//   gt-benchhost resume <USER.CTL> <record> <delayMs> <program> <args>...
//       locks the record, starts the program (a quorvane run that will wait
//       for it), lets go after delayMs, and prints the milliseconds from
//       letting go until the program holds the record or has changed it
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.h"

namespace {

constexpr std::uint64_t UserRecordBytes = 176;
constexpr std::uint64_t HeaderRecordBytes = 128;

using Clock = std::chrono::steady_clock;

dos::File OpenShared(const std::string& path) {
  return dos::File::Open(path, dos::Mode::Random, dos::Share::DenyNone, dos::ProcessEnvironment(),
                         {"/"});
}

int Locks(int holdMs, const std::vector<std::string>& paths) {
  std::mt19937 random(1994);
  for (;;) {
    // Open for each lock, as the host does: a handle kept open with write
    // access would deny every node its deny-write open of MESSAGE.CTL.
    const std::size_t which = random() % paths.size();
    const std::uint64_t recordBytes = which == 0 ? UserRecordBytes : HeaderRecordBytes;
    try {
      dos::File file = OpenShared(paths[which]);
      const std::uint64_t records = file.Length() / recordBytes;
      if (records > 0) {
        const std::uint64_t offset = random() % records * recordBytes;
        file.Lock(offset, recordBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        file.Unlock(offset, recordBytes);
      }
      file.Close();
    } catch (const process::Failure&) {
      // A node holds it: the host takes another.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Locks one record of the file for holdMs, when the file is there to open
// and holds it; a node that holds the file now makes the host skip it.
void HoldRecord(const std::string& path, std::uint64_t recordBytes, std::uint64_t record,
                int holdMs) {
  try {
    dos::File file = OpenShared(path);
    if ((record + 1) * recordBytes <= file.Length()) {
      file.Lock(record * recordBytes, recordBytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      file.Unlock(record * recordBytes, recordBytes);
    }
    file.Close();
  } catch (const process::Failure&) {
  }
}

int Contend(int holdMs, const std::string& users, const std::string& headers) {
  std::mt19937 random(1994);
  for (;;) {
    try {
      const std::uint64_t headerCount = OpenShared(headers).Length() / HeaderRecordBytes;
      if (headerCount > 0) HoldRecord(headers, HeaderRecordBytes, headerCount - 1, holdMs);
    } catch (const process::Failure&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    try {
      const std::uint64_t nodes = OpenShared(users).Length() / UserRecordBytes / 2;
      // record 0 is SYSOP; node k's caller is record 2k (0-based)
      if (nodes > 0) HoldRecord(users, UserRecordBytes, 2 * (random() % nodes + 1), holdMs);
    } catch (const process::Failure&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  }
}

int Resume(const std::string& path, std::uint64_t record, int delayMs, char** program) {
  dos::File users = OpenShared(path);
  const std::uint64_t offset = (record - 1) * UserRecordBytes;
  users.Lock(offset, UserRecordBytes);
  char levelBefore = 0;
  users.ReadAt(offset + 134, &levelBefore, 1);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    execv(program[0], program);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  users.Unlock(offset, UserRecordBytes);
  const Clock::time_point released = Clock::now();
  for (bool resumed = false; !resumed && Clock::now() - released < std::chrono::seconds(30);) {
    try {
      char level = levelBefore;
      users.ReadAt(offset + 134, &level, 1);
      resumed = level != levelBefore;
    } catch (const process::Failure&) {
      resumed = true;  // the run holds the record for its level write
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("%.2f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  try {
    if (what == "locks" && argc >= 4)
      return Locks(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (what == "contend" && argc == 5) return Contend(std::atoi(argv[2]), argv[3], argv[4]);
    if (what == "resume" && argc >= 6)
      return Resume(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]), argv + 5);
  } catch (const process::Failure& f) {
    std::fprintf(stderr, "gt-benchhost: failure %d\n", f.code());
    return 1;
  }
  std::fprintf(stderr,
               "usage: gt-benchhost locks <holdMs> <USER.CTL> <MESSAGE.CTL>...\n"
               "       gt-benchhost contend <holdMs> <USER.CTL> <MESSAGE.CTL>\n"
               "       gt-benchhost resume <USER.CTL> <record> <delayMs> <program> <args>...\n");
  return 2;
}
