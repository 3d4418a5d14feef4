#include "tools/ssh.h"

namespace dravel::tools {

std::optional<platform::Error> TestConnection() { return std::nullopt; }

}  // namespace dravel::tools
