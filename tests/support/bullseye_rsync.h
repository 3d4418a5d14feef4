#pragma once

// Debian 11's rsync 3.2.3, the oldest rsync dravel supports, for tests that run it as the local
// or the remote rsync: the packages rsync and libssl1.1 of suite bullseye, fetched once from
// the Debian mirror that apt's sources name into a cache under /var/tmp and unpacked there.

#include <string>

namespace dravel::testing {

// The version line the cached rsync prints first for --version.
inline constexpr const char* kBullseyeRsyncVersion = "rsync  version 3.2.3  protocol version 31";

// A folder holding `rsync`, a wrapper that runs Debian 11's rsync with its own libcrypto
// (LD_LIBRARY_PATH for that rsync alone); put it first on PATH. Fetches and unpacks the
// packages on first use, under a lock shared by every test process; later calls use the
// cached copy. Throws std::runtime_error with the reason (and what apt said) when the
// packages cannot be had, so that the test fails instead of passing without the case.
std::string bullseyeRsyncBinDir();

// Debian 11's rrsync, the Perl script of the same rsync package, as a Debian 11 server runs it
// for a key limited to rsync below one folder; it starts the machine's /usr/bin/rsync. Fetches
// the packages as bullseyeRsyncBinDir does, and throws as it does.
std::string bullseyeRrsync();

}  // namespace dravel::testing
