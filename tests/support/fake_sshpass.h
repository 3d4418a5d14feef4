#pragma once

// A scripted sshpass put first on PATH, for what the real rsync and ssh cannot produce on
// demand: chosen output chunks, stderr texts, exit statuses, timing.

#include <cstdint>
#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::testing {

// One call of the fake, from its log.
struct FakeCall {
  int64_t pid = 0;
  int64_t startNanos = 0;
  int64_t endNanos = 0;  // 0 when the call never logged its end
  std::vector<std::string> arguments;
};

class FakeSshpass {
 public:
  FakeSshpass();
  // Plays `bashSnippet` for the transfer of a file named `baseName` ("ssh" for the connection
  // test). The snippet sees the call's arguments as $1..$8 and may set `status`; the function
  // `usual_transfer "$@"` prints rsync's usual lines.
  void scenario(const std::string& baseName, const std::string& bashSnippet);
  // "NAME=value" entries that put the fake first on PATH.
  std::vector<std::string> environment() const;
  // The calls logged so far, in the order they started.
  std::vector<FakeCall> calls() const;
  // A scratch folder for the test's own files.
  const ScratchDir& scratch() const { return scratch_; }

 private:
  ScratchDir scratch_;
};

}  // namespace dravel::testing
