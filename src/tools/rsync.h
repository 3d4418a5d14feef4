#pragma once

// The transfer engine: one rsync (through sshpass) per source file under a concurrency gate,
// with a live bar per file and a Total bar, and the summary line of the run.

#include <cstdint>
#include <string>
#include <string_view>

#include "progress/progress.h"

namespace dravel::tools {

// The destination of one listed source path under Target: a local path, or host:path for a
// remote Target. Pure text; reads Source and Target only.
std::string getTargetLocation(std::string_view source);

// The path below Target's folder that getTargetLocation puts `source` at: relative, cleaned.
std::string targetRemainder(std::string_view source);

// A remote Target's folder as rsync must name it: the host part with its ":", then the path,
// cleaned, with a leading "~" or "~/" dropped (rsync gets the path without a shell, and that
// folder is the session's starting folder, which an empty path names), ending with "/" unless
// empty, so that rsync reads it as a folder even for a single file. getTargetLocation of a
// source is this folder joined with its targetRemainder.
std::string remoteTargetFolder();

// Runs the whole copy: scan, the folders made before the first file, one worker per file with
// at most Concurrency at work, the wait for every bar, the folders' modes and times set after
// the last file, the summary line. True when every listed file was transferred and both folder
// passes worked; a file that vanished, or whose rsync failed without a word or with a partial
// transfer, and a folder pass that failed, are warnings, and make it false.
bool Transfer();

// Copies one file with rsync, moving `bar` with rsync's percentages and adding the bytes
// rsync reports as sent to the running total; true when the file was transferred. Of what
// the peers say on stderr, only lines not shown before in the run count: with a success they
// are a warning; with rsync's partial-transfer codes 23 and 24 a warning that the file was not
// copied, as is any failure without a word (both abort `bar` and give false); with any other
// failure they end the process.
bool transferFile(progress::Bar& bar, std::string_view file);

// Adds the Total bar (`total` set) or a file bar to `barcontainer`.
progress::Bar& createProgressBar(progress::Container& barcontainer, std::string_view name,
                                 int64_t max, int64_t priority, bool total);

// What createProgressBar adds, with both elapsed-time clocks started at `start`; the name is
// shown through escapeForDisplay.
progress::BarOptions progressBarOptions(std::string_view name, int64_t max, int64_t priority,
                                        bool total, progress::Clock::time_point start);

// A colour for a bar's texts: an SGR code (31 red, 32 green, 33 yellow).
struct Colour {
  int code = 0;
};
// A text function that puts its argument into `colour` while the colour switch is on.
progress::TextFunction colorize(Colour colour);
// A text function that returns the empty text whatever its argument.
progress::TextFunction decolorize();

}  // namespace dravel::tools
