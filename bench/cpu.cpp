// Runs a command and prints what it cost, measured by the kernel for the
// child alone, so the timer starts no process of its own:
//   gt-benchcpu <command> <args>...
// prints one line: <wall µs> <user+system CPU µs> <voluntary context switches>
// and exits with the command's status (125 when it could not be started).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gt-benchcpu <command> <args>...\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(125);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 125;
  const auto wall = std::chrono::steady_clock::now() - start;
  const long long cpuUs =
      (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf(
      "%lld %lld %ld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
      cpuUs, usage.ru_nvcsw);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
