#include "tools/transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "ending/ending.h"
#include "log/log.h"
#include "platform/error.h"
#include "platform/path.h"
#include "progress/progress.h"
#include "remote/access.h"
#include "settings/variables.h"
#include "tools/bar_styles.h"
#include "tools/folders.h"
#include "tools/scanner.h"
#include "tools/summary.h"
#include "tools/transfer_file.h"

namespace dravel::tools {
namespace {

// The concurrency gate: at most `slots` holders at once, each with a slot number of its own.
// The lowest free slot goes first, so that a run keeps using the slots whose connections are
// open.
class Gate {
 public:
  explicit Gate(int64_t slots) {
    for (int64_t slot = 0; slot < slots; ++slot) free_.insert(static_cast<size_t>(slot));
  }
  size_t enter() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    const size_t slot = *free_.begin();
    free_.erase(free_.begin());
    return slot;
  }
  void leave(size_t slot) {
    {
      std::lock_guard lock(mutex_);
      free_.insert(slot);
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<size_t> free_;  // guarded by mutex_
};

// What Transfer shares with its workers, which hold it until their very end: a worker's last
// step (the count-down of filesLeft) still touches it after Transfer may have seen the count
// reach 0.
struct RunState {
  explicit RunState(int64_t files, int64_t slots)
      : filesLeft(static_cast<std::ptrdiff_t>(files)), gate(slots) {}
  std::latch filesLeft;  // one count per file, counted down by its worker's last step
  progress::Container* container = nullptr;
  progress::Bar* totalBar = nullptr;
  std::atomic<int64_t> transferred{0};  // files whose transfer worked
  Gate gate;                            // at most Concurrency workers at once
};

// One file's worker, on a thread of its own once it holds a slot of the gate: its bar, its
// transfer, the count, then the slot given back and filesLeft counted down, on every path.
void transferWorker(const std::shared_ptr<RunState>& run, int64_t index, std::string_view file,
                    size_t slot) {
  struct stat stats {};
  if (::stat(std::string(file).c_str(), &stats) != 0) {
    // The file is named: a warning that does not say which file was not copied is no help to
    // the user.
    const std::string error = platform::errorText(errno);
    log::Warning("encountered an error getting file size", {file, error});
  } else {
    progress::Bar& bar =
        createProgressBar(*run->container, platform::baseName(file), 100, index, false);
    if (transferFile(bar, file, slot)) run->transferred.fetch_add(1);
  }
  progress::incrementBar(*run->totalBar);
  run->gate.leave(slot);
  run->filesLeft.count_down();
}

}  // namespace

int64_t childrenPerSlot() { return settings::TargetIsRemote() ? 2 : 1; }

bool Transfer() {
  resetSentBytes();
  const SourceFileList& sourceFiles = getSourceFiles();
  const auto sourceFileCount = static_cast<int64_t>(sourceFiles.size());

  // The command line never lets a concurrency below 1 through; the gate needs a slot anyway.
  const auto run =
      std::make_shared<RunState>(sourceFileCount, std::max<int64_t>(1, settings::Concurrency));
  const std::unique_ptr<progress::Container> container =
      progress::newProgressContainer(run->filesLeft);
  run->container = container.get();
  const int64_t startMillis = log::unixMillis();
  const auto start = std::chrono::steady_clock::now();
  run->totalBar =
      &createProgressBar(*run->container, "Total", sourceFileCount, sourceFileCount + 1, true);

  const auto logSummary = [run, startMillis, start] {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    log::InfoTimed(summaryLine(run->transferred.load(), sentBytes(), elapsed.count()), startMillis);
  };
  // A run stopped from here on says what it copied: the files transferred by the time every
  // transfer has ended, below the bars as they stand then.
  ending::setStopReport([logSummary, bars = container.get()] {
    progress::drawStoppedFrame(*bars);
    logSummary();
  });

  // The folders are made first, no more open than their source folders, so that a file does
  // not go into a folder that shows it to more users than the source did. When this pass fails
  // (a warning), the files still go: rsync then makes the folders they need with the target's
  // default modes, which may show them to more users until the pass after the last file gives
  // the folders their source folders' modes.
  const FolderSet folders = folderSetOf(sourceFiles);
  // The shared connections are opened at the start, one per slot that the files will use, and
  // kept for the run.
  remote::openRemoteAccess();
  // The other slots' logins overlap with the first folder pass and the first files.
  remote::openConnectionsAhead(static_cast<size_t>(
      std::min<int64_t>(sourceFileCount, std::max<int64_t>(1, settings::Concurrency))));
  bool foldersKept = runFolderPass(folders, FolderPass::kBefore);

  for (int64_t index = 0; index < sourceFileCount; ++index) {
    const size_t slot = run->gate.enter();
    if (index > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string_view file = sourceFiles[static_cast<size_t>(index)];
    try {
      // Detached: a run of millions of files must not keep a finished thread per file.
      std::thread(transferWorker, run, index, file, slot).detach();
    } catch (const std::system_error& error) {
      log::Fatal("encountered an error starting a transfer", {error.what()});
    }
  }

  progress::waitProgressContainer(*container);
  // Once the last file is in: the files changed the folders' times, and a read-only folder
  // was kept open to its owner for them.
  foldersKept = runFolderPass(folders, FolderPass::kAfter) && foldersKept;
  // A finished run leaves no connection and no socket behind.
  remote::closeRemoteAccess();
  logSummary();
  // From here on a stop has nothing to add; the container goes once no report can use it.
  ending::setStopReport({});
  return run->transferred.load() == sourceFileCount && foldersKept;
}

}  // namespace dravel::tools
