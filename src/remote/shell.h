#pragma once

// The remote shell that rsync runs to reach the host, as the text of its -e option: rsync splits
// that text into words itself (at spaces, with '...' and "..." quoting and a doubled quote
// inside quotes for the quote itself) and runs it without a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravel::remote {

// The words rsync makes of a remote-shell text (its -e option, or RSYNC_RSH); none when a quote
// is left open, which rsync refuses too. Pure.
std::optional<std::vector<std::string>> remoteShellWords(std::string_view text);

// The base of the remote shell that rsync runs: the words of RSYNC_RSH as rsync splits them,
// {"ssh"} when it is unset or empty, and the whole text as one word when rsync would refuse it
// (a quote left open), so that nothing of dravel's is added to it. Reads the environment.
std::vector<std::string> remoteShellBase();

// The text that remoteShellWords turns back into `words`: each word that holds a space or a
// quote (or is empty) in single quotes, its single quotes doubled. Pure.
std::string remoteShellText(const std::vector<std::string>& words);

// True when `words` runs OpenSSH's ssh (its first word is ssh, or a path ending in /ssh), to
// which dravel can add its own options. Pure.
bool runsSsh(const std::vector<std::string>& words);

// `words` with `options` put right after the program, before the words that follow it: ssh
// takes each option from the first place that sets it, so they win over the user's own and
// over every ssh config. Pure.
std::vector<std::string> withOptions(const std::vector<std::string>& words,
                                     const std::vector<std::string>& options);

}  // namespace dravel::remote
