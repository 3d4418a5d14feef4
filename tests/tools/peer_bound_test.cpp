// A peer that prints without end: of one child's stderr the first 64 KiB are kept (cut back to
// their last line end), the rest is read and dropped, and the shown text ends with a line that
// says how much was left out. Also a child that leaves behind a grandchild holding its pipes:
// the run goes on without waiting for it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// 10000 distinct lines of 17 bytes: 3855 whole lines fit in 64 KiB (65535 bytes).
const std::string kManyLines = "seq -f 'peer line %06g' 1 10000 >&2\n";
constexpr size_t kKeptLines = 3855;
const std::string kOmitted = "(104465 more bytes of output not shown)";

struct BoundCase {
  std::string name;
  std::string scenario;  // for the file "a.txt"
  int status;
  std::string header;       // the block's header line, level included, before its extras
  std::string headerExtra;  // what follows the file's name among the extras
  std::string level;        // "[warning] > " or "[fatal] > "
  size_t keptLines;
  std::string omittedLine;
  std::string firstLine;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class PeerBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PeerBound, ShowsTheKeptTextAndSaysHowMuchWasLeftOut) {
  const BoundCase& c = GetParam();
  FakeSshpass fake;
  const std::string file = fake.scratch() / "tree/a.txt";
  writeFile(file, "a\n");
  fake.scenario("a.txt", c.scenario);
  const CommandResult result =
      runDravel({file, fake.scratch() / "copy"}, fake.environment(), {}, std::chrono::minutes(2));
  EXPECT_EQ(result.status, c.status) << result.out.substr(0, 2000);
  const std::vector<std::string> printed = lines(result.out);
  size_t header = 0;
  const std::string headerLine = c.header + " (" + file + c.headerExtra + ")";
  while (header < printed.size() && printed[header] != headerLine) ++header;
  ASSERT_LT(header, printed.size()) << result.out.substr(0, 2000);
  ASSERT_GT(printed.size(), header + c.keptLines + 1);
  EXPECT_EQ(printed[header + 1], c.level + c.firstLine);
  for (size_t i = 1; i <= c.keptLines; ++i) {
    ASSERT_TRUE(printed[header + i].starts_with(c.level)) << printed[header + i];
  }
  EXPECT_EQ(printed[header + c.keptLines + 1], c.level + c.omittedLine);
  if (c.level == "[fatal] > ") {
    EXPECT_EQ(printed.back(), "[fatal] > exiting...");
    EXPECT_EQ(printed.size(), header + c.keptLines + 3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerBound,
    ::testing::Values(
        BoundCase{"WarningOfACopiedFile", kManyLines + "usual_transfer \"$@\"\n", 0,
                  "[warning] > encountered a warning transferring a file", "", "[warning] > ",
                  kKeptLines, kOmitted, "peer line 000001"},
        BoundCase{"FatalFailure", kManyLines + "status=12\n", 1,
                  "[fatal] > encountered an error transferring a file", " | exit status 12",
                  "[fatal] > ", kKeptLines, kOmitted, "peer line 000001"},
        BoundCase{"PartialTransfer", kManyLines + "status=23\n", 2,
                  "[warning] > encountered an error transferring a file", " | exit status 23",
                  "[warning] > ", kKeptLines, kOmitted, "peer line 000001"},
        // One line longer than the bound is still a text of several lines: the line, cut at
        // 64 KiB, and the count of what was left out.
        BoundCase{"OneEndlessLine", "head -c 70000 /dev/zero | tr '\\0' x >&2\nstatus=12\n", 1,
                  "[fatal] > encountered an error transferring a file", " | exit status 12",
                  "[fatal] > ", 1, "(4464 more bytes of output not shown)",
                  std::string(65536, 'x')}),
    [](const auto& info) { return info.param.name; });

// A sanitizer's own memory is not the program's: the bound is checked in the normal build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(PeerBound, FourPeersPrintingAHundredMegabytesEachKeepTheMemorySmall) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build's memory is not the program's";
  FakeSshpass fake;
  std::vector<std::string> words = {fake.scratch() / "tree", fake.scratch() / "copy", "-c", "4"};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    writeFile(fake.scratch() / ("tree/" + name), "f\n");
    fake.scenario(name,
                  "yes 'the peer says this again and again' | head -c 100000000 >&2\n"
                  "usual_transfer \"$@\"\n");
  }
  std::vector<std::string> argv = {dravelBinary()};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::vector<std::string> env = fake.environment();
  // In a child of its own, whose only waited-for descendants are dravel and what dravel
  // started: the largest resident size among them is dravel's, at most.
  const CommandResult measured = runInChild([&] {
    CommandOptions options;
    options.env = env;
    const CommandResult run = runCommand(argv, options);
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const std::string report =
        std::to_string(run.status) + " " + std::to_string(usage.ru_maxrss) + "\n" + run.out;
    (void)!::write(STDOUT_FILENO, report.data(), report.size());
  });
  const std::vector<std::string> printed = lines(measured.out);
  ASSERT_GE(printed.size(), 1u);
  const size_t space = printed[0].find(' ');
  ASSERT_NE(space, std::string::npos) << printed[0];
  EXPECT_EQ(printed[0].substr(0, space), "0") << measured.out.substr(0, 3000);
  const long peakKiB = std::stol(printed[0].substr(space + 1));
  RecordProperty("peak_resident_kib", std::to_string(peakKiB));
  EXPECT_LT(peakKiB, 64 * 1024) << "peak resident size " << peakKiB << " KiB";
  EXPECT_NE(measured.out.find("(99934480 more bytes of output not shown)"), std::string::npos)
      << measured.out.substr(0, 3000);
}

// What a transfer and the connection test left behind holds their stdout and stderr for a
// minute: the run reads on for a second after each child's end, then goes on without it.
TEST(HeldPipes, AGrandchildThatKeepsThePipesOpenDoesNotHoldTheRun) {
  FakeSshpass fake;
  const std::string pids = fake.scratch() / "sleepers";
  const std::string leaveSleeper = "sleep 60 & echo $! >> '" + pids + "'\n";
  writeFile(fake.scratch() / "tree/a.txt", "a\n");
  writeFile(fake.scratch() / "tree/b.txt", "b\n");
  fake.scenario("ssh", leaveSleeper);
  fake.scenario("a.txt", "usual_transfer \"$@\"\n" + leaveSleeper);
  fake.scenario("b.txt", "echo 'said on the way' >&2\nusual_transfer \"$@\"\n" + leaveSleeper);
  const Clock::time_point start = Clock::now();
  const CommandResult result = runDravel({fake.scratch() / "tree", "nas:/srv", "-c", "1"},
                                         fake.environment(), {}, std::chrono::minutes(2));
  const auto took = Clock::now() - start;
  for (const std::string& pid : lines(readFile(pids))) ::kill(std::stoi(pid), SIGKILL);

  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(lines(readFile(pids)).size(), 3u);
  EXPECT_LT(took, std::chrono::seconds(30)) << result.out;
  EXPECT_NE(result.out.find("[info] > transferred 2 files"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[warning] > said on the way"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace dravel::testing
