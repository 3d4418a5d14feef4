#pragma once

// The signal dispositions dravel was started with. A caller that ignores SIGHUP (nohup) or
// SIGINT and SIGQUIT (a background job of a script) means them to be ignored for the whole
// job: dravel leaves such a signal alone, and its children inherit it ignored.

namespace dravel::platform {

// Reads, with sigaction, which of SIGHUP, SIGINT, SIGQUIT and SIGTSTP are ignored now. Call it
// first in main, before any other thread exists and before anything blocks or changes a
// signal.
void readStartDispositions();

// True when `signal` is one of those read by readStartDispositions and was ignored then; false
// for every signal before it has run.
bool ignoredAtStart(int signal);

}  // namespace dravel::platform
