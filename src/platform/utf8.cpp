#include "platform/utf8.h"

#include <utf8proc.h>

namespace dravel::platform {

std::optional<Utf8Character> utf8CharacterAt(std::string_view text, size_t at) {
  // utf8proc's reader refuses exactly the forms listed in the header, and never reads past
  // the length it is given.
  utf8proc_int32_t codepoint = 0;
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                       static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
  if (length <= 0) return std::nullopt;
  return Utf8Character{codepoint, static_cast<size_t>(length)};
}

}  // namespace dravel::platform
