// The display around job control, in an interactive bash on a terminal, as a user meets it:
// Ctrl-Z leaves the last frame whole above the shell's lines, nothing is drawn while the run
// goes on in the background, and back in the foreground the frames start below the shell's
// last line. A run in the background that writes under `stty tostop` is stopped with its
// transfers. The transfers are the real sshpass and rsync, slowed down.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/interactive_shell.h"
#include "support/scrollback_terminal.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kColumns = 100;
constexpr int kRows = 30;
// What the user types to start the run, in the scratch folder, with dravel on PATH.
const std::string kRunCommand = "dravel tree copy -c 2";

// A shell in the fake's scratch folder, where `dravel` runs the built program and the bars
// are drawn whatever TERM the tests run under.
std::vector<std::string> shellEnvironment(const FakeSshpass& fake) {
  const std::string bin = fake.scratch() / "dravel-bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(dravelBinary(), bin + "/dravel");
  std::vector<std::string> env;
  for (const std::string& entry : fake.environment()) {
    env.push_back(entry.starts_with("PATH=") ? "PATH=" + bin + ":" + entry.substr(5) : entry);
  }
  env.emplace_back("TERM=xterm");
  // The prompt and nothing else between the commands.
  env.emplace_back("PS1=$ ");
  env.emplace_back("PROMPT_COMMAND=");
  env.emplace_back("HISTFILE=/dev/null");
  return env;
}

// True once the shell has written its prompt after everything it wrote before `from`.
bool promptSince(const InteractiveShell& shell, size_t from) {
  return shell.screen().find("$ ", from) != std::string::npos;
}

// True once the run has written its finish line and the shell its prompt after it.
bool finishedWithPrompt(const InteractiveShell& shell) {
  const size_t finished = shell.screen().find("dravel finished - exiting...");
  return finished != std::string::npos && promptSince(shell, finished);
}

// The row of the shell's line for the stopped job; rows.size() when there is none.
size_t stoppedRowOf(const std::vector<std::string>& rows) {
  for (size_t row = 0; row < rows.size(); ++row) {
    if (rows[row].starts_with("[1]+") && rows[row].find("Stopped") != std::string::npos) {
      return row;
    }
  }
  return rows.size();
}

// Both slow transfers at work, and a frame of the bars on the terminal.
bool barsLiveWithBothTransfers(const InteractiveShell& shell) {
  bool a = false;
  bool b = false;
  for (const ProcessInfo& process : runProcessesBelow(shell.pid())) {
    if (process.name != "rsync") continue;
    a = a || process.commandLine.find("a_slow.bin") != std::string::npos;
    b = b || process.commandLine.find("b_slow.bin") != std::string::npos;
  }
  return a && b && shell.screen().find("Total") != std::string::npos;
}

// The row of `rows` from `from` on that is exactly `text`; rows.size() when there is none.
size_t rowOf(const std::vector<std::string>& rows, const std::string& text, size_t from) {
  for (size_t row = from; row < rows.size(); ++row) {
    if (rows[row] == text) return row;
  }
  return rows.size();
}

