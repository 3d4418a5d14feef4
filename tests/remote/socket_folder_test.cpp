// Which folders can hold the shared connections' control sockets: a path short enough for a
// socket with the name ssh binds first, and nothing in it that ssh reads as a token or quote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/shared_connections.h"

namespace dravel::remote {
namespace {

TEST(SocketFolder, TakesOnlyShortPlainAbsolutePaths) {
  struct Case {
    std::string folder;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{
           {"/tmp/dravel-ssh-a1B2c3", true},
           {"/home/u/.cache/tmp_1+2/dravel-ssh-x", true},
           {"/" + std::string(79, 'a'), true},
           {"/" + std::string(80, 'a'), false},
           {"", false},
           {"tmp/dravel-ssh-x", false},
           {"/tmp/a folder/dravel-ssh-x", false},
           {"/tmp/%h/dravel-ssh-x", false},
           {"/tmp/user@host/dravel-ssh-x", false},
           {"/tmp/a:b/dravel-ssh-x", false},
           {"/tmp/it's/dravel-ssh-x", false},
           {"/tmp/\"q\"/dravel-ssh-x", false},
           {"/tmp/~/dravel-ssh-x", false},
           {"/tmp/caf\xc3\xa9/dravel-ssh-x", false},
           {"/tmp/tab\there", false},
       }) {
    EXPECT_EQ(canHoldSockets(c.folder), c.fits) << c.folder;
  }
}

}  // namespace
}  // namespace dravel::remote
