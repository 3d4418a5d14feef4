/*
 * Makes an older rsync available to tests by downloading two packages with apt, unpacking them
 * without installing, and wrapping the binary in a small script. Both public functions go through
 * one file lock, and under it a marker file decides whether the cached copy is used or rebuilt
 * from nothing. Each step of a rebuild throws on failure, so the marker is written only after the
 * wrapper has run and printed the expected version.
 */
#include "support/bullseye_rsync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCache = "/var/tmp/dravel-bullseye-rsync";
// Used when neither of apt's source files yields an entry that passes the filters below.
const std::string kFallbackMirror = "http://deb.debian.org/debian";

// The first Debian archive that apt's own sources name (not the security archive, which
// has no rsync of its own for a suite).
std::string debianMirror() {
  // A file that cannot be read comes back empty, so its loop runs zero times and the next source
  // is tried.
  for (const std::string& line : lines(readFile("/etc/apt/sources.list.d/debian.sources"))) {
    if (!line.starts_with("URIs:")) continue;
    std::string uri = line.substr(5);
    uri.erase(0, uri.find_first_not_of(" \t"));
    // Keeps the first address only: "URIs: A B" gives "A". With no blank left, erasing from size()
    // removes nothing.
    uri.erase(uri.find_first_of(" \t") == std::string::npos ? uri.size()
                                                            : uri.find_first_of(" \t"));
    if (!uri.empty() && uri.find("security") == std::string::npos) return uri;
  }
  for (const std::string& line : lines(readFile("/etc/apt/sources.list"))) {
    if (!line.starts_with("deb ") || line.find("security") != std::string::npos) continue;
    std::string rest = line.substr(4);
    // Drops an option block: "[arch=amd64] U bullseye main" becomes " U bullseye main", and the
    // next two steps leave "U".
    if (rest.starts_with('[')) rest.erase(0, rest.find(']') + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    return rest.substr(0, rest.find(' '));
  }
  return kFallbackMirror;
}

void runOrThrow(const std::vector<std::string>& argv, const std::string& what,
                const std::string& cwd = {}) {
  CommandOptions options;
  options.cwd = cwd;
  // An empty cwd keeps the test's own folder, and the default timeout of CommandOptions applies.
  const CommandResult result = runCommand(argv, options);
  if (result.status != 0 || result.timedOut) {
    throw std::runtime_error("cannot have Debian 11's rsync: " + what + " failed (status " +
                             std::to_string(result.status) + "): " + result.err + result.out);
  }
}

// The unpacked packages' folder that holds libcrypto.so.1.1.
std::string libraryFolder(const std::string& root) {
  // Searched for rather than spelled out, because Debian's library folder is named after the
  // machine's architecture.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "libcrypto.so.1.1") return entry.path().parent_path();
  }
  throw std::runtime_error("cannot have Debian 11's rsync: libssl1.1 holds no libcrypto.so.1.1");
}

// Fetches and unpacks into kCache; a marker file written last says the copy is whole.
void fetchAndUnpack() {
  // Clears what an interrupted attempt left. A stale package in debs would otherwise be unpacked
  // along with the new ones.
  std::error_code ignored;
  fs::remove_all(kCache + "/apt", ignored);
  fs::remove_all(kCache + "/debs", ignored);
  fs::remove_all(kCache + "/root", ignored);
  fs::remove_all(kCache + "/bin", ignored);
  fs::create_directories(kCache + "/apt/lists/partial");
  fs::create_directories(kCache + "/apt/archives/partial");
  fs::create_directories(kCache + "/debs");
  fs::create_directories(kCache + "/root");
  const std::string mirror = debianMirror();
  writeFile(kCache + "/apt/sources.list",
            "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " + mirror +
                " bullseye main\n");
  // Sources, lists and cache of its own, and an empty status file: apt would otherwise see
  // the machine's installed rsync and pick its version.
  writeFile(kCache + "/apt/status", "");
  // SourceParts keeps the machine's additional source files out. NoLocking turns off apt's own
  // locks; callers already hold the cache's lock.
  const std::vector<std::string> apt = {
      "apt-get", "-q",
      "-o",      "Dir::Etc::SourceList=" + kCache + "/apt/sources.list",
      "-o",      "Dir::Etc::SourceParts=/dev/null",
      "-o",      "Dir::State::Lists=" + kCache + "/apt/lists",
      "-o",      "Dir::Cache=" + kCache + "/apt",
      "-o",      "Dir::State::status=" + kCache + "/apt/status",
      "-o",      "Debug::NoLocking=1",
      "-o",      "APT::Sandbox::User=root"};
  std::vector<std::string> update = apt;
  update.emplace_back("update");
  runOrThrow(update, "apt-get update of bullseye from " + mirror);
  std::vector<std::string> download = apt;
  download.insert(download.end(), {"download", "rsync", "libssl1.1"});
  // apt-get download writes into its working directory, hence the cwd.
  runOrThrow(download, "apt-get download rsync libssl1.1 from " + mirror, kCache + "/debs");
  for (const auto& entry : fs::directory_iterator(kCache + "/debs")) {
    runOrThrow({"dpkg-deb", "-x", entry.path().string(), kCache + "/root"},
               "dpkg-deb -x " + entry.path().filename().string());
  }
  const std::string libraries = libraryFolder(kCache + "/root");
  // The variable is set for this one exec, so the caller's environment stays unchanged. Since exec
  // replaces the shell, signals and the exit status are rsync's own.
  writeFile(kCache + "/bin/rsync", "#!/bin/sh\nLD_LIBRARY_PATH='" + libraries + "' exec '" +
                                       kCache + "/root/usr/bin/rsync' \"$@\"\n");
  fs::permissions(kCache + "/bin/rsync", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  // Running the wrapper proves that the libraries load as well as that the version is right.
  const CommandResult version = runCommand({kCache + "/bin/rsync", "--version"});
  if (version.status != 0 || lines(version.out).empty() ||
      lines(version.out).front() != kBullseyeRsyncVersion) {
    throw std::runtime_error("cannot have Debian 11's rsync: the unpacked rsync does not run: " +
                             version.err + version.out);
  }
  writeFile(kCache + "/ready", "");
}

}  // namespace

std::string bullseyeRsyncBinDir() {
  fs::create_directories(kCache);
  // The lock file lies beside the cache folder, not in it. O_CLOEXEC keeps the programs started
  // during a fetch from holding the lock open.
  const int lock = ::open((kCache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    throw std::runtime_error("cannot lock " + kCache + ".lock");
  }
  try {
    // Tested only with the lock held: a process that waited for another's fetch finds the marker
    // and skips its own.
    if (!fs::exists(kCache + "/ready")) fetchAndUnpack();
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return kCache + "/bin";
}

std::string bullseyeRrsync() {
  // Called for its effect alone: once it returns, the unpacked tree is complete.
  bullseyeRsyncBinDir();
  return kCache + "/root/usr/bin/rrsync";
}

}  // namespace dravel::testing
