#include "tools/transfer_file.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/peer_text.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "remote/access.h"
#include "tools/rsync_command.h"
#include "tools/rsync_output.h"

namespace dravel::tools {
namespace {

// Bytes rsync reported as sent, over the whole run.
std::atomic<double> gSentBytes{0};

// What one rsync run left behind once it has ended.
struct RunOutcome {
  std::string errorText;           // its stderr as kept, line breaks at both ends removed
  uint64_t omittedErrorBytes = 0;  // what came on stderr beyond the kept text
  platform::ExitStatus status;
  double sentBytes = 0;
};

// The size of one read of rsync's stdout: the percentage rule reads each chunk on its own, so
// this size is part of the rule.
constexpr size_t kOutputChunk = 1024;

// Runs one rsync; `login`, the login of a transfer that logs in on its own, ends with rsync's
// first line: by then its connection carries its session.
RunOutcome runRsync(progress::Bar& bar, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, remote::LoginTicket& login) {
  platform::SpawnResult spawn = platform::spawnProcess("sshpass", arguments, environment);
  if (spawn.error) login.end();
  if (spawn.error) log::Fatal(spawn.error->text);
  platform::Child& child = spawn.child;

  // stdout and stderr are read in one loop, so that neither can fill up and stall rsync.
  RsyncOutputReader reader;
  platform::FollowOptions options;
  options.stdoutChunk = kOutputChunk;
  options.onStdout = [&](std::string_view chunk) {
    login.end();
    // The connection carries the transfer: the run is not waiting for its host.
    remote::connectionCarried();
    // Whatever rsync still writes after its closing lines is read and dropped, so that it can
    // never stall on a full pipe; it changes neither the bar nor the byte count.
    if (reader.closed()) return;
    const std::optional<int64_t> barValue = reader.read(chunk);
    if (barValue) progress::setBarValue(bar, *barValue);
  };
  const platform::FollowResult followed = platform::followChild(child, options);
  login.end();
  if (followed.stdoutError) {
    log::Warning("encountered an error reading stdout", {followed.stdoutError->text});
  }
  if (followed.stderrError) log::Fatal(followed.stderrError->text);
  const SentReading sent = reader.finish();
  if (sent.conversionError) {
    log::Fatal("encountered an error converting the transferred bytes to int",
               {*sent.conversionError});
  }
  // Reaped only once the reading has stopped: rsync's last lines (the byte summary, the
  // closing statistics) must not be lost.
  const platform::WaitResult waited = platform::waitForChild(child.pid);
  if (waited.error) log::Fatal(waited.error->text);
  RunOutcome outcome;
  outcome.status = waited.status;
  // A session that the server refused over a shared connection (its MaxSessions) is dravel's
  // own business: ssh logged in on its own instead.
  bool refusedSession = false;
  outcome.errorText = remote::tryErrorText(followed.keptError, refusedSession);
  if (refusedSession) log::Debug("a session over a shared connection was refused: logged in alone");
  outcome.omittedErrorBytes = followed.omittedErrorBytes;
  outcome.sentBytes = sent.bytes.value_or(0);
  return outcome;
}

// `lines` of a transfer's text, followed by the line that says how much of it was left out
// when it was cut.
std::vector<std::string> withOmittedLine(std::vector<std::string> lines, const RunOutcome& run) {
  if (run.omittedErrorBytes > 0) lines.push_back(log::omittedOutputLine(run.omittedErrorBytes));
  return lines;
}

// rsync's codes for a partial transfer: some files or attributes could not be copied (23),
// or the source vanished on the way (24). The run can go on without this file.
bool isPartialTransfer(const platform::ExitStatus& status) {
  return !status.signaled && (status.code == 23 || status.code == 24);
}

// Ends the run with `lines`, the new part of a transfer's text (all of it when every line was
// shown before, so that a fatal never comes without its cause). One line stands on its own;
// several follow a header that names the file.
[[noreturn]] void failWithText(std::string_view file, const RunOutcome& run,
                               const std::vector<std::string>& lines) {
  std::vector<std::string> shown = log::claimUnshownLines(lines);
  if (shown.empty()) shown = log::textLines(run.errorText);
  // A cut text is a text of several lines, whatever is left of it.
  if (shown.size() == 1 && run.omittedErrorBytes == 0) log::Fatal(shown.front());
  log::FatalBlock("encountered an error transferring a file",
                  {file, platform::describeExit(run.status)}, withOmittedLine(shown, run));
}

// One try at a file: rsync over the slot's connection, and once more after a folder creation
// race. A slot whose shared connection failed to connect makes a failed try of its own.
RunOutcome tryFile(progress::Bar& bar, std::string_view file, remote::Tries& tries) {
  const std::vector<std::string> arguments = fileTransferArguments(file);
  bool raced = false;
  while (true) {
    remote::SlotShell shell = tries.shell();
    if (shell.connectionFailure) {
      RunOutcome failed;
      failed.status = platform::ExitStatus{false, 255};
      failed.errorText = *shell.connectionFailure;
      return failed;
    }
    RunOutcome run =
        runRsync(bar, arguments, remote::remoteShellEnvironment(shell.remoteShell), shell.login);
    // Notices that working connections print (an advisory on every connection) neither hide
    // the race nor make a verdict of their own; a line shown before still does.
    if (raced || !isFolderRaceFailure(
                     log::joinedLines(log::withoutNotices(log::textLines(run.errorText))))) {
      return run;
    }
    // Another transfer created the same new folder at the same moment; it exists now.
    log::Debug("transferring a file again after a folder creation race", {file});
    raced = true;
  }
}

// What rrsync says when the key may run one rsync at a time (its default lock) and another
// rsync of the key holds it.
constexpr std::string_view kOneAtATime =
    "Another instance of rrsync is already accessing this directory";

// How long a file waits, try after try, for a lock that no transfer of the run holds (another
// client of the login holds it), and the pause between those tries.
constexpr std::chrono::seconds kOneAtATimeLimit{120};
constexpr std::chrono::milliseconds kOneAtATimePause{200};

// The turns of a server that runs one rsync at a time for the login. Until a try is refused by
// that lock, tries run side by side; from then on each try waits for its turn, which comes
// once every try that was at work when the turns began has ended, and the turns taken before
// it, in the order the tries asked. A turn is no lock: its holder spawns, reads and logs with
// it, and a try waits for it with no lock held; mutex_ is a leaf.
class OneAtATime {
 public:
  // Before a try: once the turns have begun, waits for this try's turn. True when the try
  // holds the turn (to hand to leave() and refused()), false when it runs beside the others.
  bool enter() {
    std::unique_lock lock(mutex_);
    if (!begun_) {
      ++besideTries_;
      return false;
    }
    const uint64_t ticket = nextTicket_++;
    changed_.wait(lock, [&] { return besideTries_ == 0 && !held_ && ticket == servedTicket_; });
    held_ = true;
    ++servedTicket_;
    return true;
  }

