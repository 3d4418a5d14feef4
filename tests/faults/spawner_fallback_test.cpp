// A run whose spawner thread cannot be started (a shim preloaded into dravel refuses the threads
// that the start of children makes, and only those) starts each child on the thread that asks
// for it, as before there was such a thread: every file is copied.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "faults/refused_threads.h"
#include "support/command.h"

namespace dravel::testing {
namespace {

class WithoutSpawnerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      writeFile(scratch_ / ("tree/d" + std::to_string(i % 2) + "/f" + std::to_string(i)),
                randomBytes(100000, static_cast<unsigned>(i)));
    }
  }

  ScratchDir scratch_;
  // The start of children: the spawner and its start, and the function they may be inlined
  // into.
  const RefusedThreads refused_{
      std::vector<std::string>{"Spawner", "dravel::platform::spawnProcess("}};
};

TEST_F(WithoutSpawnerThread, RunCopiesEveryFile) {
  const CommandResult result =
      runDravel({scratch_ / "tree", scratch_ / "copy", "-c", "3"}, refused_.environment());
  // The program's own pthread_create came first (a sanitizer's): the spawner started after all.
  if (!refused_.refusedAny()) GTEST_SKIP() << "the spawner thread was not refused";
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(scratch_ / "copy/tree"), treeOf(scratch_ / "tree"));
  // Refused once: the run does not ask again for every child.
  EXPECT_EQ(refused_.refusals(), "refused\n");
}

}  // namespace
}  // namespace dravel::testing
