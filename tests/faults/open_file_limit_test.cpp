// Many transfers at once under a low open-file limit: dravel raises its soft limit as far as the
// concurrency needs; where the hard limit is lower too, it runs with the concurrency that fits
// and says so once. Every file is copied either way, to a remote target too, where each slot
// also keeps a shared connection open for the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/link_forwarder.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

struct LimitCase {
  std::string name;
  std::string ulimit;  // the shell's ulimit words that set the limit dravel starts with
  size_t files;
  std::string warning;  // the warning line, empty when none is expected
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class OpenFileLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OpenFileLimit, CopiesEveryFileWithAHundredAtOnce) {
  const LimitCase& c = GetParam();
  FakeSshpass fake;
  for (size_t i = 0; i < c.files; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".txt";
    writeFile(fake.scratch() / ("tree/" + name), name + "\n");
    // Each transfer waits before the real one, so that dozens of them are open at once.
    fake.scenario(name, "sleep 4\n" + kRealTransfer);
  }
  const CommandResult result =
      runCommand({"sh", "-c", "ulimit " + c.ulimit + " 64 && exec \"$0\" \"$@\"", dravelBinary(),
                  fake.scratch() / "tree", fake.scratch() / "copy", "-c", "100"},
                 {fake.environment(), {}, std::chrono::minutes(2)});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(treeOf(fake.scratch() / "copy/tree"), treeOf(fake.scratch() / "tree"));
  const std::vector<std::string> printed = lines(result.out);
  ASSERT_GE(printed.size(), 3u) << result.out;
  EXPECT_EQ(printed[0], "[info] > starting dravel...");
  const auto warnings = std::count_if(printed.begin(), printed.end(), [](const std::string& line) {
    return line.find("open-file limit") != std::string::npos;
  });
  if (c.warning.empty()) {
    EXPECT_EQ(warnings, 0) << result.out;
  } else {
    // Once, before the scan.
    EXPECT_EQ(printed[1], c.warning) << result.out;
    EXPECT_TRUE(printed[2].starts_with("[info] > scanning source...")) << result.out;
    EXPECT_EQ(warnings, 1) << result.out;
  }
  EXPECT_NE(result.out.find("[info] > transferred " + std::to_string(c.files) + " files"),
            std::string::npos)
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFileLimit,
    ::testing::Values(
        // 40 transfers of over 2 s each, started 100 ms apart: about 20 run at once, more than
        // 64 descriptors hold.
        LimitCase{"LowSoftLimitIsRaised", "-S -n", 40, ""},
        LimitCase{
            "LowHardLimitLowersTheConcurrency", "-n", 16,
            "[warning] > lowered the concurrency to fit the open-file limit (8 | asked 100)"}),
    [](const auto& info) { return info.param.name; });

// A remote run at the concurrency that a local run's limit would hold: each slot's shared
// connection holds descriptors beside its transfer, so the concurrency is lowered further, and
// no pipe fails on the way.
TEST(OpenFileLimit, RemoteRunKeepsEverySlotsConnectionWithinTheLimit) {
  SshLab lab;
  // A slow link, so that the slots' transfers are all at work at once.
  const LinkForwarder link(lab.port(), std::chrono::milliseconds(20), 256 * 1024);
  lab.addHost("far", link.port());
  const std::string source = lab.scratch() / "source";
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(source + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
              randomBytes(2 << 20, static_cast<unsigned>(i + 1)));
  }
  const std::string remote = lab.scratch() / "remote";
  const CommandOptions options{lab.environment(), {}, std::chrono::minutes(4)};
  const CommandResult result = runCommand({"sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"",
                                           dravelBinary(), source, "far:" + remote, "-c", "56"},
                                          options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(treeOf(remote + "/source"), treeOf(source)) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  ASSERT_GE(printed.size(), 2u) << result.out;
  EXPECT_TRUE(
      printed[1].starts_with("[warning] > lowered the concurrency to fit the open-file limit ("))
      << result.out;
  EXPECT_TRUE(printed[1].ends_with(" | asked 56)")) << result.out;
  EXPECT_NE(result.out.find("[info] > transferred " + std::to_string(kFiles) + " files"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace dravel::testing
