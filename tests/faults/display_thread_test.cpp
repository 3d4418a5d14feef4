// A run on a terminal whose renderer thread cannot be started (the system gives no thread: the
// shim preloaded into dravel refuses the threads that the progress container starts, and only
// those): it says so once and copies every file without a display, as on a pipe, instead of
// aborting with the log's lines and the job's stops handed to a container that cannot draw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults/refused_threads.h"
#include "support/command.h"
#include "support/pty_run.h"

namespace dravel::testing {
namespace {

TEST(WithoutRendererThread, RunCopiesEveryFileWithoutADisplay) {
  const RefusedThreads refused("dravel::progress::Container::Container(");
  ScratchDir scratch;
  writeFile(scratch / "tree/a.txt", "a\n");
  writeFile(scratch / "tree/sub/b.bin", randomBytes(3000, 5));
  std::vector<std::string> env = refused.environment();
  env.push_back("TERM=xterm");
  const TerminalRun run = runOnTerminal({scratch / "tree", scratch / "copy", "-c", "2"}, env);
  if (!refused.refusedAny()) GTEST_SKIP() << "this build's own pthread_create comes first";
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_EQ(treeOf(scratch / "copy/tree"), treeOf(scratch / "tree"));
  const std::vector<std::string> printed = lines(run.screen);
  std::vector<std::string> warnings;
  for (const std::string& line : printed) {
    if (line.starts_with("[warning]")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[warning] > cannot start the progress display: the run goes on "
                          "without it (Resource temporarily unavailable)"}))
      << run.screen;
  // No frame: no bar and no cursor movement, only lines.
  EXPECT_EQ(run.screen.find("Total"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find("\x1b["), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("[info] > transferred 2 files"), std::string::npos) << run.screen;
}

}  // namespace
}  // namespace dravel::testing
