#pragma once

// What a peer (ssh, sshpass, rsync) says on its standard error, as dravel shows it: one log
// line per line of the text, and each line at most once in a run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravel::log {

// `text` without the carriage returns and line feeds at its start and end; nothing else is
// removed. ssh under sshpass ends its messages with "\r\n".
std::string_view trimLineBreaks(std::string_view text);

// The lines of `text` split at line feeds, each without one carriage return at its end; empty
// lines are left out. Pure.
std::vector<std::string> textLines(std::string_view text);

// The lines that are not among the lines already shown in this run, in their order. Reads the
// set of shown lines, changes nothing; safe from any thread.
std::vector<std::string> unshownLines(const std::vector<std::string>& lines);

// Like unshownLines, and marks the lines it returns as shown, in one step under one lock: of
// two threads that show the same new line at the same moment, only one gets it.
std::vector<std::string> claimUnshownLines(const std::vector<std::string>& lines);

// Marks `lines` as notices: what a peer said on a run that worked (a banner, a host key just
// added, an advisory on the key exchange), which every later connection may say again. Safe
// from any thread.
void rememberNotices(const std::vector<std::string>& lines);

// `lines` without the notices (rememberNotices) and without repeats, in their order: the lines
// that judge a failed run. Whether a line was shown before decides only what is printed.
std::vector<std::string> withoutNotices(const std::vector<std::string>& lines);

// The line that ends a peer's text when `omittedBytes` of it were left out:
// "(N more bytes of output not shown)".
std::string omittedOutputLine(uint64_t omittedBytes);

// `lines` joined with line feeds.
std::string joinedLines(const std::vector<std::string>& lines);

}  // namespace dravel::log
