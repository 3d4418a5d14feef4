// The command-line walk: any words, any number of CPUs. The walk must agree with a plain
// reading of the option rules, and the number and case helpers must keep their promises.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "settings/arguments.h"

namespace {

using dravel::settings::lowerCased;
using dravel::settings::OptionAction;
using dravel::settings::parseDecimal;

// The decimal rule read independently: optional sign, digits only, in range.
std::optional<int64_t> referenceDecimal(std::string_view word) {
  std::string_view digits = word;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  std::string_view parsed = word.front() == '+' ? word.substr(1) : word;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void checkHelpers(std::string_view word) {
  DRAVEL_FUZZ_CHECK(parseDecimal(word) == referenceDecimal(word), word);
  const std::string lowered = lowerCased(word);
  if (isAscii(word)) {
    std::string expected(word);
    for (char& c : expected) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    DRAVEL_FUZZ_CHECK(lowered == expected, word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t cpus = 1 + data[0] % 64;
  const std::vector<std::string_view> words =
      dravel::fuzz::splitAtNul(dravel::fuzz::asText(data + 1, size - 1));
  for (std::string_view word : words) checkHelpers(word);

  const dravel::settings::CommandLine line = dravel::settings::walkWords(words, cpus);

  // Replay the rules by hand and compare every action and positional word, in order.
  size_t action = 0;
  size_t positional = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string option = lowerCased(words[i]);
    if (option == "-v" || option == "--verbose") {
      DRAVEL_FUZZ_CHECK(action < line.actions.size(), words[i]);
      DRAVEL_FUZZ_CHECK(line.actions[action].kind == OptionAction::Kind::kVerbose, words[i]);
      ++action;
    } else if (option == "-c" || option == "--concurrency") {
      std::optional<int64_t> value;
      if (i + 1 < words.size()) value = referenceDecimal(words[i + 1]);
      if (value) ++i;
      const int64_t expected = value && *value != 0 ? *value : cpus;
      DRAVEL_FUZZ_CHECK(action < line.actions.size(), words[i]);
      DRAVEL_FUZZ_CHECK(line.actions[action].kind == OptionAction::Kind::kConcurrency, words[i]);
      DRAVEL_FUZZ_CHECK(line.actions[action].concurrency == expected, words[i]);
      DRAVEL_FUZZ_CHECK(line.actions[action].concurrency != 0, words[i]);
      ++action;
    } else {
      DRAVEL_FUZZ_CHECK(positional < line.positional.size(), words[i]);
      // Positional words are the typed words themselves, not copies or lowered forms.
      DRAVEL_FUZZ_CHECK(line.positional[positional].data() == words[i].data(), words[i]);
      DRAVEL_FUZZ_CHECK(line.positional[positional].size() == words[i].size(), words[i]);
      ++positional;
    }
  }
  DRAVEL_FUZZ_CHECK(action == line.actions.size(), "extra actions");
  DRAVEL_FUZZ_CHECK(positional == line.positional.size(), "extra positional words");
  return 0;
}
