// The run context of this process: the screen on standard output (and, run
// through the door, the screen image file beside it), the process's
// environment, the pause of a wait that a key, the other node's release or a
// held ending signal ends, and the sysop's line on standard error. quorvane's
// main makes one and runs the stages with its context(); tests make their own
// RunContext instead.
#pragma once

#include <memory>

#include "platform/console/console.h"
#include "platform/console/image.h"
#include "platform/process/signals.h"
#include "upgrade/run_context.h"

namespace upgrade {

class ProcessContext {
 public:
  // Holds the ending signals and takes the terminal for the screen.
  ProcessContext();
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  RunContext& context() { return context_; }

  // Puts the terminal back and writes the last screen image; a failure of
  // the image file is named on standard error.
  void Finish();

 private:
  process::HeldSignals stops_;
  std::unique_ptr<console::ImageFile> image_;
  console::Screen screen_;
  bool explained_ = false;
  RunContext context_;
};

}  // namespace upgrade
