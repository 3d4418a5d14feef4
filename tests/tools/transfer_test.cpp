// End-to-end runs of the transfer engine: the real rsync and sshpass for local copies, the
// scripted sshpass for what real peers cannot produce on demand.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

namespace fs = std::filesystem;

// The line of `out` that begins with `prefix`; empty when there is none.
std::string lineStartingWith(const std::string& out, const std::string& prefix) {
  // The first match wins, so a later line with the same prefix goes unseen. The callers pass
  // non-empty prefixes, so an empty result can only mean that no line matched.
  for (const std::string& line : lines(out)) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

// The summary line without its elapsed-time suffix.
std::string summaryOf(const std::string& out) {
  // An output without a summary gives an empty string here, and the comparisons in the tests then
  // fail on it instead of crashing.
  const std::string line = lineStartingWith(out, "[info] > transferred ");
  // The cut is at the first " (", which opens the rate, so "[info] > transferred 0 files, 0 bytes
  // (0.00 bytes/sec) [..." becomes "[info] > transferred 0 files, 0 bytes". Without a " (" find
  // gives npos and the whole line is kept.
  return line.substr(0, line.find(" ("));
}

// Expects that each process the fake logged is gone by the time the run has returned. A child that
// exited but was never waited for still has its pid and would fail this too.
void expectNoChildLeft(const FakeSshpass& fake) {
  for (const FakeCall& call : fake.calls()) {
    // A kill that succeeds leaves errno as it was, so an ESRCH from the call before could
    // otherwise satisfy the second check.
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH is the one error that
    // means it does not; EPERM would mean a live process of another user.
    EXPECT_NE(::kill(static_cast<pid_t>(call.pid), 0), 0) << "call " << call.pid << " still runs";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(LocalTransfer, CopiesATreeByteForByteAndCountsWhatRsyncSent) {
  ScratchDir scratch;
  const std::string source = scratch / "photos";
  // The six files cover a space, nested folders, non-ASCII bytes, a leading dash, an empty file
  // and a line feed in the name. Random bytes hardly compress while the zeros shrink to almost
  // nothing, so under rsync's -z the bytes sent differ from the sum of the file sizes.
  writeFile(source + "/raw/img 1.bin", randomBytes(300000, 1));
  writeFile(source + "/raw/nested/deeper/zeros.bin", std::string(70000, '\0'));
  writeFile(source + "/caf\xc3\xa9 na\xc3\xafve.txt", "non-ASCII name\n");
  writeFile(source + "/-starts with dash", "dash\n");
  writeFile(source + "/empty", "");
  writeFile(source + "/notes/line\nfeed.txt", "a name with a line feed\n");

  const CommandResult result =
      runDravel({source, scratch / "backup", "-c", "3"}, recordingSshpass(scratch));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The source is named without a trailing slash, and its own name reappears below the target:
  // backup/photos, not the files straight in backup.
  EXPECT_EQ(treeOf(source), treeOf(scratch / "backup/photos"));

  // The expected total comes from rsync's own words: the "sent" figure of each recorded output,
  // added up.
  double sent = 0;
  int outputs = 0;
  for (const auto& entry : fs::directory_iterator(scratch / "outputs")) {
    ++outputs;
    const std::string out = readFile(entry.path().string());
    // The leading line feed ties the match to the start of a line, so a "sent " inside a line of
    // the file list is not taken for the summary.
    const size_t at = out.find("\nsent ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string digits;
    // "\nsent " is six characters, so at + 6 is the first digit. Grouping marks are dropped up to
    // the next space: "sent 1,234 bytes" gives "1234".
    for (size_t i = at + 6; i < out.size() && out[i] != ' '; ++i) {
      if (out[i] != ',' && out[i] != '.') digits += out[i];
    }
    sent += std::stod(digits);
  }
  // One output for each of the six files, the empty one included: every file has a transfer of its
  // own.
  EXPECT_EQ(outputs, 6);
  // The comparison below spells the total as a whole number of plain bytes, so the test stops here
  // if the total is no longer below 1048576.
  ASSERT_LT(sent, 1048576);
  EXPECT_EQ(summaryOf(result.out), "[info] > transferred 6 files, " +
                                       std::to_string(static_cast<int64_t>(sent)) + " bytes");
  EXPECT_TRUE(result.out.ends_with("ms]\n")) << result.out;
  EXPECT_TRUE(lineStartingWith(result.out, "[info] > dravel finished - exiting... [") != "");
}

TEST(LocalTransfer, PassesNamesBeginningWithDashAsPaths) {
  ScratchDir scratch;
  writeFile(scratch / "work/-x", "not an option\n");
  // Both names are relative to the working folder given as the third argument, so they reach the
  // command line with the dash in front. An absolute path would hide it.
  const CommandResult result = runDravel({"-x", "-dest"}, {}, scratch / "work");
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile(scratch / "work/-dest/-x"), "not an option\n");
}

TEST(LocalTransfer, CopiesIntoATargetAboveTheWorkingFolder) {
  ScratchDir scratch;
  writeFile(scratch / "work/a.txt", "up and over\n");
  // From work, the target resolves to elsewhere/new beside it. Neither of the two folders exists
  // yet, so the run has to create both.
  const CommandResult result = runDravel({"a.txt", "../elsewhere/new"}, {}, scratch / "work");
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile(scratch / "elsewhere/new/a.txt"), "up and over\n");
}

TEST(LocalTransfer, EmptyDirectoryEndsWithAnEmptySummary) {
  ScratchDir scratch;
  // Folders alone, one inside the other: there is something to walk but no file to transfer.
  fs::create_directories(scratch / "empty/inner");
  const CommandResult result = runDravel({scratch / "empty", scratch / "out"});
  ASSERT_EQ(result.status, 0) << result.out;
  // With nothing sent the rate must still print as 0.00, whatever time has passed.
  EXPECT_NE(result.out.find("[info] > transferred 0 files, 0 bytes (0.00 bytes/sec) ["),
            std::string::npos)
      << result.out;
}

TEST(LocalTransfer, SkippedDirectoryGivesStatusTwo) {
  ScratchDir scratch;
  writeFile(scratch / "tree/readable.txt", "ok\n");
  writeFile(scratch / "tree/locked/hidden.txt", "hidden\n");
  fs::permissions(scratch / "tree/locked", fs::perms::none);
  std::vector<std::string> argv;
  // Permission bits do not stop root, so the locked folder would be read and nothing skipped. The
  // scratch folder is opened to all because the unprivileged run has to create "out" in it.
  if (::geteuid() == 0) {
    // root reads any folder: run as nobody, in folders nobody may use.
    fs::permissions(scratch.path(), fs::perms::all);
    fs::permissions(scratch / "tree", fs::perms::all);
    // These words go in front of the dravel command. The supplementary groups are dropped as well,
    // since they could still carry rights of the caller.
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // For an ordinary user argv is still empty here, and dravel itself becomes the command.
  argv.insert(argv.end(), {dravelBinary(), scratch / "tree", scratch / "out"});
  const CommandResult result = runCommand(argv);
  EXPECT_EQ(result.err, "");
  // Status 2 stands for a run that finished but left something out. The readable file must be
  // counted and copied all the same; its byte count is left open, as the real rsync decides it.
  EXPECT_EQ(result.status, 2) << result.out << result.err;
  EXPECT_NE(result.out.find("[info] > transferred 1 files, "), std::string::npos) << result.out;
  EXPECT_EQ(readFile(scratch / "out/tree/readable.txt"), "ok\n");
}

// Several runs started at the same moment, each creating the same new folder with its first
// file: rsync's folder creation races, and every run must still succeed.
TEST(LocalTransfer, RunsStartedTogetherShareANewFolder) {
  ScratchDir scratch;
  constexpr int kRuns = 8;
  constexpr int kRounds = 4;
  for (int i = 0; i < kRuns; ++i) writeFile(scratch / ("src/f" + std::to_string(i)), "file\n");
  // Whether the runs collide depends on timing, so the race is repeated. Each round has its own
  // target, because a folder left from the round before would leave nothing to create.
  for (int round = 0; round < kRounds; ++round) {
    const std::string target = scratch / ("round" + std::to_string(round) + "/a/b/c");
    // Sized in advance so that each thread writes only its own element; no lock is needed, and the
    // vector never moves while threads hold a reference to it.
    std::vector<CommandResult> results(kRuns);
    std::latch ready(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      // The index is copied because the loop goes on changing it while the threads run. The other
      // captures are references and stay valid, as all threads are joined before the round ends.
      runs.emplace_back([&, i] {
        ready.arrive_and_wait();
        results[i] = runDravel({scratch / ("src/f" + std::to_string(i)), target});
      });
    }
    for (std::thread& run : runs) run.join();
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(results[i].status, 0) << results[i].out;
      EXPECT_EQ(readFile(target + "/f" + std::to_string(i)), "file\n");
    }
  }
}

TEST(FakeTransfer, StartsSshpassWithTheEightArguments) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/one.txt", "1\n");
  const CommandResult result =
      runDravel({fake.scratch() / "src/one.txt", fake.scratch() / "dst"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The arguments are listed without the program's own name. The source operand is at index 5,
  // which is $6 in a scenario's shell text. The target operand names the file itself, not just its
  // folder.
  EXPECT_EQ(calls[0].arguments,
            (std::vector<std::string>{"-p", "", "rsync", "-avz", "--mkpath",
                                      fake.scratch() / "src/one.txt",
                                      fake.scratch() / "dst/one.txt", "--progress"}));
  EXPECT_EQ(summaryOf(result.out), "[info] > transferred 1 files, 2 bytes");
  expectNoChildLeft(fake);
}

// To a remote target the file's path below the target folder travels inside rsync's own
// protocol (-s, -R after the "/./" of the operand), never as text for the remote shell.
TEST(FakeTransfer, StartsARemoteTransferWithTheTargetFolderAlone) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/sub dir/one.txt", "1\n");
  const CommandResult result = runDravel({fake.scratch() / "src", "nas:~/in"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  // One file gives two calls for a remote target. Only the second is the transfer, so the checks
  // look at calls[1].
  ASSERT_EQ(calls.size(), 2u);
  // With -R rsync recreates on the far side what follows "/./", here "src/sub dir/one.txt" below
  // "in/". The "~/" of the target is gone, since a relative remote path already starts in the home
  // folder.
  EXPECT_EQ(calls[1].arguments,
            (std::vector<std::string>{"-p", "", "rsync", "-avz", "--mkpath", "-R",
                                      "--no-implied-dirs", fake.scratch() / "./src/sub dir/one.txt",
                                      "nas:in/", "--progress"}));
  EXPECT_EQ(summaryOf(result.out), "[info] > transferred 1 files, 2 bytes");
  expectNoChildLeft(fake);
}

// One behaviour of the fake for b.txt and what dravel must make of it.
struct StderrCase {
  std::string name;
  // Shell text the fake runs for b.txt. Nothing is transferred unless it calls usual_transfer, and
  // it sets its exit status through the variable "status".
  std::string snippet;
  // The exit status of dravel, not of the snippet: a snippet ending with 12 expects 1 here, one
  // ending with 23 expects 2.
  int status;
  // Each entry is compared as a prefix, and the word FILE in it stands for the full path of b.txt,
  // known only once the scratch folder exists.
  std::vector<std::string> expectedLines;  // lines that must appear, in this order
  bool together = false;                   // ... and one right after the other
};

// GoogleTest finds this by argument-dependent lookup and shows the case by name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const StderrCase& c, std::ostream* out) { *out << c.name; }

class FakeStderrTest : public ::testing::TestWithParam<StderrCase> {};

// With concurrency 1 a.txt is transferred the usual way and adds 2 bytes. The totals then tell
// what became of b.txt: "2 files, 4 bytes" when it counted, "1 files, 2 bytes" when it did not.
TEST_P(FakeStderrTest, JudgesTheTransfer) {
  const StderrCase& c = GetParam();
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/a.txt", "a\n");
  writeFile(fake.scratch() / "src/b.txt", "b\n");
  fake.scenario("b.txt", c.snippet);
  const std::string file = fake.scratch() / "src/b.txt";
  const CommandResult result =
      runDravel({fake.scratch() / "src", fake.scratch() / "dst", "-c", "1"}, fake.environment());
  EXPECT_EQ(result.status, c.status) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  // Marks the line after the last match. Each search starts there, which enforces the order and
  // keeps one printed line from satisfying two entries.
  auto at = printed.begin();
  for (size_t i = 0; i < c.expectedLines.size(); ++i) {
    std::string expected = c.expectedLines[i];
    // Four is the length of "FILE". Only its first occurrence is replaced, so an entry can name
    // the file once. This "at" hides the iterator of the same name until the if ends.
    if (const size_t at = expected.find("FILE"); at != std::string::npos) {
      expected.replace(at, 4, file);
    }
    const auto found = std::find_if(
        at, printed.end(), [&](const std::string& line) { return line.starts_with(expected); });
    // This has to be an ASSERT: going on with printed.end() would step past the end below.
    ASSERT_NE(found, printed.end()) << "missing: " << expected << "\nin:\n" << result.out;
    // The first entry may be found anywhere. For later ones, found equal to at means that no other
    // line was printed in between.
    if (c.together && i > 0) {
      EXPECT_EQ(found, at) << "not right after the line before: " << expected << "\nin:\n"
                           << result.out;
    }
    at = found + 1;
  }
  // A fatal line ends the process at once, without waiting for the transfers at work.
  if (result.status != 1) expectNoChildLeft(fake);
}

// Text on stderr with a failing exit is fatal, except for statuses 23 and 24, which are warnings.
// A failing exit without text is a warning too, and text beside a success is a warning that leaves
// status 0. Carriage returns and blank lines are not text. In PartialTransferIsAWarning the bytes
// of b.txt count though the file does not. Four hundred nines exceed even a double. In
// FolderRaceIsRunAgain the failed attempt's 99 bytes must not count: the total is 4, not 103.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeStderrTest,
    ::testing::Values(
        StderrCase{"TextOfASuccessIsAWarning",
                   "usual_transfer \"$@\"; printf 'rsync: something said\\r\\n' >&2",
                   0,
                   {"[warning] > encountered a warning transferring a file (FILE)",
                    "[warning] > rsync: something said", "[info] > transferred 2 files, 4 bytes"}},
        StderrCase{"TextIsFatal",
                   "usual_transfer \"$@\"; printf 'rsync: something broke\\r\\n' >&2; status=12",
                   1,
                   {"[fatal] > rsync: something broke", "[fatal] > exiting..."},
                   true},
        StderrCase{"SeveralLinesFollowTheirHeader",
                   "printf '\\n\\nfirst\\r\\n\\nsecond\\n\\n' >&2; status=12",
                   1,
                   {"[fatal] > encountered an error transferring a file (FILE | exit status 12)",
                    "[fatal] > first", "[fatal] > second", "[fatal] > exiting..."},
                   true},
        StderrCase{
            "SeveralLinesOfAKilledTransfer",
            "printf 'first\\nsecond\\n' >&2; kill -KILL $$",
            1,
            {"[fatal] > encountered an error transferring a file (FILE | killed by signal 9)",
             "[fatal] > first", "[fatal] > second", "[fatal] > exiting..."},
            true},
        StderrCase{
            "PartialTransferIsAWarning",
            "usual_transfer \"$@\"\n"
            "echo 'rsync: [sender] send_files failed to open \"x\": Permission denied (13)' >&2\n"
            "echo 'rsync error: some files/attrs were not transferred (see previous errors) "
            "(code 23) at main.c(1394) [sender=3.5.0]' >&2\n"
            "status=23",
            2,
            {"[warning] > encountered an error transferring a file (FILE | exit status 23)",
             "[warning] > rsync: [sender] send_files failed to open \"x\": Permission denied "
             "(13)",
             "[warning] > rsync error: some files/attrs were not transferred",
             "[info] > transferred 1 files, 4 bytes"}},
        StderrCase{
            "VanishedDuringTransferIsAWarning",
            "echo 'file has vanished: \"x\"' >&2; status=24",
            2,
            {"[warning] > encountered an error transferring a file (FILE | exit status 24)",
             "[warning] > file has vanished: \"x\"", "[info] > transferred 1 files, 2 bytes"},
            true},
        StderrCase{"OnlyLineFeedsIsSuccess",
                   "usual_transfer \"$@\"; printf '\\n\\n\\n' >&2",
                   0,
                   {"[info] > transferred 2 files, 4 bytes"}},
        StderrCase{"ExitStatusWithoutText",
                   "status=3",
                   2,
                   {"[warning] > encountered an error transferring a file (FILE | exit status 3)",
                    "[info] > transferred 1 files, 2 bytes"}},
        StderrCase{"KilledWithoutText",
                   "usual_transfer \"$@\"; kill -KILL $$",
                   2,
                   {"[warning] > encountered an error transferring a file (FILE | killed by "
                    "signal 9)",
                    "[info] > transferred 1 files, "}},
        StderrCase{"UnreadableByteCount",
                   "printf 'sent %s bytes  received 1 bytes\\n' \"$(printf '9%.0s' {1..400})\"",
                   1,
                   {"[fatal] > encountered an error converting the transferred bytes to int "
                    "(\""}},
        StderrCase{"FolderRaceIsRunAgain",
                   "if [ ! -e \"$FAKE_SSHPASS_SCENARIOS/seen\" ]; then\n"
                   "  touch \"$FAKE_SSHPASS_SCENARIOS/seen\"\n"
                   "  echo 'sending incremental file list'\n"
                   "  echo 'sent 99 bytes  received 1 bytes  100.00 bytes/sec'\n"
                   "  echo 'rsync: [Receiver] mkdir \"/x/dst\" failed: File exists (17)' >&2\n"
                   "  echo 'rsync error: error in file IO (code 11) at main.c(808) "
                   "[Receiver=3.5.0]' >&2\n"
                   "  status=11\n"
                   "else usual_transfer \"$@\"; fi",
                   0,
                   {"[info] > transferred 2 files, 4 bytes"}},
        StderrCase{"FolderRaceIsRunAgainOnlyOnce",
                   "echo 'rsync: [Receiver] mkdir \"/x/dst\" failed: File exists (17)' >&2\n"
                   "status=11",
                   1,
                   {"[fatal] > rsync: [Receiver] mkdir \"/x/dst\" failed: File exists (17)",
                    "[fatal] > exiting..."}}),
    [](const ::testing::TestParamInfo<StderrCase>& info) { return info.param.name; });

TEST(FakeTransfer, FolderRaceRunsTheTransferOnceMore) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/one.txt", "1\n");
  // The scenario fails the same way on every call, so the two calls expected below are the first
  // attempt and a single repeat. A repeat without a limit would never end here.
  fake.scenario("one.txt",
                "echo 'rsync: [Receiver] mkdir \"/x\" failed: File exists (17)' >&2; status=11");
  const CommandResult result =
      runDravel({fake.scratch() / "src/one.txt", fake.scratch() / "dst"}, fake.environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fake.calls().size(), 2u);
}

TEST(FakeTransfer, VanishedFileIsAWarningAndStatusTwo) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/a.txt", "a\n");
  writeFile(fake.scratch() / "src/b.txt", "b\n");
  writeFile(fake.scratch() / "src/c.txt", "c\n");
  // $6 is the source operand, so "${6%/a.txt}/b.txt" turns ".../src/a.txt" into ".../src/b.txt".
  // With concurrency 1 b.txt disappears while a.txt is at work, before its own turn comes.
  fake.scenario("a.txt", "rm -f -- \"${6%/a.txt}/b.txt\"; usual_transfer \"$@\"");
  const CommandResult result =
      runDravel({fake.scratch() / "src", fake.scratch() / "dst", "-c", "1"}, fake.environment());
  EXPECT_EQ(result.status, 2) << result.out;
  EXPECT_NE(result.out.find("[warning] > encountered an error getting file size (" +
                            fake.scratch() / "src/b.txt" + " | No such file or directory)\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(summaryOf(result.out), "[info] > transferred 2 files, 4 bytes");
  // Only a.txt and c.txt reach sshpass. The missing file is noticed when its size is asked for,
  // and the run goes on to the next one.
  EXPECT_EQ(fake.calls().size(), 2u);
}

// Output split into chosen chunks: a pause between writes lets each arrive on its own.
TEST(FakeTransfer, ReadsOutputChunkByChunk) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/split.txt", "s\n");
  writeFile(fake.scratch() / "src/whole.txt", "w\n");
  writeFile(fake.scratch() / "src/chatty.txt", "c\n");
  // The summary split in two is joined whole, and so are the closing lines after it.
  fake.scenario("split.txt",
                "printf '\\r  1 45%%'; sleep 0.5; printf '\\nsent 1,0'; sleep 0.5;"
                "printf '00 bytes  received 1 bytes  1.00 bytes/sec\\ntotal size is 1  spee';"
                "sleep 0.5; printf 'dup is 1.00\\n'");
  // printf turns "%%" into a single percent sign. The progress lines end in a carriage return or
  // line feed at varying points, so chunks do not line up with lines.
  fake.scenario("whole.txt",
                "printf '\\r  1 45%%'; sleep 0.3; printf '\\r  2 100%%\\n'; sleep 0.3;"
                "printf '\\nsent 2,000 bytes  received 1 bytes  1.00 bytes/sec\\n'");
  // "whole.txt" has no closing line: its last summary counts. More output after the closing
  // lines than a pipe holds: it is read and dropped, and its summary does not count.
  fake.scenario("chatty.txt",
                "printf 'sent 30 bytes  received 1 bytes\\ntotal size is 1  speedup is 1.00\\n';"
                "sleep 0.3; head -c 300000 /dev/zero | tr '\\0' 'x'; printf '\\nsent 7 bytes  "
                "received 1 bytes\\n'");
  const CommandResult result =
      runDravel({fake.scratch() / "src", fake.scratch() / "dst"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  // The sum is 1,000 + 2,000 + 30. Reading "sent 1,0" before its other half came would give 10
  // instead of 1000, and counting the late summary of chatty.txt would add 7.
  EXPECT_EQ(summaryOf(result.out), "[info] > transferred 3 files, 3030 bytes");
  expectNoChildLeft(fake);
}

// Start and end times of the fake's calls, in milliseconds from the first start.
struct Span {
  double start;
  double end;
};

std::vector<Span> spansOf(const FakeSshpass& fake) {
  std::vector<Span> spans;
  const std::vector<FakeCall> calls = fake.calls();
  for (const FakeCall& call : calls) {
    // The first call's start is the zero point, subtracted while the values are still in
    // nanoseconds: a start 250,000,000 ns later becomes 250. With no calls the loop does not run,
    // so front() is never asked of an empty list.
    spans.push_back({(call.startNanos - calls.front().startNanos) / 1e6,
                     (call.endNanos - calls.front().startNanos) / 1e6});
  }
  return spans;
}

TEST(FakeTransfer, KeepsAtMostConcurrencyTransfersAtWork) {
  FakeSshpass fake;
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    writeFile(fake.scratch() / ("src/" + name), "x\n");
    // Each transfer outlasts several 100 ms start intervals, so without the limit about four would
    // overlap and the peak would show it.
    fake.scenario(name, "sleep 0.4; usual_transfer \"$@\"");
  }
  const CommandResult result =
      runDravel({fake.scratch() / "src", fake.scratch() / "dst", "-c", "2"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const std::vector<Span> spans = spansOf(fake);
  ASSERT_EQ(spans.size(), static_cast<size_t>(kFiles));
  size_t mostAtOnce = 0;
  // The number at work only rises when a transfer starts, so it is enough to count at each start.
  // The end is exclusive: spans 0 to 400 and 100 to 500 give 2 at 100, while one starting exactly
  // at 400 does not overlap the first.
  for (const Span& probe : spans) {
    const size_t atWork = std::count_if(spans.begin(), spans.end(), [&](const Span& other) {
      return other.start <= probe.start && probe.start < other.end;
    });
    mostAtOnce = std::max(mostAtOnce, atWork);
  }
  // Equality checks both sides: the limit is not exceeded, and the two slots are really used at
  // the same time.
  EXPECT_EQ(mostAtOnce, 2u);
  // Starts are 100 ms apart by the schedule. The fake logs its start only once it runs, and
  // its own start-up time varies on a loaded machine, so each gap is checked loosely and the
  // whole stretch closely.
  for (size_t i = 1; i < spans.size(); ++i) {
    EXPECT_GE(spans[i].start - spans[i - 1].start, 20) << "start " << i;
  }
  // Six starts have five gaps: 500 ms by the schedule, less 50 ms of tolerance, so at least 450.
  EXPECT_GE(spans.back().start - spans.front().start, 100.0 * (kFiles - 1) - 50);
  expectNoChildLeft(fake);
}

TEST(FakeTransfer, ConcurrencyOneRunsStrictlyInTurn) {
  FakeSshpass fake;
  constexpr int kFiles = 3;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    writeFile(fake.scratch() / ("src/" + name), "x\n");
    // Longer than the 100 ms between starts, so a run that kept only to that spacing would start
    // the next file while this one is still at work.
    fake.scenario(name, "sleep 0.2; usual_transfer \"$@\"");
  }
  const CommandResult result =
      runDravel({fake.scratch() / "src", fake.scratch() / "dst", "-c", "1"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kFiles));
  for (size_t i = 0; i < calls.size(); ++i) {
    // Index 5 is the source operand. The files must go in the order of their names: f0, f1, f2.
    EXPECT_EQ(calls[i].arguments[5], fake.scratch() / ("src/f" + std::to_string(i)));
    // The first call has none before it. For the others the pause is measured from the end of the
    // previous transfer, not from its start, which lies at least 200 ms further back.
    if (i > 0) {
      // The end is logged before the fake exits and the start after it runs: the measured
      // gap can only be longer than the real one.
      EXPECT_GE(calls[i].startNanos - calls[i - 1].endNanos, 95'000'000) << "call " << i;
    }
  }
}

}  // namespace
}  // namespace dravel::testing
