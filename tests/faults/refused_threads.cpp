/*
 * Builds a preload library from C source at test time and hands it, through environment variables,
 * the address ranges of the chosen functions. The ranges come from the symbol table of the built
 * binary. The library's record of refusals is read back from a file in the same scratch folder.
 */
#include "faults/refused_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace dravel::testing {
namespace {

// The code ranges ("START-END ...", hexadecimal) of the built dravel's functions whose names
// hold any of `functions`, from its symbols.
std::string codeRanges(const std::vector<std::string>& functions) {
  const CommandResult symbols =
      runCommand({"nm", "--defined-only", "--demangle", "--print-size", dravelBinary()});
  EXPECT_EQ(symbols.status, 0) << symbols.err;
  std::string ranges;
  for (const std::string& line : lines(symbols.out)) {
    std::istringstream fields(line);
    std::string start;
    std::string size;
    std::string type;
    std::string name;
    fields >> start >> size >> type;
    // Demangled names can hold spaces, as in parameter lists, so the rest of the line is the name.
    std::getline(fields >> std::ws, name);
    // Only code symbols, local or global, pass; weak ones (W) are dropped.
    if (type != "t" && type != "T") continue;
    const bool aimed = std::any_of(functions.begin(), functions.end(), [&](const std::string& f) {
      return name.find(f) != std::string::npos;
    });
    if (!aimed) continue;
    const unsigned long long from = std::stoull(start, nullptr, 16);
    // The end is exclusive: start 1a40 with size 30 gives "1a40-1a70 ", as nm prints addresses,
    // with no load offset added.
    const unsigned long long to = from + std::stoull(size, nullptr, 16);
    std::ostringstream range;
    range << std::hex << from << "-" << to << " ";
    ranges += range.str();
  }
  return ranges;
}

}  // namespace

RefusedThreads::RefusedThreads(const std::vector<std::string>& functions) {
  // Found beside this source file, so the source tree must be present when the test runs.
  const std::string source =
      (std::filesystem::path(__FILE__).parent_path() / "failing_threads.c").string();
  const CommandResult built =
      runCommand({"cc", "-shared", "-fPIC", "-o", scratch_ / "failing_threads.so", source});
  EXPECT_EQ(built.status, 0) << built.err;
  const std::string ranges = codeRanges(functions);
  EXPECT_NE(ranges, "") << "no code of " << functions.front() << " found in " << dravelBinary();
  environment_ = {"LD_PRELOAD=" + scratch_ / "failing_threads.so",
                  "DRAVEL_FAILING_STARTS=" + ranges,
                  "DRAVEL_REFUSED_STARTS=" + scratch_ / "refused"};
}

bool RefusedThreads::refusedAny() const { return !refusals().empty(); }

std::string RefusedThreads::refusals() const {
  // No file counts as no refusal.
  return std::filesystem::exists(scratch_ / "refused") ? readFile(scratch_ / "refused") : "";
}

}  // namespace dravel::testing
