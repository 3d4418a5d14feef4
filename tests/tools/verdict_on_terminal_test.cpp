// The bars of transfers as the terminal shows them: only a transfer that rsync ended with
// success gets its check mark, whatever percentages its output held before the verdict.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/pty_run.h"

namespace dravel::testing {
namespace {

const std::string kCheckMark = "\xef\x80\x8c";  // U+F00C

// The lines of `screen` (frames and log lines alike) that hold `name`.
std::vector<std::string> linesNaming(const std::string& screen, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& line : lines(screen)) {
    if (line.find(name) != std::string::npos) found.push_back(line);
  }
  return found;
}

const std::string kPartialCode =
    "echo 'rsync error: some files/attrs were not transferred (see previous errors) (code 23) "
    "at main.c(1338) [generator=3.5.0]' >&2; status=23\n";

TEST(VerdictOnTerminal, OnlySuccessCompletesABar) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/printed.bin", "p\n");
  writeFile(fake.scratch() / "src/sale 100% off.pdf", "s\n");
  writeFile(fake.scratch() / "src/works.bin", "w\n");
  // rsync prints 100 % once the data is sent; the receiver's rename then fails.
  fake.scenario("printed.bin",
                "printf 'sending incremental file list\\nprinted.bin\\n'\n"
                "printf '\\r              2 100%%    1.00MB/s    0:00:00 (xfr#1, to-chk=0/1)\\n'\n"
                "sleep 1\n"
                "echo 'rsync: [receiver] rename \"dst/.printed.bin.x\" -> \"printed.bin\" failed: "
                "Permission denied (13)' >&2\n" +
                    kPartialCode);
  // rsync echoes the name, which holds "100%", and fails after a pause without a percentage.
  fake.scenario("sale 100% off.pdf",
                "printf 'sending incremental file list\\nsale 100%% off.pdf\\n'\nsleep 1\n"
                "echo 'rsync: [sender] read errors mapping \"sale 100% off.pdf\": Input/output "
                "error (5)' >&2\n" +
                    kPartialCode);
  fake.scenario("works.bin", "sleep 0.5; usual_transfer \"$@\"");
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");
  const TerminalRun run =
      runOnTerminal({fake.scratch() / "src", fake.scratch() / "dst", "-c", "3"}, env);
  EXPECT_EQ(run.status, 2) << run.screen;

  for (const std::string& name : {std::string("printed.bin"), std::string("sale 100% off.pdf")}) {
    const std::vector<std::string> shown = linesNaming(run.screen, name);
    ASSERT_FALSE(shown.empty()) << name << run.screen;
    bool held = false;
    for (const std::string& line : shown) {
      EXPECT_EQ(line.find(kCheckMark), std::string::npos) << name << ": " << line;
      EXPECT_EQ(line.find("100 %"), std::string::npos) << name << ": " << line;
      if (line.find("99 %") != std::string::npos) held = true;
    }
    EXPECT_TRUE(held) << name << ": the bar shows 99 % until the verdict\n" << run.screen;
    EXPECT_NE(run.screen.find("[warning] > encountered an error transferring a file (" +
                              fake.scratch() / ("src/" + name) + " | exit status 23)"),
              std::string::npos)
        << run.screen;
  }
  bool completed = false;
  for (const std::string& line : linesNaming(run.screen, "works.bin")) {
    if (line.find(kCheckMark) != std::string::npos) completed = true;
  }
  EXPECT_TRUE(completed) << run.screen;
  EXPECT_NE(run.screen.find("[info] > transferred 1 files"), std::string::npos) << run.screen;
}

}  // namespace
}  // namespace dravel::testing
