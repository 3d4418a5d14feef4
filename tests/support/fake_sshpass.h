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

// A scenario that runs the real sshpass and rsync for the file.
inline const std::string kRealTransfer = "exec /usr/bin/sshpass \"$@\"\n";
// The real transfer at 50 kB/s: a file of a few MB (of randomBytes, which rsync's compression
// cannot shrink) stays at work for a minute or more.
inline const std::string kSlowTransfer =
    "exec /usr/bin/sshpass \"${@:1:3}\" --bwlimit=50 \"${@:4}\"\n";

class FakeSshpass {
 public:
  FakeSshpass();
  // Plays `bashSnippet` for the transfer of a file named `baseName` ("ssh" for the connection
  // test, "folders" for the two runs of the folders alone before and after the files). The snippet
  // sees the call's arguments as $1..$8 and may set `status`; the function `usual_transfer "$@"`
  // prints rsync's usual lines.
  void scenario(const std::string& baseName, const std::string& bashSnippet);
  // "NAME=value" entries that put the fake first on PATH.
  std::vector<std::string> environment() const;
  // The calls logged so far, in the order they started: the transfers and the connection
  // test (not the shared connections that dravel opens).
  std::vector<FakeCall> calls() const;
  // The runs of the folders alone (rsync with --files-from) logged so far, in order.
  std::vector<FakeCall> folderCalls() const;
  // A scratch folder for the test's own files.
  const ScratchDir& scratch() const { return scratch_; }

 private:
  // Every call logged so far, in the order they started.
  std::vector<FakeCall> allCalls() const;

  ScratchDir scratch_;
};

// Puts in `scratch`/bin an sshpass that runs the real one and keeps a copy of what each
// transfer's rsync printed on its stdout, in `scratch`/outputs/out.PID (the runs of the
// folders alone are not kept); returns the environment entry that puts it first on PATH.
std::vector<std::string> recordingSshpass(const ScratchDir& scratch);

}  // namespace dravel::testing
