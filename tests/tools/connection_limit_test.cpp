// A login that waits for an answer nobody gives: a key protected by a passphrase, no agent, and
// ssh asking on the terminal that sshpass gives it. The connection test ends it after 30 s and
// says why, and nothing it started is left running. (The one slow test of the suite.)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ConnectionLimit, AKeyPassphraseNobodyTypesEndsTheRunAfter30Seconds) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "a\n");
  std::vector<std::string> env = lab.environment();
  env.emplace_back("SSH_AUTH_SOCK=");  // no agent that could hold the key
  BackgroundRun run({dravelBinary(), lab.scratch() / "a.txt",
                     std::string(SshLab::kPassphraseHost) + ":" + (lab.scratch() / "remote")},
                    env);
  const int status = run.wait(seconds(120));
  ASSERT_NE(status, -1) << "the connection test did not end\n" << run.out();
  EXPECT_EQ(status, 1) << run.out();
  EXPECT_EQ(lines(run.out()),
            (std::vector<std::string>{
                "[info] > starting dravel...",
                "[fatal] > encountered an error connection to the remote target (the remote "
                "target did not answer within 30 s: a key passphrase or another prompt may be "
                "waiting (dravel logs in with keys only: load the key into ssh-agent))",
                "[fatal] > exiting..."}));
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
  bool sawSsh = false;
  for (const ProcessInfo& process : run.seen()) sawSsh = sawSsh || process.name == "ssh";
  EXPECT_TRUE(sawSsh) << describe(run.seen());
  EXPECT_EQ(run.err(), "");
}

}  // namespace
}  // namespace dravel::testing
