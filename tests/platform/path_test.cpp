/*
 * Pins the path functions with tables of input and expected text. No file or folder is created, so
 * the results depend on the spelling of a path alone.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel::platform {
namespace {

TEST(CleanPath, FollowsTheLexicalRules) {
  // A ".." cancels the name before it. In "a/../../b" the first one removes "a", the second finds
  // nothing left and stays, giving "../b"; below the root it is dropped instead, so "/a/../../b"
  // gives "/b". "..." is an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"./music/", "music"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/backup/../store/music", "/store/music"},
      {"nas:/srv//backup/./", "nas:/srv/backup"},
      {"..", ".."},
      {"a/b/../../..", ".."},
      {"/srv/", "/srv"},
      {"...", "..."},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(cleanPath(path), expected) << path;
    EXPECT_EQ(cleanPath(cleanPath(path)), expected) << "idempotent: " << path;
  }
}

TEST(PathHelpers, JoinBaseAndParent) {
  // A later piece with a leading slash is appended and does not replace what came before, unlike
  // with std::filesystem's operator/. Empty pieces are skipped, and nothing but empty pieces gives
  // "" rather than ".".
  EXPECT_EQ(joinPath({"/backup", "/music/a.mp3"}), "/backup/music/a.mp3");
  EXPECT_EQ(joinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"backup/", "/x"}), "backup/x");

  const std::vector<std::pair<std::string, std::string>> bases = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a", "a"},
      {"a/b.txt", "b.txt"},
      {"a/b/", "b"},
      {"./a.txt", "a.txt"},
      {"/data/music//", "music"},
  };
  for (const auto& [path, expected] : bases) EXPECT_EQ(baseName(path), expected) << path;

  // Here a trailing slash counts: "/data/music/" has the parent "/data/music", whereas baseName
  // ignores such slashes.
  const std::vector<std::pair<std::string, std::string>> parents = {
      {"music", "."},
      {"./music", "."},
      {"/music", "/"},
      {"/data/music", "/data"},
      {"/data/music/", "/data/music"},
      {"../music", ".."},
      {"home/u/music", "home/u"},
      {"/", "/"},
  };
  for (const auto& [path, expected] : parents) EXPECT_EQ(parentDir(path), expected) << path;
}

}  // namespace
}  // namespace dravel::platform
