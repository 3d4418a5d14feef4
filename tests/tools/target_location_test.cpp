#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/variables.h"
#include "tools/rsync.h"

namespace dravel::tools {
namespace {

struct LocationCase {
  std::string source;
  std::string listed;
  std::string target;
  std::string expected;
};

TEST(GetTargetLocation, MapsListedFilesUnderTheTarget) {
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
      {"./a.txt", "./a.txt", "nas:~/in", "nas:~/in/a.txt"},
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
  };
  for (const LocationCase& c : cases) {
    settings::Source = c.source;
    settings::Target = c.target;
    EXPECT_EQ(getTargetLocation(c.listed), c.expected)
        << c.source << " | " << c.listed << " | " << c.target;
  }
}

}  // namespace
}  // namespace dravel::tools
