/*
 * Forks a child that burns CPU, reaps it, then checks the layout of the line from cpuUsageLine and
 * that the child's time is counted in it.
 */
#include "platform/usage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

namespace dravel::platform {
namespace {

// Reads "children_user=0.200000" as 0.2; gives -1, which no time can be, when the name or its six
// decimals are missing.
double field(const std::string& line, const std::string& name) {
  const std::regex pattern(name + "=([0-9]+\\.[0-9]{6})");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return -1;
  return std::stod(match[1]);
}

// Burns CPU for about `duration` of wall time.
void spin(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // volatile keeps the compiler from dropping the additions; unsigned may wrap without harm.
  volatile unsigned sink = 0;
  while (std::chrono::steady_clock::now() < end) sink = sink + 1;
}

TEST(CpuUsageLine, GivesOwnAndChildrenTimesInSeconds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    spin(std::chrono::milliseconds(200));
    ::_exit(0);
  }
  int status = 0;
  // Children's times cover only children already waited for, so this must come before the line is
  // taken.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string line = cpuUsageLine();
  EXPECT_TRUE(std::regex_match(line, std::regex("rusage self_user=[0-9]+\\.[0-9]{6} "
                                                "self_system=[0-9]+\\.[0-9]{6} "
                                                "children_user=[0-9]+\\.[0-9]{6} "
                                                "children_system=[0-9]+\\.[0-9]{6}\n")))
      << line;
  // The spinning child's time shows among the children's, however loaded the machine is.
  EXPECT_GT(field(line, "children_user") + field(line, "children_system"), 0.0) << line;
}

}  // namespace
}  // namespace dravel::platform
