/*
 * Turns the command line into the settings record in two stages. walkWords sorts the words,
 * without side effects, into ordered option actions and positional words; Initialize then applies
 * the actions through the setters, stores source and target, and checks the outcome. The
 * positional words are views into argv until the setters copy them. Each check relies on
 * log::Fatal not returning, since the code after it indexes or uses what was checked.
 */
#include "settings/arguments.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/cpu.h"
#include "platform/utf8.h"
#include "settings/variables.h"

namespace dravel::settings {

std::optional<int64_t> parseDecimal(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  // Accumulate towards the negative side, whose range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so nothing overflows. The division rounds towards zero, which
    // gives the smallest value that can still take the digit: after 922337203685477580 a final 8
    // passes and lands exactly on kMin, a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // 9223372036854775808 without a minus has no positive counterpart in 64 bits, and negating kMin
  // would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string lowerCased(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  size_t pos = 0;
  while (pos < word.size()) {
    const std::optional<platform::Utf8Character> character = platform::utf8CharacterAt(word, pos);
    if (!character) {
      out += word[pos];
      ++pos;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t written =
        utf8proc_encode_char(utf8proc_tolower(character->codepoint), encoded);
    // The lower-case form may differ in length from the original, so the output grows by `written`
    // while the input advances by `character->bytes`.
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
    pos += character->bytes;
  }
  return out;
}

CommandLine walkWords(std::span<const std::string_view> words, int64_t logicalCpus) {
  CommandLine line;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string option = lowerCased(words[i]);
    if (option == "-v" || option == "--verbose") {
      line.actions.push_back({OptionAction::Kind::kVerbose});
    } else if (option == "-c" || option == "--concurrency") {
      std::optional<int64_t> value;
      // A next word that is no number stays in place for the walk: "-c src dst" gives logicalCpus
      // and two positional words.
      if (i + 1 < words.size()) value = parseDecimal(words[i + 1]);
      if (value) ++i;  // the value is consumed: it is neither an option nor positional
      line.actions.push_back(
          {OptionAction::Kind::kConcurrency, value && *value != 0 ? *value : logicalCpus});
    } else {
      line.positional.push_back(words[i]);
    }
  }
  return line;
}

void Initialize(int argc, const char* const* argv) {
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  if (words.size() < 2) log::Fatal("error: missing arguments");

  const int64_t cpus = platform::logicalCpus();
  const CommandLine line = walkWords(words, cpus);
  // The setters run in the order the options were met, so that the threshold set by "-v"
  // governs exactly the debug lines logged after it.
  for (const OptionAction& action : line.actions) {
    if (action.kind == OptionAction::Kind::kVerbose) {
      setVerbose(true);
    } else {
      setConcurrency(action.concurrency);
    }
  }
  // Options count towards the first check but not here: "-v -c" passes that one and stops at this
  // one.
  if (line.positional.size() < 2) log::Fatal("error: missing arguments");

  setSource(line.positional[0]);
  setTarget(line.positional[1]);
  if (Target.empty()) log::Fatal("given target is empty");
  // rsync gets the remote path without a shell that could look the account up.
  if (namesAnAccountsHome(Target)) {
    log::Fatal("a remote path beginning with ~NAME is not supported: write the folder's path",
               {Target});
  }
  // Still 0 when no "-c" was given; a negative value falls through to the next check.
  if (Concurrency == 0) setConcurrency(cpus);
  if (Concurrency < 0) log::Fatal("error: invalid concurrency", {std::to_string(Concurrency)});

  struct stat status {};
  if (::stat(Source.c_str(), &status) != 0 && errno == ENOENT) {
    log::Fatal("given source does not exist", {Source});
  }
  // Without "-v" no setter has touched the log threshold yet; this call settles it at info.
  if (!Verbose) setVerbose(false);
}

}  // namespace dravel::settings
