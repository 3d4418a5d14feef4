// The run's ending as main installs it: a fatal line, a signal and a broken pipe each end every
// running child and remove the private folders before the process exits with the ending's
// status; a signal's stop report runs once the children have gone. Each case runs in a child:
// an ending is for good.

#include "ending/ending.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/background_run.h"
#include "log/log.h"
#include "platform/process.h"
#include "platform/scratch_folder.h"
#include "platform/signals.h"
#include "support/command.h"

namespace dravel::ending {
namespace {

namespace fs = std::filesystem;

// Written straight to stderr, past the log.
void note(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// Whether the process `pid` still runs: not gone, and no zombie.
bool runs(pid_t pid) {
  const char state = testing::stateOf(pid);
  return state != '?' && state != 'Z' && state != 'X';
}

// Points stdout at a pipe whose reader has gone.
void breakStdout() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  ::close(ends[0]);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
}

// One way to end the run, met in the child once a sleeper runs and a private folder exists.
struct EndingCase {
  std::string title;
  std::function<void()> end;
  std::string out;
  int status;
  bool stopReport;  // whether the stop report ran
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.title; }

class EndingSequence : public ::testing::TestWithParam<EndingCase> {};

// The child's sleeper and private folder, for its stop report.
pid_t gSleeper = -1;
std::string gFolder;

TEST_P(EndingSequence, EndsTheChildrenAndRemovesTheFoldersFirst) {
  const testing::ScratchDir scratch;
  const EndingCase& endingCase = GetParam();
  const testing::CommandResult result = testing::runInChild([&] {
    // As main does, before any other thread exists.
    platform::blockRunSignals();
    platform::ignoreBrokenPipes();
    install();
    if (platform::startSignalThread()) note("no signal thread; ");
    const platform::SpawnResult sleeper = platform::spawnProcess("sleep", {"60"});
    platform::ScratchFolderResult folder =
        platform::makeScratchFolder("dravel-end", scratch.path());
    if (sleeper.error || !folder.folder) {
      note("not set up; ");
      return;
    }
    note(std::to_string(sleeper.child.pid) + " " + folder.folder->path() + "\n");
    gSleeper = sleeper.child.pid;
    gFolder = folder.folder->path();
    setStopReport([] {
      note(std::string("report: sleeper ") + (runs(gSleeper) ? "runs" : "ended") + ", folder " +
           (fs::exists(gFolder) ? "left" : "removed") + "\n");
    });
    endingCase.end();
    while (true) ::pause();
  });
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.out, endingCase.out);
  EXPECT_EQ(result.status, endingCase.status);
  const std::vector<std::string> notes = testing::lines(result.err);
  ASSERT_EQ(notes.size(), endingCase.stopReport ? 2u : 1u) << result.err;
  const size_t space = notes[0].find(' ');
  ASSERT_NE(space, std::string::npos) << result.err;
  EXPECT_FALSE(runs(std::stoi(notes[0].substr(0, space))));
  EXPECT_FALSE(fs::exists(notes[0].substr(space + 1)));
  if (endingCase.stopReport) {
    EXPECT_EQ(notes[1], "report: sleeper ended, folder removed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingSequence,
    ::testing::Values(
        EndingCase{"Fatal", [] { log::Fatal("given source does not exist", {"nope"}); },
                   "[fatal] > given source does not exist (nope)\n[fatal] > exiting...\n", 1,
                   false},
        EndingCase{"Signal", [] { ::kill(::getpid(), SIGTERM); },
                   "[error] > stopping on a signal, ending the running transfers (SIGTERM)\n",
                   128 + SIGTERM, true},
        EndingCase{"BrokenPipe",
                   [] {
                     breakStdout();
                     log::Info("starting dravel...");
                   },
                   "", log::kBrokenPipeStatus, false}),
    [](const auto& info) { return info.param.title; });

}  // namespace
}  // namespace dravel::ending
