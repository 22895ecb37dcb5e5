// Stands in for quorvane in the door's tests and bench/door of the screen
// reads: a screen kept in its image file (GT_SCREEN_IMAGE) as quorvane keeps
// its own.
//   door_screen_writer QUIET_MS CHANGES
// (as two words, or as one, the tail that the door passes: split at blanks)
// draws a screen of 25 rows, stays QUIET_MS ms without a change, then
// changes one row CHANGES times, one change each 60 ms (a new count on row
// 12), stays QUIET_MS ms again and ends with status 0. With GT_PHASES set,
// writes there the CLOCK_MONOTONIC ms at which each of the three phases
// began and the end, one a line.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console/image.h"

namespace {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) tail += std::string(argv[i]) + " ";
  int quietMs = 0;
  int changes = 0;
  if (std::sscanf(tail.c_str(), "%d %d", &quietMs, &changes) != 2) return 2;
  std::string phases;
  console::Screen screen;
  const std::unique_ptr<console::ImageFile> image = console::ProcessImage();
  if (image == nullptr) return 2;
  screen.Follow([&image](const console::Screen& s) { image->Update(s); });
  for (int row = 1; row <= 24; ++row) {
    screen.SetColor(row % 15 + 1);
    screen.Print("row " + std::to_string(row) + " of the screen that the door shows");
  }
  phases += std::to_string(NowMs()) + "\n";
  usleep(static_cast<useconds_t>(quietMs) * 1000);
  phases += std::to_string(NowMs()) + "\n";
  for (int n = 1; n <= changes; ++n) {
    screen.SetColor(14);
    screen.Locate(12, 1);
    screen.Print("change " + std::to_string(n), false);
    usleep(60000);
  }
  phases += std::to_string(NowMs()) + "\n";
  usleep(static_cast<useconds_t>(quietMs) * 1000);
  image->Finish(screen);
  phases += std::to_string(NowMs()) + "\n";
  if (const char* path = std::getenv("GT_PHASES"); path != nullptr) {
    if (FILE* f = std::fopen(path, "w")) {
      std::fputs(phases.c_str(), f);
      std::fclose(f);
    }
  }
  return image->failure().empty() ? 0 : 1;
}
