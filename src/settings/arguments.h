#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravel::settings {

// One option met while the words are walked, in the order met.
struct OptionAction {
  enum class Kind { kVerbose, kConcurrency };
  Kind kind;
  int64_t concurrency = 0;  // for kConcurrency: the value to set
};

// The command line taken apart: the options in order and the positional words as typed.
struct CommandLine {
  std::vector<OptionAction> actions;
  std::vector<std::string_view> positional;
};

// Walks the words after the program name: "-v"/"--verbose" and "-c"/"--concurrency" with its
// optional decimal value (0 or no value give `logicalCpus`), in any letter case; every other
// word is positional. Pure: no logging, no settings written.
CommandLine walkWords(std::span<const std::string_view> words, int64_t logicalCpus);

// Reads the command line (argv[0] is the program name) into the settings record and settles
// the log threshold; on bad input ends the process with a fatal line.
void Initialize(int argc, const char* const* argv);

// The value of a decimal integer word: an optional "+" or "-", then one or more digits and
// nothing else, within the signed 64-bit range; nullopt for any other word.
std::optional<int64_t> parseDecimal(std::string_view word);

// `word` with every character mapped to its simple Unicode lower-case form; bytes that are
// not UTF-8 are kept.
std::string lowerCased(std::string_view word);

}  // namespace dravel::settings
