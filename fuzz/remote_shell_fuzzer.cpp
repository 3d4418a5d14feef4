// Remote-shell texts (RSYNC_RSH): any bytes. A text splits into words with no space in a word
// outside quotes, or is refused for an open quote; the text made again from the words splits
// back into the same words; and the connection-failure classifier reads any text, and a text
// only ever counts as a failed connection with one of rsync's connection statuses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "remote/policy.h"
#include "remote/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravel;
  const std::string_view text = fuzz::asText(data, size);
  const std::optional<std::vector<std::string>> words = remote::remoteShellWords(text);
  if (words) {
    const std::string again = remote::remoteShellText(*words);
    DRAVEL_FUZZ_CHECK(remote::remoteShellWords(again) == words, text);
    if (text.find_first_of("'\"") == std::string_view::npos) {
      for (const std::string& word : *words) {
        DRAVEL_FUZZ_CHECK(!word.empty() && word.find(' ') == std::string::npos, text);
      }
    }
  }
  DRAVEL_FUZZ_CHECK(!remote::isConnectionFailure(platform::ExitStatus{false, 23}, text), text);
  DRAVEL_FUZZ_CHECK(!remote::isConnectionFailure(platform::ExitStatus{true, 255}, text), text);
  (void)remote::isConnectionFailure(platform::ExitStatus{false, 255}, text);
  (void)remote::isRefusedSession(text);
  return 0;
}
