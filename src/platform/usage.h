#pragma once

// CPU time of this process and of its children, for benchmark builds that report it at exit.

#include <string>

namespace dravel::platform {

// One line (with its line feed) giving the user and system CPU seconds of this process and of
// its waited-for children: "rusage self_user=U self_system=S children_user=U children_system=S".
// A figure that cannot be read is written as -1.
std::string cpuUsageLine();

// Writes cpuUsageLine() to stderr in one write; failures are ignored.
void reportCpuUsage();

}  // namespace dravel::platform
