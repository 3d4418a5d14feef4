#include "tools/ssh.h"

#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "settings/variables.h"
#include "tools/rsync_output.h"

namespace dravel::tools {

std::optional<platform::Error> TestConnection() {
  const std::string_view target = settings::Target;
  const std::string host(target.substr(0, target.find(':')));
  // ssh would read such a host as one of its options.
  if (host.starts_with('-')) return platform::Error{"invalid host name"};

  std::vector<std::string> arguments;
  if (!settings::Password.empty()) {
    arguments.emplace_back("-p");
    arguments.emplace_back(settings::Password);
  }
  arguments.emplace_back("ssh");
  arguments.emplace_back(settings::User.empty() ? host : settings::User + "@" + host);
  arguments.emplace_back("'exit'");

  platform::SpawnResult spawn = platform::spawnProcess("sshpass", arguments);
  if (spawn.error) return spawn.error;
  platform::Child& child = spawn.child;

  // Both streams at once: ssh may write more to stderr than a pipe holds before it closes
  // stdout (a banner, a chatty proxy command), and then neither side would ever move again.
  std::optional<platform::Error> stdoutError;
  std::thread discarder([&] { stdoutError = platform::drainToEnd(child.stdoutPipe.get()); });
  const platform::ReadAllResult errors = platform::readToEnd(child.stderrPipe.get());
  discarder.join();
  const platform::WaitResult waited = platform::waitForChild(child.pid);

  if (stdoutError) return stdoutError;
  if (errors.error) return errors.error;
  if (waited.error) return waited.error;
  const std::string_view errorText = trimLineBreaks(errors.bytes);
  if (!errorText.empty()) return platform::Error{std::string(errorText)};
  if (!waited.status.success()) {
    return platform::Error{waited.status.signaled
                               ? "ssh was killed by signal " + std::to_string(waited.status.code)
                               : "ssh exited with status " + std::to_string(waited.status.code)};
  }
  return std::nullopt;
}

}  // namespace dravel::tools
