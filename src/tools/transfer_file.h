#pragma once

// One file's transfer: its rsync (through sshpass), its tries after a failed connection and
// in the turns of a server that runs one rsync at a time, and its verdict.

#include <cstddef>
#include <string_view>

#include "progress/progress.h"

namespace dravel::tools {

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

// The bytes rsync reported as sent by every transferFile since the last resetSentBytes.
double sentBytes();
void resetSentBytes();

}  // namespace dravel::tools