size_t count(const std::string& text, const std::string& piece) {
  size_t found = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

std::string shown(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

struct ResumeCase {
  std::string name;
  // What the user types after Ctrl-Z, one command a line, the last of them `fg`; and what
  // the shell writes for each of them, a row each, in order (the run's own rows after `fg`
  // excepted).
  std::vector<std::string> commands;
  std::vector<std::string> shellRows;
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class DisplayAroundJobControl : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(DisplayAroundJobControl, DrawsOverNothingOfTheShell) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  // Several seconds each at 50 kB/s: the run goes on in the background and after `fg`.
  writeFile(scratch / "tree/a_slow.bin", randomBytes(400 << 10, 3));
  writeFile(scratch / "tree/b_slow.bin", randomBytes(400 << 10, 4));
  fake.scenario("a_slow.bin", kSlowTransfer);
  fake.scenario("b_slow.bin", kSlowTransfer);
  InteractiveShell shell(shellEnvironment(fake), kColumns, kRows, scratch.path());
  ASSERT_TRUE(waitFor([&] { return promptSince(shell, 0); }, seconds(30))) << shell.screen();
  shell.type(kRunCommand + "\n");
  ASSERT_TRUE(waitFor([&] { return barsLiveWithBothTransfers(shell); }, seconds(60)))
      << shell.screen();
  // A few frames, each over the last.
  std::this_thread::sleep_for(milliseconds(500));

  shell.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), true); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();
  ASSERT_TRUE(waitFor(
      [&] {
        const size_t at = shell.screen().find("Stopped");
        return at != std::string::npos && promptSince(shell, at);
      },
      seconds(30)))
      << shell.screen();

  for (const std::string& command : GetParam().commands) {
    const size_t before = shell.screen().size();
    shell.type(command + "\n");
    if (command == "fg") break;
    ASSERT_TRUE(waitFor([&] { return promptSince(shell, before + command.size()); }, seconds(30)))
        << shell.screen();
    // Many redraw periods of a run that goes on in the background.
    std::this_thread::sleep_for(milliseconds(800));
  }
  const std::string beforeForeground = shell.screen();
  const size_t stoppedAt = beforeForeground.find("Stopped");
  ASSERT_NE(stoppedAt, std::string::npos);
  EXPECT_EQ(beforeForeground.find("[info]", stoppedAt), std::string::npos)
      << "drawn while stopped or in the background:\n"
      << beforeForeground.substr(stoppedAt);

  ASSERT_TRUE(waitFor([&] { return runProcessesBelow(shell.pid()).empty(); }, seconds(120)))
      << shell.screen();
  ASSERT_TRUE(waitFor([&] { return finishedWithPrompt(shell); }, seconds(30))) << shell.screen();
  shell.type("echo \"status-$?\"; exit\n");
  ASSERT_NE(shell.waitForExit(seconds(30)), -1) << shell.screen();
  // Back in the foreground the bars are live again, frame after frame, before the final one.
  const std::string afterForeground = shell.screen().substr(beforeForeground.size());
  EXPECT_GE(count(afterForeground, "Total"), 3U) << afterForeground;

  ScrollbackTerminal terminal(kColumns, kRows);
  terminal.write(shell.screen());
  const std::vector<std::string> rows = terminal.everything();

  // The frame from before the stop stays whole, and the shell's lines follow it as written:
  // the echo of Ctrl-Z at the start of its own row, the job's Stopped line, every command
  // typed and what the shell wrote for it.
  const size_t stoppedRow = stoppedRowOf(rows);
  ASSERT_LT(stoppedRow, rows.size()) << shown(rows);
  ASSERT_GE(stoppedRow, 2U) << shown(rows);
  // The echo of Ctrl-Z, or an empty row where a frame queued before the stop has gone over it.
  EXPECT_TRUE(rows[stoppedRow - 1] == "^Z" || rows[stoppedRow - 1].empty()) << shown(rows);
  EXPECT_TRUE(rows[stoppedRow - 2].starts_with("[info] > Total ")) << shown(rows);
  EXPECT_NE(rows[stoppedRow].find(kRunCommand), std::string::npos) << shown(rows);
  size_t row = stoppedRow;
  for (size_t index = 0; index < GetParam().commands.size(); ++index) {
    row = rowOf(rows, "$ " + GetParam().commands[index], row + 1);
    ASSERT_LT(row, rows.size()) << GetParam().commands[index] << "\n" << shown(rows);
  }
  // The shell names the job it brings back to the foreground.
  const size_t foregroundRow = row + 1;
  ASSERT_LT(foregroundRow, rows.size()) << shown(rows);
  EXPECT_EQ(rows[foregroundRow], kRunCommand) << shown(rows);
  size_t shellRow = stoppedRow;
  for (const std::string& text : GetParam().shellRows) {
    shellRow = rowOf(rows, text, shellRow + 1);
    EXPECT_LT(shellRow, foregroundRow) << text << "\n" << shown(rows);
  }
  for (size_t between = stoppedRow; between < foregroundRow; ++between) {
    EXPECT_EQ(rows[between].find("[info]"), std::string::npos) << between << "\n" << shown(rows);
  }

  // Below the job's name: the final frame, each line whole, then the summary and the finish
  // line, and the run's status.
  const size_t summaryRow = foregroundRow + 4;
  ASSERT_LT(summaryRow + 3, rows.size()) << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + 1].starts_with("[info] > a_slow.bin ")) << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + 2].starts_with("[info] > b_slow.bin ")) << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + 3].starts_with("[info] > Total 2 / 2")) << shown(rows);
  EXPECT_TRUE(rows[summaryRow].starts_with("[info] > transferred 2 files")) << shown(rows);
  EXPECT_TRUE(rows[summaryRow + 1].starts_with("[info] > dravel finished - exiting..."))
      << shown(rows);
  EXPECT_EQ(rows[summaryRow + 3], "status-0") << shown(rows);
  // No frame anywhere was cut by the stop: a frame's line starts at the start of a row.
  for (const std::string& text : rows) {
    const size_t info = text.find("[info]");
    EXPECT_TRUE(info == std::string::npos || info == 0) << text << "\n" << shown(rows);
  }
  EXPECT_EQ(treeOf(scratch / "copy/tree"), treeOf(scratch / "tree"));
}

INSTANTIATE_TEST_SUITE_P(Resume, DisplayAroundJobControl,
                         ::testing::Values(ResumeCase{"FgAtOnce", {"fg"}, {}},
                                           ResumeCase{"BgACommandThenFg",
                                                      {"bg", "echo marker-$((6 * 7))", "fg"},
                                                      {"[1]+ " + kRunCommand + " &", "marker-42"}}),
                         [](const auto& info) { return info.param.name; });

