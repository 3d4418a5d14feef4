#pragma once

// The remote connection test, run before anything is copied to a remote target.

#include <optional>

#include "platform/error.h"

namespace dravel::tools {

// Runs `ssh HOST 'exit'` through sshpass; an error when it could not be run or said anything
// on its standard error.
std::optional<platform::Error> TestConnection();

}  // namespace dravel::tools
