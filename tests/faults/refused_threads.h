#pragma once

// The thread-refusing shim (failing_threads.c) built for a test and aimed at chosen code of the
// built dravel: every thread started from within those functions fails with EAGAIN, as when the
// system has no thread to give, and every other thread starts as usual.

#include <string>
#include <string_view>
#include <vector>

#include "support/command.h"

namespace dravel::testing {

class RefusedThreads {
 public:
  // Builds the shim in a scratch folder of its own and aims it at the functions of the built
  // dravel whose demangled names hold `function` (nm's view of its symbols). A failure to
  // build it, or no such function, fails the test that made it.
  explicit RefusedThreads(std::string_view function)
      : RefusedThreads(std::vector<std::string>{std::string(function)}) {}
  // The same, aimed at the functions whose names hold any of `functions`.
  explicit RefusedThreads(const std::vector<std::string>& functions);

  // The entries that preload the shim into a run.
  const std::vector<std::string>& environment() const { return environment_; }

  // True once the shim has refused a thread. A run through which none was refused had its own
  // pthread_create come first (a sanitizer's): its test has nothing to say.
  bool refusedAny() const;
  // What the shim wrote for the threads it refused: a line "refused" each.
  std::string refusals() const;

 private:
  ScratchDir scratch_;
  std::vector<std::string> environment_;
};

}  // namespace dravel::testing
