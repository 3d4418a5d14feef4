#pragma once

// Safe display of outside text (file names, paths, a peer's messages) on a terminal.

#include <string>
#include <string_view>

namespace dravel::log {

// `text` with every control character (bytes 0x00-0x1F and 0x7F, and U+0080-U+009F) and
// every byte that is not part of valid UTF-8 written as a backslash and three octal digits
// ("\012" for a line feed). Everything else is kept as it is.
std::string escapeForDisplay(std::string_view text);

// True when escapeForDisplay would return `text` unchanged.
bool isDisplaySafe(std::string_view text);

}  // namespace dravel::log
