/*
 * Checks how dravel reads its command line: whole runs of Initialize in a child process, direct
 * calls of walkWords, parseDecimal and lowerCased, and TargetIsRemote on a Target set by hand.
 * Initialize leaves its results in process-wide variables and ends the process on a fatal error,
 * so the child turns the variables into a line of text, which the parent compares together with
 * the log lines and the exit status. The table's cases therefore cannot affect each other. The
 * last test writes Target in the test process itself and clears it afterwards.
 */
#include "settings/arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/cpu.h"
#include "settings/variables.h"
#include "support/command.h"

namespace dravel::settings {
namespace {

// Runs Initialize on `words` in a child; its stdout holds the log lines and, when Initialize
// returned, a last line "record: SOURCE|TARGET|CONCURRENCY|VERBOSE".
testing::CommandResult initialize(const std::vector<std::string>& words) {
  // The fork gives each call its own copy of the settings variables, all starting from the test
  // process's values. A fatal exit inside Initialize ends only the child; the record line is then
  // missing and the status is 1.
  return testing::runInChild([&] {
    // The pointers borrow from `words`, which stays alive because runInChild waits for the child.
    // The program name takes slot 0, so an empty `words` gives an argc of 1.
    std::vector<const char*> argv = {"dravel"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    Initialize(static_cast<int>(argv.size()), argv.data());
    const std::string record = "record: " + Source + "|" + Target + "|" +
                               std::to_string(Concurrency) + "|" + (Verbose ? "true" : "false") +
                               "\n";
    log::flushStandardOutput();  // the log lines first, as the program wrote them
    (void)!::write(STDOUT_FILENO, record.data(), record.size());
  });
}

// One row of the table. The output is compared whole, so an extra, missing or reordered log line
// fails the row just as a wrong record does.
struct InitializeCase {
  const char* name;
  std::vector<std::string> words;
  std::string expectedOut;  // "{cpus}" stands for the number of logical CPUs
  int expectedStatus;
};

// The search starts from the front each time and ends because the inserted digits never form a new
// placeholder; 6 is the length of "{cpus}". With 8 logical CPUs, "|dst|{cpus}|false" becomes
// "|dst|8|false".
std::string withCpus(std::string text) {
  const std::string cpus = std::to_string(platform::logicalCpus());
  for (size_t at; (at = text.find("{cpus}")) != std::string::npos;) text.replace(at, 6, cpus);
  return text;
}

TEST(Initialize, ReadsTheCommandLine) {
  testing::ScratchDir scratch;
  const std::string src = scratch / "src";
  // Creates the folder src as well, which makes it a valid source; a.txt also serves the case of a
  // source below a plain file.
  testing::writeFile(src + "/a.txt", "a");
  const std::string missing = scratch / "missing";
  // The link exists but what it points to is never created, so a check that looks at the link
  // itself would wrongly accept it.
  ASSERT_EQ(::symlink(missing.c_str(), (scratch / "dangling").c_str()), 0);
  const std::string dangling = scratch / "dangling";

  // Shared by the rows that leave fewer than two positional words, whatever options came with
  // them.
  const std::string fatalMissing = "[fatal] > error: missing arguments\n[fatal] > exiting...\n";
  // The first two positional words are source and target. A -c takes the next word only if that is
  // an integer; otherwise it means the number of CPUs and the word is read on its own. So {"-c",
  // "notanumber", src, "dst"} makes "notanumber" the source, src the target and "dst" an ignored
  // third word. Options act in order, and "set" lines appear only once -v has acted: "-c 2 -v"
  // prints no concurrency line, "-v -c 2" does. Without any -c, concurrency is set last, after the
  // target.
  const std::vector<InitializeCase> cases = {
      {"no words", {}, fatalMissing, 1},
      {"one word", {src}, fatalMissing, 1},
      {"-v alone is not acted on", {"-v"}, fatalMissing, 1},
      {"-v and a source", {"-v", src}, "[debug] > set verbose flag (true)\n" + fatalMissing, 1},
      {"plain run", {src, "dst"}, "record: " + src + "|dst|{cpus}|false\n", 0},
      {"-c first", {"-c", "4", src, "dst"}, "record: " + src + "|dst|4|false\n", 0},
      {"-c between", {src, "-c", "4", "dst"}, "record: " + src + "|dst|4|false\n", 0},
      {"-c last with value", {src, "dst", "-c", "4"}, "record: " + src + "|dst|4|false\n", 0},
      {"-c 0 means cpus", {"-c", "0", src, "dst"}, "record: " + src + "|dst|{cpus}|false\n", 0},
      {"-c as last word", {src, "dst", "-c"}, "record: " + src + "|dst|{cpus}|false\n", 0},
      {"+ sign accepted", {"-c", "+3", src, "dst"}, "record: " + src + "|dst|3|false\n", 0},
      {"long form, capitals",
       {"--CONCURRENCY", "5", "-V", src, "dst"},
       "[debug] > set verbose flag (true)\n[debug] > set source (" + src +
           ")\n[debug] > set target (dst)\nrecord: " + src + "|dst|5|true\n",
       0},
      {"repeated -c, last wins",
       {"-v", "-c", "2", "-c", "3", src, "dst"},
       "[debug] > set verbose flag (true)\n[debug] > set concurrency (2)\n"
       "[debug] > set concurrency (3)\n[debug] > set source (" +
           src + ")\n[debug] > set target (dst)\nrecord: " + src + "|dst|3|true\n",
       0},
      {"verbose order without -c",
       {"-v", src, "dst"},
       "[debug] > set verbose flag (true)\n[debug] > set source (" + src +
           ")\n[debug] > set target (dst)\n[debug] > set concurrency ({cpus})\nrecord: " + src +
           "|dst|{cpus}|true\n",
       0},
      {"-c before -v is not printed",
       {"-c", "2", "--verbose", src, "dst"},
       "[debug] > set verbose flag (true)\n[debug] > set source (" + src +
           ")\n[debug] > set target (dst)\nrecord: " + src + "|dst|2|true\n",
       0},
      {"-c then -v: -v is no value",
       {"-c", "-v", src, "dst"},
       "[debug] > set verbose flag (true)\n[debug] > set source (" + src +
           ")\n[debug] > set target (dst)\nrecord: " + src + "|dst|{cpus}|true\n",
       0},
      {"-c then a word shifts the positional words",
       {"-c", "notanumber", src, "dst"},
       "[fatal] > given source does not exist (notanumber)\n[fatal] > exiting...\n",
       1},
      {"integer out of range stays positional",
       {"-c", "9223372036854775808", src},
       "[fatal] > given source does not exist (9223372036854775808)\n[fatal] > exiting...\n",
       1},
      {"largest integer is a value",
       {"-c", "9223372036854775807", src, "dst"},
       "record: " + src + "|dst|9223372036854775807|false\n",
       0},
      {"-c=4 is a positional word",
       {"-c=4", src, "dst"},
       "[fatal] > given source does not exist (-c=4)\n[fatal] > exiting...\n",
       1},
      {"third positional ignored",
       {src, "dst", "extra"},
       "record: " + src + "|dst|{cpus}|false\n",
       0},
      {"source keeps its case",
       {src + "/../src", "DsT"},
       "record: " + src + "/../src|DsT|{cpus}|false\n",
       0},
      {"missing source",
       {missing, "dst"},
       "[fatal] > given source does not exist (" + missing + ")\n[fatal] > exiting...\n",
       1},
      {"dangling link source",
       {dangling, "dst"},
       "[fatal] > given source does not exist (" + dangling + ")\n[fatal] > exiting...\n",
       1},
      {"empty source word",
       {"", "dst"},
       "[fatal] > given source does not exist\n[fatal] > exiting...\n",
       1},
      {"empty target word",
       {src, ""},
       "[fatal] > given target is empty\n[fatal] > exiting...\n",
       1},
      // rsync gets the remote path without a shell, which alone could find bob's home folder;
      // "~" alone and "~/..." name the session's starting folder, and a local "~bob" is a
      // folder of that name.
      {"remote path of an account's home",
       {src, "nas:~bob/x"},
       "[fatal] > a remote path beginning with ~NAME is not supported: write the folder's path "
       "(nas:~bob/x)\n[fatal] > exiting...\n",
       1},
      {"remote account's home alone, checked before the source",
       {missing, "admin@nas:~bob"},
       "[fatal] > a remote path beginning with ~NAME is not supported: write the folder's path "
       "(admin@nas:~bob)\n[fatal] > exiting...\n",
       1},
      {"remote starting folder with ~",
       {src, "nas:~"},
       "record: " + src + "|nas:~|{cpus}|false\n",
       0},
      {"remote ~/ path", {src, "nas:~/x"}, "record: " + src + "|nas:~/x|{cpus}|false\n", 0},
      {"remote path with ~ later",
       {src, "nas:x/~bob"},
       "record: " + src + "|nas:x/~bob|{cpus}|false\n",
       0},
      {"local ~bob folder", {src, "~bob/x"}, "record: " + src + "|~bob/x|{cpus}|false\n", 0},
      {"negative concurrency",
       {"-c", "-2", src, "dst"},
       "[fatal] > error: invalid concurrency (-2)\n[fatal] > exiting...\n",
       1},
      {"negative concurrency checked before the source",
       {"-c", "-2", missing, "dst"},
       "[fatal] > error: invalid concurrency (-2)\n[fatal] > exiting...\n",
       1},
      {"source under a file is left to the scan",
       {src + "/a.txt/x", "dst"},
       "record: " + src + "/a.txt/x|dst|{cpus}|false\n",
       0},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name
  // tells which one failed.
  for (const InitializeCase& c : cases) {
    const testing::CommandResult result = initialize(c.words);
    EXPECT_EQ(result.out, withCpus(c.expectedOut)) << c.name;
    EXPECT_EQ(result.status, c.expectedStatus) << c.name;
  }
}

// Traces one mixed line with 3 as the fallback concurrency: "-C" takes "7", "a" is positional,
// "-V" is a flag, "b" is positional, and the last "-c" finds no number in "x", so it records 3 and
// leaves "x" positional.
TEST(Initialize, WalkKeepsOptionsInOrder) {
  const std::vector<std::string_view> words = {"-C", "7", "a", "-V", "b", "-c", "x"};
  const CommandLine line = walkWords(words, 3);
  // ASSERT, because the lines below index into actions and must not run on a shorter vector.
  ASSERT_EQ(line.actions.size(), 3U);
  EXPECT_EQ(line.actions[0].kind, OptionAction::Kind::kConcurrency);
  EXPECT_EQ(line.actions[0].concurrency, 7);
  EXPECT_EQ(line.actions[1].kind, OptionAction::Kind::kVerbose);
  EXPECT_EQ(line.actions[2].concurrency, 3);
  EXPECT_EQ(line.positional, (std::vector<std::string_view>{"a", "b", "x"}));
}

// In the last check the byte 0xE6 is written in octal as \346, because a hex escape would swallow
// the C after it as one more digit.
TEST(Initialize, DecimalWordsAndLowerCase) {
  EXPECT_EQ(parseDecimal("0"), 0);
  // The smallest value has a magnitude one above INT64_MAX, so it cannot be had by parsing a
  // positive number and negating it.
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  // The whole word must be a number in range: bare signs, blanks on either side, values one past
  // each limit and a full-width digit all give an empty optional.
  for (const char* bad : {"", "+", "-", "1.5", " 1", "1 ", "0x10", "9223372036854775808",
                          "-9223372036854775809", "１"}) {
    EXPECT_FALSE(parseDecimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(lowerCased("--VeRbOsE"), "--verbose");
  EXPECT_EQ(lowerCased("ÀÉÎ"), "àéî");
  // The byte 0xFF never occurs in UTF-8; it must pass through without stopping the C behind it
  // from being lowered.
  EXPECT_EQ(lowerCased("\xff-C"), "\xff-c");
  EXPECT_EQ(lowerCased("\U00010400"), "\U00010428");  // four bytes each
  // Bytes that are not UTF-8 stay as they are, one at a time.
  EXPECT_EQ(lowerCased("-\xc0\xafV\xed\xa0\x80X\346C"), "-\xc0\xafv\xed\xa0\x80x\346c");
}

// In "nas:dir/with:colon" the colon at index 3 comes before the slash at 7, so it is remote; in
// "dir/with:colon" the slash at 3 comes first, so it is local. A leading "./" thus keeps a local
// name with a colon local.
TEST(Settings, TargetIsRemoteWhenNoSlashComesBeforeItsFirstColon) {
  const std::vector<std::pair<std::string, bool>> cases = {{"/backup", false},
                                                           {"nas:/srv", true},
                                                           {"nas:", true},
                                                           {":x", true},
                                                           {"a:b:c", true},
                                                           {"user@host:path", true},
                                                           {"user@nas:x", true},
                                                           {"nas:dir/with:colon", true},
                                                           {"dir/with:colon", false},
                                                           {"out/2026-12-22T10:00", false},
                                                           {"/mnt/usb/run:1", false},
                                                           {"./x:y", false},
                                                           {"/", false},
                                                           {"", false}};
  for (const auto& [target, remote] : cases) {
    // TargetIsRemote takes no argument and reads this variable, so it must be set before each
    // call.
    Target = target;
    EXPECT_EQ(TargetIsRemote(), remote) << target;
  }
  // Leaves no target behind for other tests in this process.
  Target.clear();
}

}  // namespace
}  // namespace dravel::settings
