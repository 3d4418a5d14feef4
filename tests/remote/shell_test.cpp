// The remote-shell text of rsync's -e option: split into words as rsync splits it, and made
// again from words so that real rsync runs exactly those words.

#include "remote/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::remote {
namespace {

using Words = std::vector<std::string>;

TEST(RemoteShell, SplitsAsRsyncDoes) {
  struct Case {
    std::string text;
    std::optional<Words> words;
  };
  for (const Case& c : std::vector<Case>{
           {"ssh", Words{"ssh"}},
           {"  ssh   -p 2222 ", Words{"ssh", "-p", "2222"}},
           {"ssh -i '/a key/id'", Words{"ssh", "-i", "/a key/id"}},
           {"ssh -o \"ProxyCommand=nc %h %p\"", Words{"ssh", "-o", "ProxyCommand=nc %h %p"}},
           {"ssh 'it''s'", Words{"ssh", "it's"}},
           {"ssh \"say \"\"hi\"\"\"", Words{"ssh", "say \"hi\""}},
           {"ssh \"it's\"", Words{"ssh", "it's"}},
           {"ssh a'b c'd", Words{"ssh", "ab cd"}},
           {"ssh ''", Words{"ssh", ""}},
           {"ssh\t-v", Words{"ssh\t-v"}},
           {"", Words{}},
           {"ssh 'open", std::nullopt},
           {"ssh \"open", std::nullopt},
       }) {
    EXPECT_EQ(remoteShellWords(c.text), c.words) << c.text;
  }
}

const std::vector<Words> kWordSets = {
    {"ssh", "-o", "ControlPath=/tmp/dravel-x/s0"},
    {"/usr/bin/ssh", "-i", "/a key/id", "-o", "ProxyCommand=nc %h %p"},
    {"ssh", "it's", "say \"hi\"", "", "both ' and \""},
};

TEST(RemoteShell, TextSplitsBackIntoItsWords) {
  for (const Words& words : kWordSets) EXPECT_EQ(remoteShellWords(remoteShellText(words)), words);
}

// rsync runs the words of -e itself, followed by the host and its own server command: a shell
// script in the first word's place writes what it got, one word a line, and fails.
TEST(RemoteShell, RealRsyncRunsExactlyTheWords) {
  testing::ScratchDir scratch;
  const std::string recorder = scratch / "record";
  testing::writeFile(recorder,
                     "#!/bin/sh\nfor word in \"$@\"; do printf '[%s]\\n' \"$word\"; done >'" +
                         (scratch / "got") + "'\nexit 1\n");
  testing::runCommand({"chmod", "+x", recorder});
  testing::writeFile(scratch / "f", "f\n");
  for (Words words : kWordSets) {
    words.front() = recorder;
    testing::runCommand({"rsync", "-e", remoteShellText(words), scratch / "f", "host:/dst"});
    std::string expected;
    for (size_t i = 1; i < words.size(); ++i) expected += "[" + words[i] + "]\n";
    EXPECT_TRUE(testing::readFile(scratch / "got").starts_with(expected + "[host]\n"))
        << testing::readFile(scratch / "got");
  }
}

TEST(RemoteShell, OptionsGoRightAfterTheProgram) {
  EXPECT_EQ(withOptions({"ssh", "-p", "2222"}, {"-o", "A=b"}),
            (Words{"ssh", "-o", "A=b", "-p", "2222"}));
  EXPECT_EQ(withOptions({}, {"-o", "A=b"}), Words{});
  EXPECT_TRUE(runsSsh({"ssh", "-p", "1"}));
  EXPECT_TRUE(runsSsh({"/usr/bin/ssh"}));
  EXPECT_FALSE(runsSsh({"rsh"}));
  EXPECT_FALSE(runsSsh({"myssh"}));
  EXPECT_FALSE(runsSsh({}));
}

}  // namespace
}  // namespace dravel::remote
