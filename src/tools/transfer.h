#pragma once

// The run's copy: one worker per source file under a concurrency gate, a bar per file and a
// Total bar, the folders' passes around the files, and the summary line of the run.

#include <cstdint>

namespace dravel::tools {

// Runs the whole copy: scan, the folders made before the first file, one worker per file with
// at most Concurrency at work, the wait for every bar, the folders' modes and times set after
// the last file, the summary line. True when every listed file was transferred and both folder
// passes worked; a file that vanished, or whose rsync failed without a word or with a partial
// transfer, and a folder pass that failed, are warnings, and make it false.
bool Transfer();

// The children one concurrency slot keeps at once: its transfer and, to a remote target, the
// slot's shared connection, which stays open for the run. Reads Target.
int64_t childrenPerSlot();

}  // namespace dravel::tools
