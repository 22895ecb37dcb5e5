// Preloaded into DOSBox by the door's tests and bench/door: every fread of a
// file is one line in the file that GT_DOS_READS names,
//   <ms of CLOCK_MONOTONIC> <bytes read> <path>
// DOSBox reads a file of a mounted directory for the DOS program through one
// fread per DOS read (of the size the program asked for), so the lines are
// what the DOS side reads, whatever DOSBox's own buffering reads below them.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int MaxOpen = 64;
constexpr std::size_t MaxPath = 256;

struct Open {
  FILE* file;
  char path[MaxPath];
};

Open opens[MaxOpen];
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int logFd = -2;

using FopenFn = FILE* (*)(const char*, const char*);
using FreadFn = size_t (*)(void*, size_t, size_t, FILE*);
using FcloseFn = int (*)(FILE*);

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Remember(FILE* file, const char* path) {
  if (file == nullptr || path == nullptr) return;
  pthread_mutex_lock(&lock);
  for (Open& o : opens) {
    if (o.file != nullptr) continue;
    o.file = file;
    strncpy(o.path, path, MaxPath - 1);
    o.path[MaxPath - 1] = '\0';
    break;
  }
  pthread_mutex_unlock(&lock);
}

FILE* Opened(FILE* file, const char* path) {
  Remember(file, path);
  return file;
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  static const FopenFn real = Next<FopenFn>("fopen");
  return Opened(real(path, mode), path);
}

FILE* fopen64(const char* path, const char* mode) {
  static const FopenFn real = Next<FopenFn>("fopen64");
  return Opened(real(path, mode), path);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
  static const FreadFn real = Next<FreadFn>("fread");
  const size_t got = real(buffer, size, count, file);
  pthread_mutex_lock(&lock);
  if (logFd == -2) {
    const char* name = getenv("GT_DOS_READS");
    logFd = name == nullptr ? -1 : open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  for (const Open& o : opens) {
    if (o.file != file || logFd < 0) continue;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[MaxPath + 64];
    const int n = snprintf(line, sizeof line, "%lld %zu %s\n",
                           static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000,
                           got * size, o.path);
    if (n > 0) (void)!write(logFd, line, static_cast<size_t>(n));
    break;
  }
  pthread_mutex_unlock(&lock);
  return got;
}

int fclose(FILE* file) {
  static const FcloseFn real = Next<FcloseFn>("fclose");
  pthread_mutex_lock(&lock);
  for (Open& o : opens)
    if (o.file == file) o.file = nullptr;
  pthread_mutex_unlock(&lock);
  return real(file);
}

}  // extern "C"
