#pragma once

// Safe display of outside text (file names, paths, a peer's messages) on a terminal.

#include <string>
#include <string_view>

namespace dravel::log {

// `text` with every control character (bytes 0x00-0x1F and 0x7F, and U+0080-U+009F), every
// byte that is not part of valid UTF-8 and the backslash itself written as a backslash and
// three octal digits ("\012" for a line feed, "\134" for a backslash). Everything else is kept
// as it is, so that every shown text reads back to one text.
std::string escapeForDisplay(std::string_view text);

// True when escapeForDisplay would return `text` unchanged: valid UTF-8 without a control
// character or a backslash.
bool isDisplaySafe(std::string_view text);

}  // namespace dravel::log
