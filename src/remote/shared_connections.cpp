#include "remote/shared_connections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "log/peer_text.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "remote/policy.h"
#include "remote/shell.h"

namespace dravel::remote {
namespace {

using Clock = std::chrono::steady_clock;

// A socket path must fit sockaddr_un's 108 bytes, with the 17 bytes of the temporary name ssh
// binds first; and ssh reads ControlPath as a line of its config, with "%" tokens and quoting,
// so only plain names are passed.
constexpr size_t kLongestFolder = 80;

bool isSocket(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// How long masters get to end on SIGTERM at the run's end.
constexpr std::chrono::seconds kEndGrace{5};

// How often a master's socket is looked for while it logs in.
constexpr std::chrono::milliseconds kSocketProbe{50};

// How long the logins opened ahead wait for slot 0's to start: its folder pass, and so the
// first file, goes first, unless it is slow to come.
constexpr std::chrono::seconds kFirstLoginHold{5};

}  // namespace

const std::vector<std::string>& keepAliveOptions() {
  // Four unanswered keep-alives 15 s apart: a minute of silence ends the connection. A new
  // connection that gets no greeting in 20 s is given up, within a master's 30 s.
  static const std::vector<std::string> options = {
      "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "-o", "ConnectTimeout=20"};
  return options;
}

bool canHoldSockets(const std::string& folder) {
  if (folder.empty() || folder.size() > kLongestFolder || folder.front() != '/') return false;
  for (const char c : folder) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return true;
}

const std::vector<std::string>& noForwardOptions() {
  static const std::vector<std::string> options = {"-o", "ClearAllForwardings=yes"};
  return options;
}

struct SharedConnections::Master {
  enum class State { kNone, kOpening, kUp, kEnded };
  State state = State::kNone;
  pid_t pid = -1;       // while the child is not reaped
  bool reaped = true;   // the pid may no longer be signalled
  std::string endText;  // what it said on stderr, once it has ended
  platform::ExitStatus endStatus;
  Clock::time_point loneUntil;  // until then the slot logs in on its own
};

SharedConnections::SharedConnections(ConnectionSetup setup, LoginPacer& pacer)
    : setup_(std::move(setup)),
      pacer_(pacer),
      sharing_(runsSsh(setup_.shellWords) && canHoldSockets(setup_.controlFolder)) {
  if (!runsSsh(setup_.shellWords)) {
    // Its words are not shown: a remote shell of the user's may carry a password.
    log::Debug(
        "RSYNC_RSH does not run ssh: it is used as it is, and every transfer logs in on "
        "its own");
  } else if (!setup_.controlFolder.empty() && !canHoldSockets(setup_.controlFolder)) {
    // Without a folder at all, the run's remote access has said so.
    log::Debug("no shared connections: the private folder cannot hold their sockets",
               {setup_.controlFolder});
  }
}

SharedConnections::~SharedConnections() { close(); }

std::string SharedConnections::socketPath(size_t slot) const {
  return setup_.controlFolder + "/s" + std::to_string(slot);
}

std::string SharedConnections::loneShell() const {
  // A user's ControlMaster would make a lone login a master that outlives the run.
  std::vector<std::string> options = {"-o", "ControlMaster=no", "-o", "ControlPath=none"};
  options.insert(options.end(), keepAliveOptions().begin(), keepAliveOptions().end());
  options.insert(options.end(), noForwardOptions().begin(), noForwardOptions().end());
  return remoteShellText(withOptions(setup_.shellWords, options));
}

std::string SharedConnections::sharedShell(size_t slot) const {
  std::vector<std::string> options = {"-o", "ControlMaster=no", "-o",
                                      "ControlPath=" + socketPath(slot)};
  options.insert(options.end(), keepAliveOptions().begin(), keepAliveOptions().end());
  options.insert(options.end(), noForwardOptions().begin(), noForwardOptions().end());
  return remoteShellText(withOptions(setup_.shellWords, options));
}

SlotShell SharedConnections::shellFor(size_t slot) {
  SlotShell shell;
  if (!runsSsh(setup_.shellWords)) {
    // The user's own remote shell, used as it is; its logins are paced all the same.
    shell.login = pacer_.startLogin();
    return shell;
  }
  if (!sharing_) {
    shell.login = pacer_.startLogin();
    shell.remoteShell = loneShell();
    return shell;
  }
  std::unique_lock lock(mutex_);
  Master& master = masterOf(slot);
  // Opened ahead by another thread: its outcome is this slot's.
  changed_.wait(lock, [&] { return master.state != Master::State::kOpening; });
  if (master.state == Master::State::kUp && isSocket(socketPath(slot))) {
    shell.remoteShell = sharedShell(slot);
    return shell;
  }
  std::optional<Note> note;
  if (!closed_.load() && Clock::now() >= master.loneUntil) {
    open(master, slot, lock, shell, note);
    changed_.notify_all();
    if (shell.remoteShell || shell.connectionFailure) return shell;
  }
  lock.unlock();
  if (note) log::Debug(note->message, {std::to_string(slot), note->detail});
  shell.login = pacer_.startLogin();
  shell.remoteShell = loneShell();
  return shell;
}

SharedConnections::Master& SharedConnections::masterOf(size_t slot) {
  if (masters_.size() <= slot) masters_.resize(slot + 1);
  if (!masters_[slot]) masters_[slot] = std::make_unique<Master>();
  return *masters_[slot];
}

void SharedConnections::openAhead(size_t slots) {
  if (!sharing_) return;
  for (size_t slot = 1; slot < slots; ++slot) {
    std::unique_lock lock(mutex_);
    if (closed_.load() || masterOf(slot).state != Master::State::kNone) continue;
    masterOf(slot).state = Master::State::kOpening;
    ++openers_;
    lock.unlock();
    auto openSlot = [this, slot] {
      std::unique_lock opening(mutex_);
      // Slot 0's login goes before the others: it carries the folders' first pass.
      changed_.wait_for(opening, kFirstLoginHold,
                        [&] { return firstLoginStarted_ || closed_.load(); });
      Master& master = masterOf(slot);
      master.state = Master::State::kNone;
      SlotShell shell;
      std::optional<Note> note;
      open(master, slot, opening, shell, note);
      --openers_;
      changed_.notify_all();
      opening.unlock();
      // The slot's first transfer finds the outcome; a failed connection has told the pacer.
      if (note) log::Debug(note->message, {std::to_string(slot), note->detail});
    };
    try {
      std::thread(openSlot).detach();
    } catch (const std::system_error&) {
      // The slot's first transfer opens it then.
      lock.lock();
      masterOf(slot).state = Master::State::kNone;
      --openers_;
      changed_.notify_all();
    }
  }
}

void SharedConnections::open(Master& master, size_t slot, std::unique_lock<std::mutex>& lock,
                             SlotShell& shell, std::optional<Note>& note) {
  // A master whose socket has gone is on its way out; its follower must be done with this
  // slot (its pid, its socket's path) before the next master starts.
  if (!changed_.wait_for(lock, kEndGrace, [&] { return master.reaped; })) endMaster(master, lock);
  // Others asking for this slot wait until it is open or has failed.
  master.state = Master::State::kOpening;
  lock.unlock();
  LoginTicket login = pacer_.startLogin(&closed_);
  lock.lock();
  if (slot == 0 && !firstLoginStarted_) {
    firstLoginStarted_ = true;
    changed_.notify_all();
  }
  if (closed_.load()) {
    master.state = Master::State::kNone;
    changed_.notify_all();
    return;
  }

  const std::string socket = socketPath(slot);
  ::unlink(socket.c_str());
  std::vector<std::string> options = {
      "-M", "-N", "-o", "ControlPath=" + socket, "-o", "ControlPersist=no"};
  options.insert(options.end(), keepAliveOptions().begin(), keepAliveOptions().end());
  options.insert(options.end(), noForwardOptions().begin(), noForwardOptions().end());
  std::vector<std::string> arguments = {"-p", setup_.password};
  for (const std::string& word : withOptions(setup_.shellWords, options)) {
    arguments.push_back(word);
  }
  arguments.push_back(setup_.loginTarget);

  platform::SpawnResult spawn = platform::spawnProcess("sshpass", arguments);
  if (spawn.error) {
    master.state = Master::State::kEnded;
    note =
        Note{"cannot start a shared connection: this slot logs in per transfer", spawn.error->text};
    master.loneUntil = Clock::now() + setup_.masterRetry;
    return;
  }
  master.pid = spawn.child.pid;
  master.reaped = false;
  master.endText.clear();
  // Detached, and counted: an ending of the run leaves through _exit while it may still run,
  // and close() waits for its last step, after which it touches nothing of this object.
  auto follow = [this, &master, child = std::move(spawn.child), socket]() mutable {
    // Its stderr is read only to keep it from filling up; what it said counts once it has
    // ended.
    const platform::FollowResult followed = platform::followChild(child, {});
    // A master may close its pipes and run on: its end is waited for with no lock held, and
    // it is left unreaped meanwhile, so that its pid stays its own for close() and open() to
    // signal. Only this thread reaps it, under the lock, at once.
    platform::waitForExit(child.pid);
    std::lock_guard guard(mutex_);
    const platform::WaitResult waited = platform::waitForChild(child.pid);
    master.reaped = true;
    master.state = Master::State::kEnded;
    master.endStatus = waited.status;
    master.endText = std::string(log::trimLineBreaks(followed.keptError));
    // A socket left by a master that was killed would make ssh say so on every session.
    ::unlink(socket.c_str());
    --followers_;
    changed_.notify_all();
  };
  try {
    std::thread(std::move(follow)).detach();
    ++followers_;
  } catch (const std::system_error& error) {
    // Without a thread to read its pipes, the master is ended here and now.
    platform::signalChildGroups(master.pid, SIGKILL);
    platform::waitForChild(master.pid);
    master.reaped = true;
    master.state = Master::State::kEnded;
    note = Note{"cannot follow a shared connection: this slot logs in per transfer", error.what()};
    master.loneUntil = Clock::now() + setup_.masterRetry;
    return;
  }

  const Clock::time_point deadline = Clock::now() + setup_.masterLimit;
  while (true) {
    if (master.state == Master::State::kEnded) break;
    if (isSocket(socket)) {
      master.state = Master::State::kUp;
      changed_.notify_all();
      login.end();
      pacer_.loginWorked();
      shell.remoteShell = sharedShell(slot);
      return;
    }
    if (Clock::now() >= deadline) {
      endMaster(master, lock);
      note = Note{"a shared connection made no socket in time: this slot logs in per transfer",
                  master.endText};
      master.loneUntil = Clock::now() + setup_.masterRetry;
      return;
    }
    changed_.wait_for(lock, kSocketProbe);
  }
  login.end();
  if (isConnectionFailure(master.endStatus, master.endText)) {
    pacer_.connectionFailed();
    shell.connectionFailure = master.endText;
    return;
  }
  note = Note{
      "a shared connection ended before its socket appeared: this slot logs in per "
      "transfer",
      platform::describeExit(master.endStatus) + ": " + master.endText};
  master.loneUntil = Clock::now() + setup_.masterRetry;
}

void SharedConnections::endMaster(Master& master, std::unique_lock<std::mutex>& lock) {
  if (master.reaped) return;
  platform::signalChildGroups(master.pid, SIGTERM);
  if (changed_.wait_for(lock, kEndGrace, [&] { return master.reaped; })) return;
  // SIGKILL ends sshpass for sure, and its follower reaps it within a second of that.
  platform::signalChildGroups(master.pid, SIGKILL);
  changed_.wait(lock, [&] { return master.reaped; });
}

void SharedConnections::close() {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    // A slot opened ahead that waits for a login gives it up.
    pacer_.wake();
    const auto allReaped = [&] {
      for (const std::unique_ptr<Master>& master : masters_) {
        if (master && !master->reaped) return false;
      }
      return true;
    };
    // SIGTERM to sshpass ends its ssh too, and ssh removes its socket; the pid is not reaped
    // while the lock is held. SIGKILL to every group of a master is the last resort.
    for (const std::unique_ptr<Master>& master : masters_) {
      if (master && !master->reaped) ::kill(master->pid, SIGTERM);
    }
    if (!changed_.wait_for(lock, kEndGrace, allReaped)) {
      for (const std::unique_ptr<Master>& master : masters_) {
        if (master && !master->reaped) platform::signalChildGroups(master->pid, SIGKILL);
      }
    }
    // SIGKILL ends sshpass for sure, and its follower within a second of that; a slot being
    // opened ahead gives up its wait for slot 0 or for its login at once, or its master
    // ended above.
    changed_.wait(lock, [&] { return followers_ == 0 && openers_ == 0; });
  }
}

std::vector<pid_t> SharedConnections::runningMasters() {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const std::unique_ptr<Master>& master : masters_) {
    if (master && !master->reaped) pids.push_back(master->pid);
  }
  return pids;
}

}  // namespace dravel::remote
