// A peer's text of several lines while the bars are live: its header and its lines reach the
// terminal as one block, with no frame and no other line between them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/pty_run.h"

namespace dravel::testing {
namespace {

// Files whose transfers draw progress until the test has seen the block on the screen (or
// dravel has gone), so that bars are live before, during and after it.
void addSlowFiles(FakeSshpass& fake) {
  for (const char* name : {"slow1", "slow2", "slow3"}) {
    writeFile(fake.scratch() / ("src/" + std::string(name)), "slow\n");
    fake.scenario(name,
                  "for i in $(seq 1200); do printf '\\r   1 %s%%' $((i % 90)); "
                  "[ -e \"$FAKE_SSHPASS_SCENARIOS/../seen\" ] && break; kill -0 $PPID || break;"
                  "sleep 0.05; done;"
                  "usual_transfer \"$@\"");
  }
}

struct BlockCase {
  std::string name;
  std::string talk;  // what the talking transfer does
  int status;
  std::string block;  // the bytes that must reach the terminal in one piece
};

void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

class BlockOnTerminalTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockOnTerminalTest, StaysWholeWhileBarsAreLive) {
  const BlockCase& c = GetParam();
  FakeSshpass fake;
  addSlowFiles(fake);
  writeFile(fake.scratch() / "src/talker", "t\n");
  // The talker speaks once the test has seen the bars drawn.
  const std::string drawn = fake.scratch() / "fake/drawn";
  const std::string seen = fake.scratch() / "fake/seen";
  fake.scenario("talker", "for i in $(seq 1200); do [ -e '" + drawn +
                              "' ] && break; sleep 0.05; done; " + c.talk);
  std::string block = c.block;
  const std::string file = fake.scratch() / "src/talker";
  for (size_t at = block.find("FILE"); at != std::string::npos; at = block.find("FILE")) {
    block.replace(at, 4, file);
  }
  const std::string header = block.substr(0, block.find('\n'));
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");
  TerminalWatch watch;
  watch.onOutput = [&](const std::string& screen) {
    if (screen.find("slow3") != std::string::npos) writeFile(drawn, "");
    if (screen.find(header) != std::string::npos) writeFile(seen, "");
  };
  const TerminalRun run =
      runOnTerminal({fake.scratch() / "src", fake.scratch() / "dst", "-c", "4"}, env, watch);
  writeFile(seen, "");
  EXPECT_EQ(run.status, c.status) << run.screen;
  const size_t at = run.screen.find(header);
  ASSERT_NE(at, std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.substr(at, block.size()), block) << run.screen;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockOnTerminalTest,
    ::testing::Values(
        BlockCase{"Warning", "printf 'one\\r\\ntwo\\r\\nthree\\r\\n' >&2; usual_transfer \"$@\"", 0,
                  "[warning] > encountered a warning transferring a file (FILE)\n"
                  "[warning] > one\n[warning] > two\n[warning] > three\n"},
        BlockCase{"Fatal", "printf 'one\\ntwo\\nthree\\n' >&2; status=12", 1,
                  "[fatal] > encountered an error transferring a file (FILE | exit status 12)\n"
                  "[fatal] > one\n[fatal] > two\n[fatal] > three\n[fatal] > exiting...\n"}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::testing
