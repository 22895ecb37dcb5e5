// A shim for bench/run, preloaded into a run to set its syncs aside: fsync
// and fdatasync return at once, so that a case can show the share of a run's
// time that the disk's syncs take. Never for a board that must survive a
// crash.
#include <unistd.h>

extern "C" int fsync(int) {
  return 0;
}

extern "C" int fdatasync(int) {
  return 0;
}
