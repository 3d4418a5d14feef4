#include "platform/error.h"

#include <cstring>

namespace dravel::platform {

std::string errorText(int errnoValue) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(errnoValue, buffer, sizeof buffer);
}

}  // namespace dravel::platform
