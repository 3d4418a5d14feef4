// Bad input of every kind the command line can bring: each gets a clear fatal line and a
// non-zero status, and never a crash, a hang or a word on stderr.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::testing {
namespace {

// One command line and the line it must produce. The words "SRC" and "SRC/inside" are replaced by
// real paths when the test runs.
struct BadInput {
  std::string title;
  std::vector<std::string> words;  // after the program name; "SRC" is an existing file
  std::string fatalLine;           // the first error or fatal line, exactly
};

// googletest calls this to show a parameter; without it a failure would dump the raw bytes of the
// struct.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.title; }

// Control and non-ASCII bytes are expected as three octal digits: a line feed as \012, 0x1b as
// \033, 0xff as \377. 9223372036854775808 is one above the largest signed 64-bit value, so it is
// taken as a positional word, while its negative is still a number and is refused as a
// concurrency.
std::vector<BadInput> badInputs() {
  // Far longer than a file name may be, yet below the 128 KiB that Linux allows for a single
  // argument, so the program does start and meets the error itself.
  const std::string longWord(100000, 'x');
  return {
      {"no words", {}, "[fatal] > error: missing arguments"},
      {"one word", {"SRC"}, "[fatal] > error: missing arguments"},
      {"only options", {"-v", "-c", "4", "--verbose"}, "[fatal] > error: missing arguments"},
      {"one positional word among options",
       {"-c", "2", "SRC", "-V"},
       "[fatal] > error: missing arguments"},
      {"empty source", {"", "target"}, "[fatal] > given source does not exist"},
      {"empty target", {"SRC", ""}, "[fatal] > given target is empty"},
      {"missing source",
       {"no/such/file", "target"},
       "[fatal] > given source does not exist (no/such/file)"},
      {"negative concurrency",
       {"SRC", "target", "-c", "-3"},
       "[fatal] > error: invalid concurrency (-3)"},
      {"lowest concurrency",
       {"SRC", "target", "-c", "-9223372036854775808"},
       "[fatal] > error: invalid concurrency (-9223372036854775808)"},
      {"value too large becomes the source",
       {"-c", "9223372036854775808", "SRC"},
       "[fatal] > given source does not exist (9223372036854775808)"},
      {"option with an equals sign is positional",
       {"--concurrency=4", "SRC"},
       "[fatal] > given source does not exist (--concurrency=4)"},
      {"control characters in a missing source",
       {std::string("a\nb\x1b[2Jc\x7f\xff"), "target"},
       "[fatal] > given source does not exist (a\\012b\\033[2Jc\\177\\377)"},
      {"a very long source word",
       {longWord, "target"},
       "[error] > encountered an error getting the stats for the source (File name too long)"},
      {"a source under a file",
       {"SRC/inside", "target"},
       "[error] > encountered an error getting the stats for the source (Not a directory)"},
  };
}

class CommandLineFault : public ::testing::TestWithParam<BadInput> {};

TEST_P(CommandLineFault, EndsWithAClearLineAndAStatus) {
  ScratchDir scratch;
  writeFile(scratch / "source.txt", "content\n");
  std::vector<std::string> argv = {dravelBinary()};
  // Taken by value, because the placeholder is overwritten and the parameter must stay as it is.
  for (std::string word : GetParam().words) {
    if (word == "SRC") word = scratch / "source.txt";
    if (word == "SRC/inside") word = scratch / "source.txt/inside";
    argv.push_back(word);
  }
  CommandOptions options;
  // Relative words such as "target" and "no/such/file" resolve inside the scratch folder, which is
  // new for each case.
  options.cwd = scratch.path();
  options.timeout = std::chrono::seconds(60);
  const CommandResult result = runCommand(argv, options);

  ASSERT_FALSE(result.timedOut);
  EXPECT_NE(result.status, 0);
  EXPECT_LT(result.status, 128) << "ended by a signal";
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> printed = lines(result.out);
  // An ASSERT, since back() on an empty list would be undefined; two lines are the least, the
  // cause and the exit line.
  ASSERT_GE(printed.size(), 2U) << result.out;
  EXPECT_EQ(printed.back(), "[fatal] > exiting...");
  std::string fatal;
  // Stops at the first match, so the closing "[fatal] > exiting..." is not taken for the cause.
  // With no match, fatal stays empty and the comparison fails.
  for (const std::string& line : printed) {
    if (line.starts_with("[fatal] > ") || line.starts_with("[error] > ")) {
      fatal = line;
      break;
    }
  }
  EXPECT_EQ(fatal, GetParam().fatalLine) << result.out;
  // Every line is a whole log line: nothing the input held broke one apart.
  for (const std::string& line : printed) {
    EXPECT_TRUE(line.starts_with("[")) << line;
  }
  EXPECT_EQ(result.out.find("dravel finished"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, CommandLineFault, ::testing::ValuesIn(badInputs()),
                         [](const auto& info) {
                           // googletest accepts only letters, digits and underscores here, so "no
                           // words" becomes "no_words"; two titles must not end up the same. The
                           // cast is needed because isalnum is undefined for negative values.
                           std::string name;
                           for (char c : info.param.title) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace dravel::testing