// Ctrl-Z while the terminal is behind (it has taken nothing for a while, and a frame waits
// half written): the frame is finished before dravel stops, so that the shell's lines start
// below a whole frame.
TEST(DisplayAroundJobControl, CtrlZWhileTheTerminalIsBehindFinishesTheFrame) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  // Many bars, for frames of a few KiB that soon fill the terminal's buffer.
  constexpr int kFiles = 12;
  for (int file = 0; file < kFiles; ++file) {
    const std::string name = "file_" + std::to_string(10 + file) + ".bin";
    writeFile(scratch / ("tree/" + name), randomBytes(500 << 10, 20 + file));
    fake.scenario(name, kSlowTransfer);
  }
  InteractiveShell shell(shellEnvironment(fake), kColumns, kRows, scratch.path());
  ASSERT_TRUE(waitFor([&] { return promptSince(shell, 0); }, seconds(30))) << shell.screen();
  // Ctrl-Z is echoed as the bare byte, which shows nothing.
  shell.type("stty -echoctl; dravel tree copy -c 12\n");
  ASSERT_TRUE(waitFor(
      [&] {
        size_t transfers = 0;
        for (const ProcessInfo& process : runProcessesBelow(shell.pid())) {
          transfers += process.name == "rsync" ? 1 : 0;
        }
        return transfers >= kFiles && shell.screen().find("Total") != std::string::npos;
      },
      seconds(60)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();

  // Frames pile up in the terminal until it takes no more: the next one is written in part
  // and the rest waits.
  shell.pauseReading(true);
  std::this_thread::sleep_for(seconds(4));
  shell.type("\x1a");
  // The terminal takes its output again a moment later, while the stop is under way.
  std::this_thread::sleep_for(milliseconds(100));
  shell.pauseReading(false);
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), true); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();
  ASSERT_TRUE(
      waitFor([&] { return shell.screen().find("Stopped") != std::string::npos; }, seconds(30)))
      << shell.screen();
  shell.type("fg\n");
  ASSERT_TRUE(waitFor([&] { return runProcessesBelow(shell.pid()).empty(); }, seconds(120)))
      << shell.screen();
  ASSERT_TRUE(waitFor([&] { return finishedWithPrompt(shell); }, seconds(30))) << shell.screen();
  shell.type("exit\n");
  ASSERT_NE(shell.waitForExit(seconds(30)), -1) << shell.screen();

  ScrollbackTerminal terminal(kColumns, kRows);
  terminal.write(shell.screen());
  const std::vector<std::string> rows = terminal.everything();
  const size_t stoppedRow = stoppedRowOf(rows);
  ASSERT_LT(stoppedRow, rows.size()) << shown(rows);
  // The shell starts its line on a row of its own, below the frame's last line, whole.
  ASSERT_GE(stoppedRow, 2U) << shown(rows);
  EXPECT_EQ(rows[stoppedRow - 1], "") << shown(rows);
  EXPECT_TRUE(rows[stoppedRow - 2].starts_with("[info] > Total ")) << shown(rows);
  EXPECT_TRUE(rows[stoppedRow - 2].ends_with(" %")) << shown(rows);
  // Below the job's name after `fg`: the final frame, whole, and the summary.
  const size_t foregroundRow = rowOf(rows, "dravel tree copy -c 12", stoppedRow + 1);
  ASSERT_LT(foregroundRow + kFiles + 2, rows.size()) << shown(rows);
  for (size_t row = foregroundRow + 1; row <= foregroundRow + kFiles; ++row) {
    EXPECT_TRUE(rows[row].starts_with("[info] > file_")) << shown(rows);
  }
  EXPECT_TRUE(rows[foregroundRow + kFiles + 1].starts_with("[info] > Total 12 / 12"))
      << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + kFiles + 2].starts_with("[info] > transferred 12 files"))
      << shown(rows);
}

