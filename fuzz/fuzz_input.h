#pragma once

// Helpers shared by the fuzz targets: input split into parts, and property checks that stop
// the fuzzer with a message naming the broken property.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace dravel::fuzz {

// The input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte (a NUL can never be part of a command-line word or a path).
inline std::vector<std::string_view> splitAtNul(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find('\0', begin);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Aborts with `property` and `subject` shown, so that libFuzzer records the input as a crash.
[[noreturn]] inline void fail(std::string_view property, std::string_view subject) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string message = "property broken: ";
  message.append(property);
  message += "\n  on: \"";
  for (char c : subject) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      message += c;
    } else {
      message += "\\x";
      message += kHex[byte >> 4];
      message += kHex[byte & 15];
    }
  }
  message += "\"\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::abort();
}

}  // namespace dravel::fuzz

// Checks a property of the code under test; on failure names it and the input part.
#define DRAVEL_FUZZ_CHECK(condition, subject)                      \
  do {                                                             \
    if (!(condition)) ::dravel::fuzz::fail(#condition, (subject)); \
  } while (false)
