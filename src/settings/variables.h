#pragma once

// The settings record of the run: filled once by Initialize on the main thread before any
// other thread exists, read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravel::settings {

// The source path exactly as typed.
extern std::string Source;
// The target exactly as typed: a local directory, or host:path.
extern std::string Target;
// The most transfers run at the same time; 0 while no value has been set.
extern int64_t Concurrency;
// Debug lines wanted.
extern bool Verbose;
// User name put in front of the remote host; no option sets it.
extern std::string User;
// Password handed to sshpass; no option sets it.
extern std::string Password;

// True when Target names a remote host: it holds a ":" and the text before its first ":"
// holds no "/" ("nas:/srv", "user@nas:x", "nas:", ":x"). A ":" after a "/" is part of a
// local path ("out/2026-12-22T10:00", "./x:y"), as rsync reads it.
bool TargetIsRemote();

// The position of the ":" that ends the host part of `target`, or npos for a local target;
// the rule of TargetIsRemote for any text.
size_t hostColon(std::string_view target);

// True when `target` is remote and its path begins with "~" and a name ("nas:~bob/x"): the
// home folder of some account, which only a remote shell could find. "~" alone and "~/..."
// are not such paths.
bool namesAnAccountsHome(std::string_view target);

// Each setter writes its field, then logs the debug line naming it with the new value.
void setSource(std::string_view source);
void setTarget(std::string_view target);
void setConcurrency(int64_t concurrency);
// Also sets the log threshold: debug when verbose, else info.
void setVerbose(bool verbose);

}  // namespace dravel::settings
