#include "tools/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "log/log.h"
#include "log/peer_text.h"
#include "platform/child_output.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/scratch_folder.h"
#include "remote/access.h"
#include "settings/variables.h"
#include "tools/rsync_command.h"
#include "tools/rsync_output.h"
#include "tools/target_location.h"

namespace dravel::tools {
namespace {

// The part of a listed `file` below the cleaned source folder `root`; none for a file that is
// not below it (a source that is a file, or a link listed as itself).
std::optional<std::string_view> belowRoot(std::string_view file, std::string_view root) {
  if (file == settings::Source) return std::nullopt;
  if (root == ".") return file;
  if (root == "/") {
    if (!file.starts_with('/') || file.size() == 1) return std::nullopt;
    return file.substr(1);
  }
  if (file.size() <= root.size() + 1 || !file.starts_with(root) || file[root.size()] != '/') {
    return std::nullopt;
  }
  return file.substr(root.size() + 1);
}

// Files of the pass's names, NUL-separated, in a private folder of their own that goes with
// them, and in every ending of the run.
class NameFiles {
 public:
  NameFiles() {
    platform::ScratchFolderResult made = platform::makeScratchFolder("dravel-folders");
    if (!made.folder) {
      error_ = made.error;
      return;
    }
    folder_.emplace(std::move(*made.folder));
  }

  // Writes `names`, each ended by a NUL byte, to the file `name` of the folder; its path, or
  // empty once anything failed (error() says what).
  std::string write(const std::string& name, const std::vector<std::string>& names) {
    if (error_ || !folder_) return {};
    std::string path = folder_->path() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = platform::Error{"cannot write " + path + ": " + platform::errorText(errno)};
      return {};
    }
    std::string bytes;
    for (const std::string& entry : names) {
      bytes += entry;
      bytes += '\0';
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error_ = platform::Error{"cannot write " + path + ": " + platform::errorText(errno)};
        ::close(fd);
        return {};
      }
      done += static_cast<size_t>(wrote);
    }
    if (::close(fd) != 0) {
      error_ = platform::Error{"cannot write " + path + ": " + platform::errorText(errno)};
      return {};
    }
    return path;
  }
  const std::optional<platform::Error>& error() const { return error_; }

 private:
  std::optional<platform::ScratchFolder> folder_;
  std::optional<platform::Error> error_;
};

// What one pass's rsync left behind.
struct PassOutcome {
  platform::ExitStatus status;
  std::string errorText;           // its stderr as kept, line breaks at both ends removed
  uint64_t omittedErrorBytes = 0;  // what came on stderr beyond the kept text
};

// One try of a pass; to a remote Target over the first slot's connection (`tries`). A shared
// connection that failed to connect makes a failed try of its own.
PassOutcome runPassRsync(const std::vector<std::string>& arguments, remote::Tries& tries) {
  remote::SlotShell shell = tries.shell();
  if (shell.connectionFailure) {
    PassOutcome failed;
    failed.status = platform::ExitStatus{false, 255};
    failed.errorText = *shell.connectionFailure;
    return failed;
  }
  platform::SpawnResult spawn = platform::spawnProcess(
      "sshpass", arguments, remote::remoteShellEnvironment(shell.remoteShell));
  if (spawn.error) log::Fatal(spawn.error->text);
  platform::Child& child = spawn.child;
  // rsync prints nothing of its own on stdout here: whatever comes is read and dropped, in
  // the same loop as stderr, so that neither pipe can fill up and stall it.
  const platform::FollowResult followed = platform::followChild(child, {});
  shell.login.end();
  if (followed.stderrError) log::Fatal(followed.stderrError->text);
  // Reaped only once the reading has stopped.
  const platform::WaitResult waited = platform::waitForChild(child.pid);
  if (waited.error) log::Fatal(waited.error->text);
  PassOutcome outcome;
  outcome.status = waited.status;
  bool refusedSession = false;
  outcome.errorText = remote::tryErrorText(followed.keptError, refusedSession);
  outcome.omittedErrorBytes = followed.omittedErrorBytes;
  return outcome;
}

}  // namespace

