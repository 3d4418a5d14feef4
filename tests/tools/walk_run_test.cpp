// Whole runs whose source path climbs through a symbolic link: what is copied is what was
// listed, from the folder the listed paths name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/command.h"

namespace dravel::testing {
namespace {

TEST(WalkRun, SourceThroughALinkCopiesWhatItLists) {
  ScratchDir scratch;
  writeFile(scratch / "real/data/only-in-real.txt", "real\n");
  writeFile(scratch / "real/data/same.txt", "real contents\n");
  writeFile(scratch / "data/same.txt", "data contents\n");
  writeFile(scratch / "data/sub/deep.txt", "deep\n");
  ASSERT_EQ(::symlink("real/data", (scratch / "cur").c_str()), 0);
  for (const std::string source : {"cur/../data", "cur/../data/"}) {
    ScratchDir target;
    const CommandResult result = runDravel({source, target.path()}, {}, scratch.path());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("[info] > found 2 source files"), std::string::npos) << result.out;
    const std::string copy = source.ends_with('/') ? target.path() : target / "data";
    EXPECT_EQ(treeOf(copy), treeOf(scratch / "data")) << source;
  }
}

}  // namespace
}  // namespace dravel::testing
