#pragma once

// How the process ends. Every ending but the finished run's runs one sequence, on the thread that
// met it (ending.cpp, `endTheRun`), in this order:
//   1. the claim: the first ending wins (log::claimEnding and its kin); any later one prints
//      nothing and changes nothing;
//   2. no child starts any more (platform::stopStartingChildren);
//   3. every child and every process of its groups ends (platform::endRunningChildren);
//   4. the run's private folders go (platform::removeScratchFolders);
//   5. on a signal, the stop report (setStopReport);
//   6. the bounded wait for stdout (log::flushStandardOutputFor, log::kOutputGrace);
//   7. _exit with the ending's status.
// The finished run ends in main (`exit`): its claim (log::claimEndingToFinish) before the finish
// line, the wait for every byte of stdout (log::flushStandardOutput), the status.
//
// The endings:
//
//   finished (0): main, after the container's last frame and the folder pass after the files;
//     `Transfer` has closed the shared connections then (remote::closeRemoteAccess: SIGTERM to
//     each master, SIGKILL after 5 s; their sockets and folder go). Every file was copied (also
//     a file that arrived after a retry). Leaves the final frame, the summary, the finish line;
//     no process and no socket.
//   finished with files left (2): main. A file failed with rsync's partial codes (23, 24) or
//     without text, a folder could not be read, or a folder pass failed. Leaves the same, with a
//     warning per file.
//   finished, stdout failed (1 instead of 0 or 2): main, once the stdout writer has stopped: a
//     write to stdout failed other than with EPIPE. Leaves what stdout took before the failure,
//     and the note on stderr.
//   fatal (1): any thread, log::Fatal, FatalBlock or FatalExiting; also the connection test that
//     got no answer within 30 s, and a file or folder pass whose connection failed once no
//     connection to the host has worked for 15 minutes. Leaves the fatal line(s) and
//     "exiting..."; every process of every transfer, and every shared connection, ended first.
//   signal (128 + N): the signal thread, on SIGTERM, and on SIGINT, SIGHUP or SIGQUIT unless
//     they were ignored at start (SIGTSTP, SIGTTOU, SIGTTIN and SIGCONT stop and continue the
//     job, and end nothing). Leaves the stop line, after the transfers: the last frame (on a
//     terminal) and the summary of what was copied; no finish line.
//   broken pipe (141): the stdout writer, whose write failed with EPIPE. Writes nothing more;
//     every child ended first. It skips the wait for stdout: nothing can be written, and the
//     thread is stdout's writer itself.
//   killed (killed by signal 9, 137 in a shell): the kernel, on SIGKILL, which nothing catches;
//     no ending runs. Leaves the private folders until the next run removes them
//     (platform::removeStaleScratchFolders: a folder of the user, mode 0700, whose `.owner`
//     names a process of this pid namespace and boot that no longer runs); every child gets
//     SIGTERM from the kernel once dravel has gone (the parent-death signal), and ends its
//     transfer with it.
//
// The first ending wins: it claims the ending under the log's lock; from then on every other
// thread that logs waits for good (holding no lock), so a transfer killed by the ending prints
// nothing and cannot change the status. The finished run claims it too, before its finish line:
// a signal after that prints nothing and changes nothing, and one that came first ends the run
// without the finish line (main then waits for good, log::waitForTheEnding). Only a broken pipe
// takes over from the finished run, whose last lines could not be written. A fatal line of the
// thread that holds the ending (the signal thread, during its stop) ends the run at once with
// the holder's status.
//
// Children are ended with SIGTERM, then SIGKILL after a 5 s grace. The process leaves through
// _exit: workers may still be mid-transfer and no destructor may run under them. No child outlives
// dravel in any of these endings, and neither does any process of a transfer: each child starts in
// a process group of its own, and the ending signals (SIGTERM and SIGCONT each round, SIGKILL after
// the grace) every group of each child (platform::childGroups: the child's, and those of its own
// children, which sshpass starts in a session of their own for its terminal), remembered from round
// to round until a round finds one empty (its number may then be given to a process that is none of
// the run's), until no process of them runs: rsync's own processes (a local copy's receiver) are
// among them; a process further down that left its group with `setsid` (an ssh master connection)
// is not, and stays. Then the run's private folders (platform::ScratchFolder, mode 0700: the folder
// passes' lists of names, the shared connections' control sockets) are removed, in every ending:
// only the children read them. From then on no private folder is made (makeScratchFolder fails, and
// its caller's line waits for the ending like any other), so that none appears while the ending
// writes its stop report and waits for stdout.
//
// The shared connections' masters are children like the transfers (each an `sshpass` whose ssh
// runs in the session sshpass made for it, without `ControlPersist`, so it never leaves its
// groups): every ending ends them with the rest. A dravel killed with SIGKILL runs no ending; its
// children still go within a moment: each is started with `PR_SET_PDEATHSIG` (SIGTERM), which
// the kernel sends when the thread that started the child ends, and every child is started by
// the spawner thread, which lives as long as the process (workers and openers end while their
// children run on). SIGTERM ends sshpass with its command (ssh loses the terminal sshpass made
// for it, rsync too), so a master's login and each transfer's session end, and with them the
// server's `rsync --server` (measured: nothing of a `-c 8` run to the tests' sshd, masters,
// transfers or the server's sessions, left 0.4 s after the kill). The child checks after the
// `prctl` that dravel is still its parent, since one that went just before would never send the
// signal.
//
// With the children in groups of their own, Ctrl-C at the terminal reaches dravel alone, and
// the signal thread ends the transfers; Ctrl-Z stops them and ends nothing (platform/signals.h).
//
// Endings never wait on output: no lock an ending needs is held across a write, the ending's own
// lines never wait for room, and no thread it joins ever writes (the renderer only queues). Once
// the children have gone, the ending waits for the stdout writer at most 1.5 s and then exits
// with its own status; what stdout had not taken is dropped. A finished run waits for every
// byte.

#include <functional>

namespace dravel::ending {

// Makes every ending but the finished run's run the sequence above: a fatal line's and a broken
// pipe's (the log's endings) and the first termination signal's (the signal thread's). Call it
// in main before any other thread exists.
void install();

// What a stopped run reports once every child has ended, just before the exit.
using StopReport = std::function<void()>;

// Sets what a stop reports from now on (an empty function: nothing). Setting waits while a
// report runs, so what the old one used may go once this returns; a report that has begun
// ends the process, so then this never returns.
void setStopReport(StopReport report);

}  // namespace dravel::ending
