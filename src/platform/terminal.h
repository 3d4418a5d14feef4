#pragma once

// The terminal as the display sees it: whether a descriptor is one, its size, whether the job
// runs in its foreground, the colour switch of the run, and the width of UTF-8 text in terminal
// columns.

#include <optional>
#include <string_view>

namespace dravel::platform {

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// True when `fd` refers to a terminal.
bool isTerminal(int fd);

// The size of the terminal on `fd`; nullopt when it cannot be read or reads as zero.
std::optional<TerminalSize> terminalSize(int fd);

// False when `fd` is this process's controlling terminal and another process group is in its
// foreground: the job runs in the background (bg, or started with &). True otherwise, also
// when the terminal is not the controlling one or has no foreground group.
bool inForeground(int fd);

// The colour rule: off when NO_COLOR is non-empty, TERM is exactly "dumb", or stdout is not a
// terminal. Null pointers stand for unset variables.
bool colorSwitch(const char* noColor, const char* term, bool stdoutIsTerminal);

// Decides the colour switch for the whole run from the environment and stdout. The first call
// decides (main makes it at start); later calls return the same answer.
bool colorEnabled();

// The live display rule: a terminal whose TERM is unset (a null pointer), empty or exactly
// "dumb" says that it cannot move its cursor, so no live display is drawn on it.
bool cursorSwitch(const char* term);

// Decides the cursor switch for the whole run from TERM. The first call decides; later calls
// return the same answer.
bool cursorEnabled();

// Columns that `text` takes on a terminal: wide characters two, combining marks and control
// characters none, everything else (East Asian ambiguous and private use included) one. A
// byte that is not valid UTF-8 counts one.
int displayWidth(std::string_view text);

// The longest beginning of `text` that takes at most `columns` columns.
std::string_view cutToWidth(std::string_view text, int columns);

}  // namespace dravel::platform