std::string exactPattern(std::string_view name) {
  if (name.find_first_of("*?[") == std::string_view::npos) return std::string(name);
  std::string pattern;
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

FolderSet folderSetOf(const SourceFileList& files) {
  FolderSet set;
  const std::string root = platform::cleanPath(settings::Source);
  // What a folder's path below the source folder gets in front, as its files' places do: the
  // source folder's own name, or nothing when its contents go straight into the target.
  std::string prefix;
  std::unordered_set<std::string> seen;
  std::string_view lastParent;
  for (size_t index = 0; index < files.size(); ++index) {
    const std::string_view file = files[index];
    const std::optional<std::string_view> below = belowRoot(file, root);
    if (!below) continue;
    if (set.folders.empty()) {
      const std::string remainder = targetRemainder(file);
      if (remainder == *below) {
        set.base = root;
        set.folders.emplace_back(".");
      } else if (remainder.size() > below->size() &&
                 remainder.ends_with("/" + std::string(*below))) {
        prefix = remainder.substr(0, remainder.size() - below->size());
        set.base = platform::parentDir(root);
        set.folders.push_back(prefix.substr(0, prefix.size() - 1));
      } else {
        return {};
      }
      // The target folder itself, named as the files' commands name it: a remote one never
      // holds a name of the tree, which the remote rsync would read as a wildcard.
      set.destination =
          settings::TargetIsRemote() ? remoteTargetFolder() : platform::cleanPath(settings::Target);
    }
    const size_t slash = below->rfind('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view parent = below->substr(0, slash);
    // The walk lists a folder's files together: most files share the last one's parent.
    if (parent == lastParent) continue;
    lastParent = parent;
    for (size_t at = parent.find('/');; at = parent.find('/', at + 1)) {
      const std::string_view folder = at == std::string_view::npos ? parent : parent.substr(0, at);
      if (seen.emplace(folder).second) set.folders.push_back(prefix + std::string(folder));
      if (at == std::string_view::npos) break;
    }
  }
  return set;
}

bool runFolderPass(const FolderSet& set, FolderPass pass) {
  if (set.folders.empty()) return true;
  const std::string what = pass == FolderPass::kBefore
                               ? "preparing the target folders"
                               : "setting the target folders' modes and times";
  NameFiles names;
  // rsync reads "." with the contents of the base folder, as --dirs does: only the folders of
  // the list may pass at the top, everything else there is left out.
  std::vector<std::string> topLevel;
  for (const std::string& folder : set.folders) {
    if (folder != "." && folder.find('/') == std::string::npos) {
      topLevel.push_back("/" + exactPattern(folder));
    }
  }
  // rsync reads an entry of the list that begins with "#" or ";" as a comment, also with
  // --from0: each entry but "." gets "./" in front, which names the same folder.
  std::vector<std::string> listed;
  listed.reserve(set.folders.size());
  for (const std::string& folder : set.folders) {
    listed.push_back(folder == "." ? folder : "./" + folder);
  }
  const std::string list = names.write("folders", listed);
  const std::string included = names.write("top", topLevel);
  if (const std::optional<platform::Error>& error = names.error()) {
    // Without the first pass the files would go into folders made with rsync's own modes,
    // open to every user of the target: nothing is copied then.
    if (pass == FolderPass::kBefore) log::Fatal("encountered an error " + what, {error->text});
    log::Warning("encountered an error " + what, {error->text});
    return false;
  }
  std::vector<std::string> options = {
      "-a",          "--mkpath", "--from0", "--files-from=" + list, "--include-from=" + included,
      "--exclude=/*"};
  // Folders no more open than their source while the files go in, and open to the owner
  // for them, as rsync -a keeps a read-only folder until its files are in.
  if (pass == FolderPass::kBefore) options.emplace_back("--chmod=Du+wx");
  const std::vector<std::string> sources = {set.base == "/" ? set.base : set.base + "/"};
  const std::vector<std::string> arguments = rsyncArguments(options, sources, set.destination, {});
  remote::Tries tries(what, 0);
  PassOutcome run = runPassRsync(arguments, tries);
  // A failed connection is tried again, as a file's is.
  while (tries.again(run.status, log::withoutNotices(log::textLines(run.errorText)))) {
    tries.warnAndPause(log::claimUnshownLines(log::withoutNotices(log::textLines(run.errorText))));
    run = runPassRsync(arguments, tries);
  }

  std::vector<std::string> lines = log::textLines(run.errorText);
  if (run.omittedErrorBytes > 0) lines.push_back(log::omittedOutputLine(run.omittedErrorBytes));
  if (run.status.success()) {
    log::rememberNotices(lines);
    const std::vector<std::string> shown = log::claimUnshownLines(lines);
    if (!shown.empty()) log::Block(log::kWarning, "encountered a warning " + what, {}, shown);
    return true;
  }
  const std::string ending = platform::describeExit(run.status);
  std::vector<std::string> shown = log::claimUnshownLines(lines);
  if (shown.empty()) shown = lines;
  if (shown.empty()) {
    log::Warning("encountered an error " + what, {ending});
  } else {
    log::Block(log::kWarning, "encountered an error " + what, {ending}, shown);
  }
  return false;
}

}  // namespace dravel::tools
