// gt-peakrss FILE PROGRAM ARGS...: runs PROGRAM and writes into FILE the
// largest resident size that it had, in KiB (wait4's ru_maxrss), then exits
// with PROGRAM's status (128 + the signal that ended it; 127 when it could not
// be started). The memory tests start their runs through it: the high-water
// mark of a program carries that of the process it was executed in, so a
// child forked from the (large, growing) test process would count the test's
// own pages; forked from this small process, the count is the program's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gt-peakrss FILE PROGRAM ARGS...\n");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return 127;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0)
    return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