  // After the try that enter() let in.
  void leave(bool holding) {
    {
      const std::lock_guard lock(mutex_);
      if (holding) {
        held_ = false;
      } else {
        --besideTries_;
      }
    }
    changed_.notify_all();
  }

  // What a try that the lock refused learns.
  struct Refusal {
    bool began = false;         // this refusal began the turns
    bool othersAtWork = false;  // another try of the run was at work: it holds the lock
  };
  // After a try that the lock refused, before its leave(): begins the turns.
  Refusal refused(bool holding) {
    const std::lock_guard lock(mutex_);
    Refusal refusal;
    refusal.began = !begun_;
    begun_ = true;
    refusal.othersAtWork = besideTries_ > (holding ? 0 : 1) || (held_ && !holding);
    return refusal;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;  // a try ended; with mutex_
  bool begun_ = false;               // guarded by mutex_
  int64_t besideTries_ = 0;          // tries at work outside the turns; guarded by mutex_
  bool held_ = false;                // a try holds the turn; guarded by mutex_
  uint64_t nextTicket_ = 0;          // guarded by mutex_
  uint64_t servedTicket_ = 0;        // guarded by mutex_
};

OneAtATime gOneAtATime;

bool refusedAsOneAtATime(const RunOutcome& run) {
  return !run.status.success() && run.errorText.find(kOneAtATime) != std::string::npos;
}

// tryFile, in its turn once the server has said that it runs one rsync at a time. A try that
// the lock refused while another try of the run was at work goes again when that one has
// ended, however long it takes: the run's own transfer holds the lock. Refused while no other
// try was at work (another client of the login holds the lock), it goes again after a short
// pause, keeping its turn, until about two minutes have passed; then its text stands.
RunOutcome tryFileInTurn(progress::Bar& bar, std::string_view file, remote::Tries& tries) {
  using Clock = std::chrono::steady_clock;
  // None while the run's own tries hold the lock.
  constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
  Clock::time_point deadline = kNoDeadline;
  bool holding = gOneAtATime.enter();
  while (true) {
    RunOutcome run = tryFile(bar, file, tries);
    if (!refusedAsOneAtATime(run)) {
      gOneAtATime.leave(holding);
      return run;
    }
    const OneAtATime::Refusal refusal = gOneAtATime.refused(holding);
    if (refusal.began) {
      log::Warning(
          "the remote side runs one rsync at a time for this login: going on one file "
          "at a time");
    }
    const Clock::time_point now = Clock::now();
    if (refusal.othersAtWork) {
      deadline = kNoDeadline;
    } else if (deadline == kNoDeadline) {
      deadline = now + kOneAtATimeLimit;
    } else if (now >= deadline) {
      gOneAtATime.leave(holding);
      return run;
    }
    log::Debug("transferring a file again in its turn", {file});
    progress::setBarValue(bar, 0);
    if (!holding) {
      // Waits for the end of the tries at work beside it, and of the turns before its own.
      gOneAtATime.leave(false);
      holding = gOneAtATime.enter();
    }
    // The lock of a try that has just ended may outlive it on the server for a moment.
    if (!refusal.othersAtWork) std::this_thread::sleep_for(kOneAtATimePause);
  }
}

}  // namespace

bool transferFile(progress::Bar& bar, std::string_view file, size_t slot) {
  remote::Tries tries(file, slot);
  RunOutcome run = tryFileInTurn(bar, file, tries);
  std::vector<std::string> lines = log::withoutNotices(log::textLines(run.errorText));
  // A failed connection (the server refused or dropped it, the link was cut or went silent)
  // is no verdict on the file: it goes again, in its slot, after a pause, until no connection
  // to the host has worked for 15 minutes, which ends the run.
  while (tries.again(run.status, lines)) {
    tries.warnAndPause(log::claimUnshownLines(lines));
    progress::setBarValue(bar, 0);
    run = tryFileInTurn(bar, file, tries);
    lines = log::withoutNotices(log::textLines(run.errorText));
  }
  gSentBytes.fetch_add(run.sentBytes);

  if (run.status.success()) {
    // The file is there: what the peers said on the way is a warning, not a failure.
    progress::setBarValue(bar, 100);
    const std::vector<std::string> said = log::textLines(run.errorText);
    log::rememberNotices(said);
    const std::vector<std::string> shown = log::claimUnshownLines(said);
    if (!shown.empty()) {
      log::Block(log::kWarning, "encountered a warning transferring a file", {file},
                 withOmittedLine(shown, run));
    } else if (!run.errorText.empty()) {
      log::Debug("encountered the same warning again", {file});
    }
    return true;
  }
  if (!lines.empty() && !isPartialTransfer(run.status)) failWithText(file, run, lines);

  const std::string ending = platform::describeExit(run.status);
  if (lines.empty()) {
    log::Warning("encountered an error transferring a file", {file, ending});
  } else {
    log::Block(log::kWarning, "encountered an error transferring a file", {file, ending},
               withOmittedLine(log::claimUnshownLines(lines), run));
  }
  progress::abortBar(bar);
  return false;
}

double sentBytes() { return gSentBytes.load(); }

void resetSentBytes() { gSentBytes.store(0); }

}  // namespace dravel::tools
