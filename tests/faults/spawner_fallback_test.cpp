// A run whose spawner thread cannot be started (a shim preloaded into dravel refuses the threads
// that the start of children makes, and only those) starts each child on the thread that asks
// for it, as before there was such a thread: every file is copied.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::testing {
namespace {

// The code ranges ("START-END ...") of the start of children in the built dravel, from its
// symbols: the spawner and its start, and the function they may be inlined into.
std::string spawnCodeRanges() {
  const CommandResult symbols =
      runCommand({"nm", "--defined-only", "--demangle", "--print-size", dravelBinary()});
  EXPECT_EQ(symbols.status, 0) << symbols.err;
  std::string ranges;
  for (const std::string& line : lines(symbols.out)) {
    std::istringstream fields(line);
    std::string start;
    std::string size;
    std::string type;
    std::string name;
    fields >> start >> size >> type;
    std::getline(fields >> std::ws, name);
    if (type != "t" && type != "T") continue;
    if (name.find("Spawner") == std::string::npos &&
        !name.starts_with("dravel::platform::spawnProcess(")) {
      continue;
    }
    const unsigned long long from = std::stoull(start, nullptr, 16);
    const unsigned long long to = from + std::stoull(size, nullptr, 16);
    std::ostringstream range;
    range << std::hex << from << "-" << to << " ";
    ranges += range.str();
  }
  return ranges;
}

class WithoutSpawnerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string source =
        (std::filesystem::path(__FILE__).parent_path() / "failing_threads.c").string();
    const CommandResult built =
        runCommand({"cc", "-shared", "-fPIC", "-o", scratch_ / "failing_threads.so", source});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string ranges = spawnCodeRanges();
    ASSERT_NE(ranges, "") << "no code of the spawner found in " << dravelBinary();
    environment_ = {"LD_PRELOAD=" + scratch_ / "failing_threads.so",
                    "DRAVEL_FAILING_STARTS=" + ranges,
                    "DRAVEL_REFUSED_STARTS=" + scratch_ / "refused"};
    for (int i = 0; i < 6; ++i) {
      writeFile(scratch_ / ("tree/d" + std::to_string(i % 2) + "/f" + std::to_string(i)),
                randomBytes(100000, static_cast<unsigned>(i)));
    }
  }

  // Skips the test when the shim refused no thread: then the program's own pthread_create
  // came first (a sanitizer's), and the spawner started after all.
  bool shimWasInTheWay() const { return !readFile(scratch_ / "refused").empty(); }

  ScratchDir scratch_;
  std::vector<std::string> environment_;
};

TEST_F(WithoutSpawnerThread, RunCopiesEveryFile) {
  const CommandResult result =
      runDravel({scratch_ / "tree", scratch_ / "copy", "-c", "3"}, environment_);
  if (!shimWasInTheWay()) GTEST_SKIP() << "the spawner thread was not refused";
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(scratch_ / "copy/tree"), treeOf(scratch_ / "tree"));
  // Refused once: the run does not ask again for every child.
  EXPECT_EQ(readFile(scratch_ / "refused"), "refused\n");
}

}  // namespace
}  // namespace dravel::testing
