// Runs a command and prints what it cost, measured by the kernel for the
// child alone, so the timer starts no process of its own:
//   gt-benchcpu [-o <file>] <command> <args>...
// prints one line: <wall µs> <user+system CPU µs> <voluntary context switches>
// (on standard output, or added to <file>, so that the command's own output
// can go elsewhere) and exits with the command's status (125 when it could
// not be started).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* resultPath = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    resultPath = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: gt-benchcpu [-o <file>] <command> <args>...\n");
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
  std::FILE* result = resultPath != nullptr ? std::fopen(resultPath, "a") : stdout;
  if (result == nullptr) return 125;
  std::fprintf(
      result, "%lld %lld %ld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
      cpuUs, usage.ru_nvcsw);
  if (result != stdout) std::fclose(result);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
