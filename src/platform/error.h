#pragma once

// The error value returned by operations that can fail; the caller decides what to do.

#include <string>

namespace dravel::platform {

struct Error {
  // What went wrong, in the platform's own words (strerror text and the like).
  std::string text;
};

// The system's text for an errno value.
std::string errorText(int errnoValue);

}  // namespace dravel::platform
