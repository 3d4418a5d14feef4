#pragma once

// The transfer engine: one rsync (through sshpass) per source file under a concurrency gate,
// with a live bar per file and a Total bar, and the summary line of the run.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "progress/progress.h"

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

// Copies one file with rsync, moving `bar` with rsync's percentages and adding the bytes
// rsync reports as sent to the running total; true when the file was transferred. Of what
// the peers say on stderr, only lines not shown before in the run count: with a success they
// are a warning; with rsync's partial-transfer codes 23 and 24 a warning that the file was not
// copied, as is any failure without a word (both abort `bar` and give false); with any other
// failure they end the process.
//
// To a remote Target the transfer runs in concurrency slot `slot`, over that slot's shared
// connection when it has one. A try whose connection failed (refused, dropped, cut, silent)
// goes again after a pause, with one warning that names the file, until no connection to the
// host has worked for 15 minutes, in the whole run; then a fatal block that says so first,
// with its last text, ends the process. A server that runs
// one rsync at a time for the login (rrsync's lock) makes the run go on one file at a time,
// with one warning, and the refused file goes again in its turn, once the transfers at work
// before it have ended, however long they take.
bool transferFile(progress::Bar& bar, std::string_view file, size_t slot = 0);

}  // namespace dravel::tools
