/*
 * Checks how a source, a listed file and a target turn into the place where the file lands, as
 * pure text: the test creates none of the paths it names. The functions under test take only the
 * listed file or a text and read the rest from the globals `settings::Source` and
 * `settings::Target`, so every test sets what it needs before it calls them. getTargetLocation
 * gives the whole destination; the remote folder, the remainder below it and the combined file
 * place are then checked against it and against each other, so a change to one mapping rule has to
 * hold in all of them.
 */
#include "tools/target_location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path.h"
#include "settings/variables.h"

namespace dravel::tools {
namespace {

// Shared by two tests that read `expected` differently: as the complete destination for
// getTargetLocation, and as just the part below the target for targetRemainder.
struct LocationCase {
  std::string source;
  std::string listed;
  std::string target;
  std::string expected;
};

// A source folder's own name is kept unless the source ends in "/": "/data/music" with
// "/data/music/a.mp3" gives music/a.mp3 below the target, "/data/music/" gives a.mp3. A source
// that is itself the listed file adds its name alone.
TEST(GetTargetLocation, MapsListedFilesUnderTheTarget) {
  // Targets are tidied as text: doubled slashes and "." go, and ".." takes away the part before
  // it, so "/backup/../store" becomes "/store". For a remote target this applies to the path after
  // the host: in "nas:a/../../x" the first ".." cancels "a", the second has nothing left to cancel
  // and stays, which gives "nas:../x".
  const std::vector<LocationCase> cases = {
      // The worked examples.
      {"/data/music", "/data/music/a.mp3", "/backup", "/backup/music/a.mp3"},
      {"/data/music", "/data/music/b/c.flac", "nas:/srv/backup", "nas:/srv/backup/music/b/c.flac"},
      {"/data/music/", "/data/music/a.mp3", "/backup", "/backup/a.mp3"},
      {"music", "music/song.mp3", "/backup", "/backup/music/song.mp3"},
      {"./music", "music/song.mp3", "/backup/", "/backup/music/song.mp3"},
      {".", "sub/x.txt", "/backup", "/backup/sub/x.txt"},
      {"../music", "../music/song.mp3", "backup", "backup/music/song.mp3"},
      {"/music", "/music/song.mp3", "nas:backup/", "nas:backup/music/song.mp3"},
      {"/", "/etc/hosts", "/backup", "/backup/etc/hosts"},
      {"home/u/music", "home/u/music/x/y.ogg", "nas:/srv//backup/./",
       "nas:/srv/backup/music/x/y.ogg"},
      {"/data/music", "/data/music/a.mp3", "/backup/../store", "/store/music/a.mp3"},
      {"/data/a.txt", "/data/a.txt", "/backup", "/backup/a.txt"},
      {"./a.txt", "./a.txt", "nas:~/in", "nas:in/a.txt"},
      // Dots in names, trailing slashes, messy targets.
      {".", "song.mp3", "/backup", "/backup/song.mp3"},
      {"music/", "music/a.mp3", "/b", "/b/a.mp3"},
      {"./music/", "music/a.mp3", "/b//./", "/b/a.mp3"},
      {"music", "music/.hidden", "out", "out/music/.hidden"},
      // A source naming no folder of its own ("..", "x/..") gives its contents: nothing
      // lands outside the target.
      {"..", "../a.mp3", "/backup", "/backup/a.mp3"},
      {"music/.", "music/a.mp3", "/backup", "/backup/a.mp3"},
      {"./music/./", "music/x/a.mp3", "nas:in", "nas:in/x/a.mp3"},
      {"sub/../..", "../d/a.mp3", "/backup", "/backup/d/a.mp3"},
      {"../..", "../../a.mp3", "nas:", "nas:a.mp3"},
      {"x/..", "a.mp3", "/backup", "/backup/a.mp3"},
      // An empty remote path is the login folder; ".." never climbs over the host.
      {"/music", "/music/a.mp3", "nas:", "nas:music/a.mp3"},
      {"/data/a.txt", "/data/a.txt", "nas:", "nas:a.txt"},
      {"/music", "/music/a.mp3", "nas:a/../../x", "nas:../x/music/a.mp3"},
      {"/music", "/music/a.mp3", "user@nas:/srv:odd", "user@nas:/srv:odd/music/a.mp3"},
      // A typed remote path's leading "~" or "~/" is the session's starting folder, where an
      // empty path lands; a "~" anywhere else, or in the tree, is a name.
      {"/music", "/music/a.mp3", "nas:~", "nas:music/a.mp3"},
      {"/music", "/music/a.mp3", "nas:~/", "nas:music/a.mp3"},
      {"/music", "/music/a.mp3", "nas:~//in//", "nas:in/music/a.mp3"},
      {"/music", "/music/a.mp3", "nas:~/../x", "nas:../x/music/a.mp3"},
      {"/data/a.txt", "/data/a.txt", "u@nas:~", "u@nas:a.txt"},
      {"/t/", "/t/~/a.mp3", "nas:", "nas:~/a.mp3"},
      {"/t/", "/t/~x/a.mp3", "nas:~", "nas:~x/a.mp3"},
      {"/~", "/~/a.mp3", "nas:in", "nas:in/~/a.mp3"},
      {"/music", "/music/a.mp3", "nas:in/~", "nas:in/~/music/a.mp3"},
      {"/music", "/music/a.mp3", "nas:~x~/in", "nas:~x~/in/music/a.mp3"},
      {"/music", "/music/a.mp3", "~/local", "~/local/music/a.mp3"},
      {"/music", "/music/a.mp3", "./~", "~/music/a.mp3"},
  };
  for (const LocationCase& c : cases) {
    // Both globals are written for each row, so no row depends on the one before it.
    settings::Source = c.source;
    settings::Target = c.target;
    EXPECT_EQ(getTargetLocation(c.listed), c.expected)
        << c.source << " | " << c.listed << " | " << c.target;
  }
}

// `target` is what the user typed, `folder` the text that remoteTargetFolder must make of it.
struct FolderCase {
  std::string target;
  std::string folder;
};

// The folder a remote transfer names, and the path it recreates below it, place every file
// where getTargetLocation says.
TEST(RemoteTargetFolder, JoinedWithTheRemainderIsTheTargetLocation) {
  // Each folder ends in "/" except the bare host. "nas:" has to stay as it is, because "nas:/"
  // would name the server's root and not the login folder. Spaces, line feeds and a leading dash
  // are kept as parts of names.
  const std::vector<FolderCase> cases = {
      {"nas:", "nas:"},
      {"nas:~", "nas:"},
      {"nas:~/", "nas:"},
      {"nas:~///", "nas:"},
      {"nas:~/in", "nas:in/"},
      {"nas:~//in/./x/", "nas:in/x/"},
      {"u@nas:/srv//backup/./", "u@nas:/srv/backup/"},
      {"nas:/", "nas:/"},
      {"nas:.", "nas:./"},
      {"nas:a/../..", "nas:../"},
      {"nas:in/~", "nas:in/~/"},
      {"nas:-x", "nas:-x/"},
      {"nas:/srv:odd", "nas:/srv:odd/"},
      {"nas:new\nline/ a ", "nas:new\nline/ a /"},
  };
  // One source serves all rows, since only the target's form is under test here. Without a
  // trailing slash, its name music begins every remainder.
  settings::Source = "/data/music";
  for (const FolderCase& c : cases) {
    settings::Target = c.target;
    EXPECT_EQ(remoteTargetFolder(), c.folder) << c.target;
    // The second file has a folder named "~", a space and wildcard characters below the source:
    // all of them must come out as plain names.
    for (const std::string listed : {"/data/music/a.mp3", "/data/music/~/b c/[x]*"}) {
      const std::string remainder = targetRemainder(listed);
      // The remainder is joined below the folder, so it has to be relative; with a leading slash
      // it would read as an absolute path.
      EXPECT_FALSE(remainder.starts_with('/')) << remainder;
      // Cuts after the first colon and keeps it: "nas:/srv:odd/" splits into "nas:" and
      // "/srv:odd/", so later colons stay in the path.
      const std::string host = c.folder.substr(0, c.folder.find(':') + 1);
      const std::string path = c.folder.substr(host.size());
      // An empty path means the login folder, which "." names as well, so "nas:" joined with
      // music/a.mp3 must give "nas:music/a.mp3". The host is put in front after the join, so that
      // a ".." in the path cannot swallow it: "nas:../" gives "nas:../music/a.mp3".
      EXPECT_EQ(host + platform::joinPath({path.empty() ? "." : path, remainder}),
                getTargetLocation(listed))
          << c.target << " | " << listed;
    }
  }
}

// The remainder follows from the source and the listed file; the target's path does not appear in
// it. For the source "/" the leading slash is dropped, and a name that begins with a dash is left
// as it is.
TEST(TargetRemainder, IsThePathBelowTheTarget) {
  const std::vector<LocationCase> cases = {
      {"/data/music", "/data/music/b/c.flac", "nas:x", "music/b/c.flac"},
      {"/data/music/", "/data/music/b/c.flac", "nas:x", "b/c.flac"},
      {"./a.txt", "./a.txt", "nas:x", "a.txt"},
      {"/", "/etc/hosts", "nas:x", "etc/hosts"},
      {".", "sub/x.txt", "nas:", "sub/x.txt"},
      {"sub/../..", "../d/a.mp3", "nas:", "d/a.mp3"},
      {"-t", "-t/-x", "nas:", "-t/-x"},
  };
  for (const LocationCase& c : cases) {
    settings::Source = c.source;
    settings::Target = c.target;
    EXPECT_EQ(targetRemainder(c.listed), c.expected) << c.source << " | " << c.listed;
  }
}

// What `path` holds depends on `remote`: the file's complete path for a local target, the folder
// with its closing slash for a remote one. `below` has the same meaning in both.
struct PlaceCase {
  std::string source;
  std::string listed;
  std::string target;
  bool remote;
  std::string host;
  std::string path;
  std::string below;
};

// A file's place is computed once: locally its own path, remotely the target's folder with the
// path below it apart, each part as the functions that name it one at a time give it.
TEST(FilePlace, IsTheFilesDestinationOrTheFolderAndThePathBelow) {
  // For "/music" and "nas:a/../../x" the parts are "nas:", "../x/" and "music/a.mp3". A target of
  // "nas:" or "u@nas:~" leaves the path empty, which stands for the login folder.
  const std::vector<PlaceCase> cases = {
      {"/data/music", "/data/music/a.mp3", "/backup", false, "", "/backup/music/a.mp3",
       "music/a.mp3"},
      {"../music", "../music/song.mp3", "backup", false, "", "backup/music/song.mp3",
       "music/song.mp3"},
      {"/data/a.txt", "/data/a.txt", "/backup", false, "", "/backup/a.txt", "a.txt"},
      // A local path with ":" before any "/" is still local.
      {".", "a:b", ".", false, "", "a:b", "a:b"},
      {"/data/music", "/data/music/b/c.flac", "nas:/srv//backup/./", true, "nas:", "/srv/backup/",
       "music/b/c.flac"},
      {"/data/music/", "/data/music/b/c.flac", "u@nas:~", true, "u@nas:", "", "b/c.flac"},
      {"../..", "../../a.mp3", "nas:", true, "nas:", "", "a.mp3"},
      {"/music", "/music/a.mp3", "nas:a/../../x", true, "nas:", "../x/", "music/a.mp3"},
      {"/music", "/music/a.mp3", "user@nas:/srv:odd", true, "user@nas:", "/srv:odd/",
       "music/a.mp3"},
      {"-t", "-t/-x", "nas:-in", true, "nas:", "-in/", "-t/-x"},
      {"/", "/etc/hosts", "nas:~/in", true, "nas:", "in/", "etc/hosts"},
  };
  for (const PlaceCase& c : cases) {
    settings::Source = c.source;
    settings::Target = c.target;
    const FilePlace place = filePlace(c.listed);
    // Names the row in every message below, as all rows share one test.
    const std::string context = c.source + " | " + c.listed + " | " + c.target;
    EXPECT_EQ(place.destination.remote, c.remote) << context;
    EXPECT_EQ(place.destination.host, c.host) << context;
    EXPECT_EQ(place.destination.path, c.path) << context;
    EXPECT_EQ(place.below, c.below) << context;
    // Beyond the expected values, the parts must equal what the separate functions return, so the
    // combined result cannot drift away from them.
    EXPECT_EQ(place.below, targetRemainder(c.listed)) << context;
    // Host and path together are the folder for a remote file, whereas a local path already
    // includes the file and is compared with the full location.
    if (c.remote) {
      EXPECT_EQ(c.host + c.path, remoteTargetFolder()) << context;
    } else {
      EXPECT_EQ(c.path, getTargetLocation(c.listed)) << context;
    }
  }
}

// Whether a text is split depends on the target setting and not on the text: "a:b" is a plain
// local name under the target "." although it holds a colon.
TEST(DestinationOf, TakesTheHostApartOnlyForARemoteTarget) {
  struct Case {
    std::string target;
    std::string text;
    bool remote;
    std::string host;
    std::string path;
  };
  // The host is read from the text given, not from the target: with "nas:x" set,
  // "user@nas:/srv:odd/" yields "user@nas:". The cut is at the first colon, and a text that ends
  // there has an empty path.
  const std::vector<Case> cases = {
      {"/backup", "/backup/", false, "", "/backup/"},
      {".", "a:b", false, "", "a:b"},
      {"nas:x", "nas:/srv/", true, "nas:", "/srv/"},
      {"nas:x", "nas:", true, "nas:", ""},
      {"nas:x", "user@nas:/srv:odd/", true, "user@nas:", "/srv:odd/"},
      {"nas:x", "nas:-x", true, "nas:", "-x"},
  };
  for (const Case& c : cases) {
    // The source plays no part here, so it is left as an earlier test may have set it.
    settings::Target = c.target;
    const Destination destination = destinationOf(c.text);
    EXPECT_EQ(destination.remote, c.remote) << c.target << " | " << c.text;
    EXPECT_EQ(destination.host, c.host) << c.target << " | " << c.text;
    EXPECT_EQ(destination.path, c.path) << c.target << " | " << c.text;
  }
}

}  // namespace
}  // namespace dravel::tools
