/*
 * Reads one stat line per numeric entry of /proc into a table, then answers questions about
 * process groups from that table alone. listProcesses does the reading; the other public functions
 * take its result and ask the system nothing, so a process forked later shows up only after a new
 * listing. The entries are read one after another, so the table is not an atomic picture.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace dravel::platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The text of /proc/PID/stat, empty when it cannot be read (the process is gone).
std::string readStat(std::string_view pid) {
  const std::string path = "/proc/" + std::string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // One read is enough: the fields parseStat needs stand near the start of the line.
  std::array<char, 1024> buffer{};
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

// Consumes the number from the front of `text`, so successive calls read successive fields.
bool readNumber(std::string_view& text, pid_t& number) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

// "PID (NAME) STATE PARENT GROUP SESSION ...": the name may hold spaces and ")", so the fields
// after it are read from the last ")".
bool parseStat(std::string_view text, ProcessEntry& entry) {
  const size_t close = text.rfind(')');
  // In "42 (a) b) S 1 42 42" the last ")" is at 8, so the rest starts at 10 with "S". Empty text
  // from readStat fails here, which drops a vanished process.
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  std::string_view rest = text.substr(close + 2);
  const char state = rest.front();
  rest.remove_prefix(1);
  if (!readNumber(rest, entry.parent) || !readNumber(rest, entry.group) ||
      !readNumber(rest, entry.session)) {
    return false;
  }
  // A stopped process (T) still counts as living.
  entry.living = state != 'Z' && state != 'X';
  return true;
}

}  // namespace

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> table;
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return table;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    ProcessEntry process;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), process.pid);
    // The whole name must be a number, which skips entries such as "self".
    if (error != std::errc() || end != name.data() + name.size()) continue;
    if (parseStat(readStat(name), process)) table.push_back(process);
  }
  return table;
}

std::vector<pid_t> childGroups(pid_t child, const std::vector<ProcessEntry>& table) {
  // The child's pid doubles as its group id, so this group is listed even when the table lacks the
  // child.
  std::vector<pid_t> groups = {child};
  for (const ProcessEntry& process : table) {
    if (process.parent == child && process.living &&
        std::find(groups.begin(), groups.end(), process.group) == groups.end()) {
      groups.push_back(process.group);
    }
  }
  return groups;
}

bool groupHasLivingMember(pid_t group, const std::vector<ProcessEntry>& table) {
  return std::any_of(table.begin(), table.end(), [group](const ProcessEntry& process) {
    return process.living && process.group == group;
  });
}

bool groupIsOrphaned(pid_t group, const std::vector<ProcessEntry>& table) {
  for (const ProcessEntry& member : table) {
    if (!member.living || member.group != group) continue;
    for (const ProcessEntry& parent : table) {
      if (parent.pid == member.parent && parent.group != group &&
          parent.session == member.session) {
        return false;
      }
    }
  }
  // Also reached when the group has no living member.
  return true;
}

}  // namespace dravel::platform
