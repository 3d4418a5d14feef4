// The owner file of a private folder, which a later run reads to tell a killed dravel's folder:
// any text. Whatever it accepts it writes back as it read it, with a positive pid and no space
// or line feed inside a field.

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "platform/scratch_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dravel::fuzz::asText(data, size);
  const std::optional<dravel::platform::FolderOwner> owner =
      dravel::platform::parseFolderOwner(text);
  if (!owner) return 0;
  DRAVEL_FUZZ_CHECK(owner->pid > 0, text);
  DRAVEL_FUZZ_CHECK(dravel::platform::formatFolderOwner(*owner) == text, text);
  for (const std::string& field : {owner->bootId, owner->pidNamespace}) {
    DRAVEL_FUZZ_CHECK(!field.empty() && field.find_first_of(" \n") == std::string::npos, text);
  }
  return 0;
}
