/*
 * Holds the run's settings as plain globals and answers questions about the target's form. Both
 * remote checks rest on hostColon, so they agree on where the host part ends.
 */
#include "settings/variables.h"

#include "log/log.h"

namespace dravel::settings {

std::string Source;
std::string Target;
int64_t Concurrency = 0;
bool Verbose = false;
std::string User;
std::string Password;

size_t hostColon(std::string_view target) {
  const size_t colon = target.find(':');
  // Only the first colon counts: a slash before it makes the whole target local, whatever follows.
  if (colon == std::string_view::npos ||
      target.substr(0, colon).find('/') != std::string_view::npos) {
    return std::string_view::npos;
  }
  return colon;
}

bool TargetIsRemote() { return hostColon(Target) != std::string_view::npos; }

bool namesAnAccountsHome(std::string_view target) {
  const size_t colon = hostColon(target);
  if (colon == std::string_view::npos) return false;
  const std::string_view path = target.substr(colon + 1);
  // The size test comes first because a lone "~" has no path[1] to read.
  return path.size() > 1 && path[0] == '~' && path[1] != '/';
}

void setSource(std::string_view source) {
  Source = source;
  log::Debug("set source", {Source});
}

void setTarget(std::string_view target) {
  Target = target;
  log::Debug("set target", {Target});
}

void setConcurrency(int64_t concurrency) {
  Concurrency = concurrency;
  log::Debug("set concurrency", {std::to_string(Concurrency)});
}

void setVerbose(bool verbose) {
  Verbose = verbose;
  // Set before the debug line, so that the new threshold already governs that line.
  log::SetLogLevel(verbose ? log::kDebug : log::kInfo);
  log::Debug("set verbose flag", {Verbose ? "true" : "false"});
}

}  // namespace dravel::settings
