#pragma once

// The processes of the machine as /proc shows them at one moment: enough to find what a child
// started and in which process groups those processes run.

#include <sys/types.h>

#include <vector>

namespace dravel::platform {

// One process: its pid, its parent, its process group and session, and whether it still runs (a
// zombie does not: it has ended and only waits to be reaped).
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool living = false;
};

// Every process /proc lists now; a process that ends while it is read is left out. Empty when
// /proc cannot be read.
std::vector<ProcessEntry> listProcesses();

// The process groups of the child `child` (a transfer's, a shared connection's master, the
// connection test; started in a group of its own) and of what it started: that group, and the
// groups of the child's own children, which sshpass starts in a session of their own (for the
// terminal it gives them). A process deeper down that left its group on
// purpose (an ssh master connection calls setsid) is not among them.
std::vector<pid_t> childGroups(pid_t child, const std::vector<ProcessEntry>& table);

// True when some living process of `table` is in the process group `group`.
bool groupHasLivingMember(pid_t group, const std::vector<ProcessEntry>& table);

// True when the process group `group` is orphaned: no living member has a parent in another
// group of the same session, so no shell is there to continue it once it has stopped.
bool groupIsOrphaned(pid_t group, const std::vector<ProcessEntry>& table);

}  // namespace dravel::platform