// A run started in the background draws nothing until `fg`, and then its bars start below the
// shell's lines.
TEST(DisplayAroundJobControl, RunStartedInTheBackgroundDrawsOnceInTheForeground) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(300 << 10, 7));
  writeFile(scratch / "tree/b_slow.bin", randomBytes(300 << 10, 8));
  fake.scenario("a_slow.bin", kSlowTransfer);
  fake.scenario("b_slow.bin", kSlowTransfer);
  InteractiveShell shell(shellEnvironment(fake), kColumns, kRows, scratch.path());
  ASSERT_TRUE(waitFor([&] { return promptSince(shell, 0); }, seconds(30))) << shell.screen();
  shell.type(kRunCommand + " &\n");
  ASSERT_TRUE(waitFor(
      [&] {
        const std::vector<ProcessInfo> processes = runProcessesBelow(shell.pid());
        return processes.size() >= 5;  // dravel, 2 sshpass, 2+ rsync
      },
      seconds(60)))
      << shell.screen();
  // Many redraw periods.
  std::this_thread::sleep_for(milliseconds(800));
  const std::string inTheBackground = shell.screen();
  EXPECT_EQ(inTheBackground.find("Total"), std::string::npos) << inTheBackground;
  EXPECT_EQ(inTheBackground.find("\x1b[J"), std::string::npos) << inTheBackground;

  shell.type("fg\n");
  ASSERT_TRUE(waitFor([&] { return runProcessesBelow(shell.pid()).empty(); }, seconds(120)))
      << shell.screen();
  ASSERT_TRUE(waitFor([&] { return finishedWithPrompt(shell); }, seconds(30))) << shell.screen();
  shell.type("echo \"status-$?\"; exit\n");
  ASSERT_NE(shell.waitForExit(seconds(30)), -1) << shell.screen();

  ScrollbackTerminal terminal(kColumns, kRows);
  terminal.write(shell.screen());
  const std::vector<std::string> rows = terminal.everything();
  const size_t foregroundRow = rowOf(rows, kRunCommand, 0);
  ASSERT_LT(foregroundRow + 7, rows.size()) << shown(rows);
  EXPECT_NE(rows[foregroundRow - 1].find("fg"), std::string::npos) << shown(rows);
  for (size_t row = 0; row < foregroundRow; ++row) {
    EXPECT_EQ(rows[row].find("Total"), std::string::npos) << shown(rows);
  }
  EXPECT_TRUE(rows[foregroundRow + 1].starts_with("[info] > a_slow.bin ")) << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + 2].starts_with("[info] > b_slow.bin ")) << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + 3].starts_with("[info] > Total 2 / 2")) << shown(rows);
  EXPECT_TRUE(rows[foregroundRow + 4].starts_with("[info] > transferred 2 files")) << shown(rows);
  EXPECT_EQ(rows[foregroundRow + 7], "status-0") << shown(rows);
}

// Under `stty tostop` the kernel stops a job in the background that writes to the terminal:
// the transfers stop with dravel, and `fg` lets them all go on to the end.
TEST(DisplayAroundJobControl, TostopStopsTheTransfersOfABackgroundRunThatWrites) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(400 << 10, 5));
  writeFile(scratch / "tree/b_slow.bin", randomBytes(400 << 10, 6));
  fake.scenario("a_slow.bin", kSlowTransfer);
  fake.scenario("b_slow.bin", kSlowTransfer);
  // A line logged a few seconds into the run, by then in the background.
  writeFile(scratch / "tree/talk.txt", "talk\n");
  fake.scenario("talk.txt",
                "sleep 3\necho \"a word from the peer on $name\" >&2\nusual_transfer \"$@\"\n");
  InteractiveShell shell(shellEnvironment(fake), kColumns, kRows, scratch.path());
  ASSERT_TRUE(waitFor([&] { return promptSince(shell, 0); }, seconds(30))) << shell.screen();
  shell.type("stty tostop; dravel tree copy -c 3\n");
  ASSERT_TRUE(waitFor([&] { return barsLiveWithBothTransfers(shell); }, seconds(60)))
      << shell.screen();
  shell.type("\x1a");
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), true); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();
  shell.type("bg\n");
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), false); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();

  // The peer's line is the run's first write from the background.
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), true); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();
  std::this_thread::sleep_for(milliseconds(500));
  const std::vector<ProcessInfo> processes = runProcessesBelow(shell.pid());
  EXPECT_TRUE(allInState(processes, true)) << describe(processes);
  EXPECT_GE(processes.size(), 5U) << describe(processes);  // dravel, 2 sshpass, 2+ rsync
  EXPECT_EQ(shell.screen().find("a word from the peer"), std::string::npos) << shell.screen();

  shell.type("fg\n");
  ASSERT_TRUE(waitFor([&] { return runProcessesBelow(shell.pid()).empty(); }, seconds(120)))
      << shell.screen();
  ASSERT_TRUE(waitFor([&] { return finishedWithPrompt(shell); }, seconds(30))) << shell.screen();
  shell.type("echo \"status-$?\"; exit\n");
  ASSERT_NE(shell.waitForExit(seconds(30)), -1) << shell.screen();
  EXPECT_NE(shell.screen().find("a word from the peer on talk.txt"), std::string::npos)
      << shell.screen();
  EXPECT_NE(shell.screen().find("transferred 3 files"), std::string::npos) << shell.screen();
  EXPECT_NE(shell.screen().find("status-0"), std::string::npos) << shell.screen();
}

}  // namespace
}  // namespace dravel::testing
