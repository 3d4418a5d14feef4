#pragma once

// The remote connection test, run before anything is copied to a remote target.

#include <optional>

#include "platform/error.h"

namespace dravel::tools {

// Runs `ssh HOST 'exit'` through sshpass. When it succeeds, anything it said on its standard
// error is logged as a warning and the test passes. When it fails, an error: its one line of
// text, or words for its status; a text of several lines is logged as a fatal block under
// "encountered an error connection to the remote target" and ends the process here.
std::optional<platform::Error> TestConnection();

}  // namespace dravel::tools
