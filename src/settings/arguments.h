#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravel::settings {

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
