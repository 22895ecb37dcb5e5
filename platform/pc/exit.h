// The exit chain: the one exit step installed now. A step that wants the
// earlier one to run after it remembers it when it installs itself and puts
// it back when it runs; the chain runs steps until none is installed.
#pragma once

#include <functional>

namespace pc {

using ExitStep = std::function<void()>;

class ExitChain {
 public:
  const ExitStep& Current() const { return current_; }
  void Install(ExitStep step);
  // Takes out the installed step and runs it, until none is left.
  void Run();

 private:
  ExitStep current_;
};

}  // namespace pc
