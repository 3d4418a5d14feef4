#pragma once

// Telling a failed connection from a failed file: what ssh and rsync print when the link or the
// server gave out (refused, dropped, reset, silent), which a later try can mend, against what
// no try mends (a refused key, a changed host key, a full disk, a file that cannot be read).

#include <string>
#include <string_view>

#include "platform/process.h"

namespace dravel::remote {

// True when an rsync run (through sshpass) that ended with `status` and said `errorText` on
// stderr (without the notices every connection prints) failed because its connection did:
// rsync's status 255, 12 or 10, a line of the text that says the connection was refused,
// closed, reset, timed out or broken, and every other line rsync's closing "rsync error: ..."
// line; nothing that a new try cannot change (a refused key, an unknown host, a full disk).
// Pure.
bool isConnectionFailure(const platform::ExitStatus& status, std::string_view errorText);

// True when `line` is ssh's word that the server refused one more session over a shared
// connection (sshd's MaxSessions): ssh then logs in on its own, and the transfer goes on. Pure.
bool isRefusedSession(std::string_view line);

// `text` without its lines that isRefusedSession, each with its line end; `dropped` tells
// whether there were any. Pure.
std::string withoutRefusedSessions(std::string_view text, bool& dropped);

}  // namespace dravel::remote
