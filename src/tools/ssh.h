#pragma once

// The remote connection test, run before anything is copied to a remote target.

#include <optional>

#include "platform/error.h"

namespace dravel::tools {

// Runs `ssh HOST 'exit'` through sshpass, with the ssh that rsync will run: the words of
// RSYNC_RSH when they run ssh (its port, key and options), else plain ssh, and the user's ssh
// config as it is. When it succeeds, anything it said on its standard error is logged as a
// warning and the test passes; so is the text of a remote side that ssh logged in to and that
// refused the command (a key that may only run rsync), which the transfers then judge. When
// ssh or sshpass fails, an error: its one line of text, or words for its status; a text of
// several lines is logged as a fatal block under "encountered an error connection to the
// remote target" and ends the process here. ssh gets 30 s to end (a key's passphrase asked on
// the terminal that sshpass gives it would never be answered); then it is ended and the test
// fails with words for that. Of its stderr at most 64 KiB are kept, and a cut text ends with
// a line that says how much was left out.
std::optional<platform::Error> TestConnection();

}  // namespace dravel::tools
