/*
 * Formats the CPU times from getrusage as one line of text, built whole first so that a single
 * write can send it to stderr.
 */
#include "platform/usage.h"

#include <sys/resource.h>
#include <unistd.h>

namespace dravel::platform {
namespace {

// Seconds with microseconds, as getrusage gives them.
std::string seconds(const timeval& time) {
  std::string micros = std::to_string(time.tv_usec);
  // Without the zeros the fraction would be wrong: 1 s and 4200 µs must read 1.004200, not 1.4200.
  if (micros.size() < 6) micros.insert(0, 6 - micros.size(), '0');
  return std::to_string(time.tv_sec) + "." + micros;
}

std::string usageFields(int who, const char* prefix) {
  rusage usage{};
  const std::string p(prefix);
  // One call fills both times, so both fail together.
  if (::getrusage(who, &usage) != 0) return p + "_user=-1 " + p + "_system=-1";
  return p + "_user=" + seconds(usage.ru_utime) + " " + p + "_system=" + seconds(usage.ru_stime);
}

}  // namespace

std::string cpuUsageLine() {
  return "rusage " + usageFields(RUSAGE_SELF, "self") + " " +
         usageFields(RUSAGE_CHILDREN, "children") + "\n";
}

void reportCpuUsage() {
  const std::string line = cpuUsageLine();
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace dravel::platform
