/*
 * Compares the argument lists built for one rsync run, word by word, with tables of expected
 * words. Part of each list comes from process-wide settings, so the source, target and password
 * are assigned before the calls they matter to, and the password is emptied again afterwards.
 * Further tables take the pieces on their own: how a destination is written, which remote folders
 * a shell could alter, and where the "/./" mark goes in a source operand.
 */
#include "tools/rsync_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/variables.h"

namespace dravel::tools {
namespace {

// `source` and `target` go into the settings before the call; `listed` is the call's one argument,
// the path of a file at or below the source.
struct CommandCase {
  std::string source;
  std::string listed;
  std::string target;
  std::vector<std::string> expected;  // after "-p", the password and "rsync"
};

TEST(FileTransferArguments, NamesTheFileAndItsPlace) {
  const std::vector<std::string> remote = {"-avz", "--mkpath", "-R", "--no-implied-dirs"};
  // A folder that a remote shell could change gets "-s"; a plain one does not, so that a
  // server that may only run rsync takes it.
  const auto remoteCommand = [&](const std::string& operand, const std::string& folder) {
    std::vector<std::string> words = remote;
    // The host part is cut off before the check: "nas:/srv/backup/" leaves "/srv/backup/", which
    // is plain, while the spaces in "nas:/srv/a  b /" bring in "-s". The option has to stand
    // between the other options and the operand.
    if (remoteShellCouldChange(folder.substr(folder.find(':') + 1))) words.emplace_back("-s");
    words.push_back(operand);
    words.push_back(folder);
    words.emplace_back("--progress");
    return words;
  };
  // A source ending in "/" leaves its own name out of the copy: "/data/music/" puts the mark after
  // music, so b/c.flac lands directly in the target, while "/data/music" gives music/b/c.flac. A
  // remote "~" is dropped, since a relative remote path already starts in the home folder:
  // "nas:~//in" becomes "nas:in/". A leading "-" gets "./" so that rsync does not read the name as
  // an option.
  const std::vector<CommandCase> cases = {
      // A local target: the file, its destination, nothing else.
      {"/data/music",
       "/data/music/b/c.flac",
       "/backup",
       {"-avz", "--mkpath", "/data/music/b/c.flac", "/backup/music/b/c.flac", "--progress"}},
      {"-t", "-t/-x", "out", {"-avz", "--mkpath", "./-t/-x", "out/-t/-x", "--progress"}},
      {"a:b", "a:b/c", "/o", {"-avz", "--mkpath", "./a:b/c", "/o/a:b/c", "--progress"}},
      {"/data/a.txt",
       "/data/a.txt",
       "~/x",
       {"-avz", "--mkpath", "/data/a.txt", "~/x/a.txt", "--progress"}},
      // A remote target: the target's folder alone is an argument; the path below it is
      // recreated by rsync from the source operand, after its "/./".
      {"/data/music", "/data/music/b/c.flac", "nas:/srv/backup",
       remoteCommand("/data/./music/b/c.flac", "nas:/srv/backup/")},
      {"/data/music/", "/data/music/b/c.flac", "u@nas:in",
       remoteCommand("/data/music/./b/c.flac", "u@nas:in/")},
      {"/data/a.txt", "/data/a.txt", "nas:", remoteCommand("/data/./a.txt", "nas:")},
      {"./a.txt", "./a.txt", "nas:~/in", remoteCommand("././a.txt", "nas:in/")},
      {"a.txt", "a.txt", "nas:~", remoteCommand("./a.txt", "nas:")},
      {"x/./y/a.txt", "x/./y/a.txt", "nas:~//in", remoteCommand("x/y/./a.txt", "nas:in/")},
      {"music", "music/song.mp3", "nas:x", remoteCommand("./music/song.mp3", "nas:x/")},
      {".", "sub/x.txt", "nas:x", remoteCommand("./sub/x.txt", "nas:x/")},
      {"sub/../..", "../d/a.mp3", "nas:", remoteCommand(".././d/a.mp3", "nas:")},
      {"/", "/etc/hosts", "nas:/b", remoteCommand("/./etc/hosts", "nas:/b/")},
      {"-t", "-t/-x", "nas:-in", remoteCommand("./-t/-x", "nas:./-in/")},
      {"/t/", "/t/-x", "nas:", remoteCommand("/t/./-x", "nas:")},
      {"a:b", "a:b/c", "nas:o", remoteCommand("./a:b/c", "nas:o/")},
      {"/s/", "/s/~/a", "nas:~", remoteCommand("/s/./~/a", "nas:")},
      // Names no shell may read: they are bytes of an argument, passed as they are.
      {"/s", "/s/Tom & Jerry (1980)/q;touch X;/$(touch Y) `z` $HOME/*?[ab]\\/new\nline\t'\"",
       "nas:/srv/a  b ",
       remoteCommand(
           "/./s/Tom & Jerry (1980)/q;touch X;/$(touch Y) `z` $HOME/*?[ab]\\/new\nline\t'\"",
           "nas:/srv/a  b /")},
  };
  // The table covers both kinds of remote folder.
  ASSERT_TRUE(remoteShellCouldChange("/srv/a  b /"));
  // The expected words take their "-s" from remoteShellCouldChange itself, so a function that gave
  // one answer for everything could pass the table unnoticed. These two checks pin both answers
  // first.
  ASSERT_FALSE(remoteShellCouldChange("/srv/backup/"));
  settings::Password = "";
  for (const CommandCase& c : cases) {
    settings::Source = c.source;
    settings::Target = c.target;
    // An empty password keeps its place as an empty word; it is not left out.
    std::vector<std::string> expected = {"-p", "", "rsync"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(fileTransferArguments(c.listed), expected)
        << c.source << " | " << c.listed << " | " << c.target;
  }
}

// Only the destination's folder decides about "-s". The source "/data/./music/b c" has a space in
// all four calls, yet the option appears just for "nas:/srv/a b/". The source "-x" becomes "./-x"
// for local and remote targets alike.
TEST(RsyncArguments, ProtectsEveryRemoteName) {
  settings::Password = "pw";
  const std::vector<std::string> options = {"-d", "--no-r"};
  const std::vector<std::string> sources = {"/data/./music", "-x", "/data/./music/b c"};
  const std::vector<std::string> trailing = {"--stats"};

  settings::Target = "/backup";
  EXPECT_EQ(rsyncArguments(options, sources, "/backup/", trailing),
            (std::vector<std::string>{"-p", "pw", "rsync", "-d", "--no-r", "/data/./music", "./-x",
                                      "/data/./music/b c", "/backup/", "--stats"}));
  settings::Target = "nas:/srv";
  EXPECT_EQ(rsyncArguments(options, sources, "nas:/srv/a b/", trailing),
            (std::vector<std::string>{"-p", "pw", "rsync", "-d", "--no-r", "-s", "/data/./music",
                                      "./-x", "/data/./music/b c", "nas:/srv/a b/", "--stats"}));
  EXPECT_EQ(rsyncArguments(options, sources, "nas:/srv/", trailing),
            (std::vector<std::string>{"-p", "pw", "rsync", "-d", "--no-r", "/data/./music", "./-x",
                                      "/data/./music/b c", "nas:/srv/", "--stats"}));
  // Empty option and trailing lists add no words, and the empty folder after "nas:" counts as
  // plain.
  EXPECT_EQ(rsyncArguments({}, sources, "nas:", {}),
            (std::vector<std::string>{"-p", "pw", "rsync", "/data/./music", "./-x",
                                      "/data/./music/b c", "nas:"}));
  // The settings outlive the test, so the password must not leak into another one.
  settings::Password = "";
}

TEST(RsyncDestination, FormatsTheValueAsRsyncMustReadIt) {
  struct Case {
    Destination destination;
    std::string expected;
  };
  // rsync takes a colon before the first slash as the end of a host name, so the local "a:b" needs
  // "./". In "u@nas:/srv:odd/" the host is already given, and the later colon stays as it is.
  const std::vector<Case> cases = {
      {{false, "", "/backup/a.mp3"}, "/backup/a.mp3"},
      {{false, "", "-a.mp3"}, "./-a.mp3"},
      {{false, "", "a:b"}, "./a:b"},
      {{true, "nas:", "/srv/"}, "nas:/srv/"},
      {{true, "nas:", ""}, "nas:"},
      {{true, "nas:", "-in/"}, "nas:./-in/"},
      {{true, "u@nas:", "/srv:odd/"}, "u@nas:/srv:odd/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rsyncDestination(c.destination), c.expected) << c.destination.path;
  }
  // One that climbs out of the working folder is made absolute: rsync's --mkpath refuses "..".
  const std::string made = rsyncDestination({false, "", "../x/a.mp3"});
  // The working folder is not known here, so only the two ends are compared: run in /w/t, the
  // result would be /w/x/a.mp3.
  EXPECT_TRUE(made.starts_with('/') && made.ends_with("/x/a.mp3")) << made;
  EXPECT_EQ(made.find(".."), std::string::npos) << made;
}

TEST(RemoteShellCouldChange, TellsPlainFoldersFromOnesAShellCouldRead) {
  for (const char* plain : {"", "/srv/backup/", "in/", "a-b_c.d+e,f:g@h%i/", "./-in/", "0/Z/"}) {
    EXPECT_FALSE(remoteShellCouldChange(plain)) << plain;
  }
  // The answer leans towards true: a "~" in the middle of a name and bytes outside ASCII count as
  // changeable too.
  for (const char* read :
       {"a b/",  "a\tb/",  "a\nb/", "x;y/", "x&y/", "$HOME/", "`z`/",        "$(z)/",
        "a'b/",  "a\"b/",  "a\\b/", "*/",   "a?/",  "[ab]/",  "x|y/",        "x<y>/",
        "a(b)/", "{a,b}/", "!x/",   "#x/",  "=x/",  "a~b/",   "caf\xc3\xa9/"}) {
    EXPECT_TRUE(remoteShellCouldChange(read)) << read;
  }
}

TEST(RelativeOperand, MarksWhereThePathBelowBegins) {
  struct Case {
    std::string path;
    std::string below;
    std::string expected;
  };
  // `below` must be the tail of `path` and begin at an element, otherwise the path comes back
  // unchanged, as it does for an empty `below`. Earlier marks are removed so that one is left:
  // "./a/./b/./c" with "c" gives "./a/b/./c".
  const std::vector<Case> cases = {
      {"/data/music/a.mp3", "music/a.mp3", "/data/./music/a.mp3"},
      {"/a.mp3", "a.mp3", "/./a.mp3"},
      {"a.mp3", "a.mp3", "./a.mp3"},
      {"./a/./b/./c", "c", "./a/b/./c"},
      {"x/music/a.mp3", "sic/a.mp3", "x/music/a.mp3"},  // not at an element's start
      {"x/a.mp3", "b.mp3", "x/a.mp3"},
      {"x/a.mp3", "", "x/a.mp3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativeOperand(c.path, c.below), c.expected) << c.path << " | " << c.below;
  }
}

}  // namespace
}  // namespace dravel::tools
