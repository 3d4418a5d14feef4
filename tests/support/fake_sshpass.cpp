#include "support/fake_sshpass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/process.h"

namespace dravel::testing {

FakeSshpass::FakeSshpass() {
  std::filesystem::create_directories(scratch_ / "fake/bin");
  std::filesystem::create_directories(scratch_ / "fake/scenarios");
  std::filesystem::copy_file(std::string(DRAVEL_TEST_DATA) + "/fake_sshpass",
                             scratch_ / "fake/bin/sshpass");
  std::filesystem::permissions(scratch_ / "fake/bin/sshpass",
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec);
  // The log exists, empty, from the start, so allCalls() has a file to read before the first call
  // is logged.
  writeFile(scratch_ / "fake/log", "");
}

void FakeSshpass::scenario(const std::string& baseName, const std::string& bashSnippet) {
  writeFile(scratch_ / ("fake/scenarios/" + baseName), bashSnippet);
}

std::vector<std::string> FakeSshpass::environment() const {
  const char* path = std::getenv("PATH");
  // The rest of PATH stays behind the fake's folder, so the other programs are still found.
  return {"PATH=" + (scratch_ / "fake/bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
          "FAKE_SSHPASS_LOG=" + (scratch_ / "fake/log"),
          "FAKE_SSHPASS_SCENARIOS=" + (scratch_ / "fake/scenarios")};
}

namespace {

bool isFolderCall(const FakeCall& call) {
  return std::any_of(call.arguments.begin(), call.arguments.end(), [](const std::string& argument) {
    return argument.starts_with("--files-from=");
  });
}

// A shared connection that dravel opens: "ssh -M -N ...".
bool isSharedConnectionCall(const FakeCall& call) {
  // The size test comes first because indexes 2 and 3 exist only with four arguments or more.
  return call.arguments.size() > 3 && call.arguments[2] == "ssh" && call.arguments[3] == "-M";
}

}  // namespace

std::vector<FakeCall> FakeSshpass::calls() const {
  std::vector<FakeCall> calls = allCalls();
  std::erase_if(calls, [](const FakeCall& call) {
    return isFolderCall(call) || isSharedConnectionCall(call);
  });
  return calls;
}

std::vector<FakeCall> FakeSshpass::folderCalls() const {
  std::vector<FakeCall> calls = allCalls();
  std::erase_if(calls, [](const FakeCall& call) { return !isFolderCall(call); });
  return calls;
}

std::vector<FakeCall> FakeSshpass::allCalls() const {
  std::vector<FakeCall> calls;
  // Holds indexes into `calls`, not pointers, as push_back may move the elements. When a pid comes
  // up again, its newest start takes the entry.
  std::map<int64_t, size_t> byPid;
  for (const std::string& line : lines(readFile(scratch_ / "fake/log"))) {
    std::istringstream words(line);
    std::string event;
    int64_t pid = 0;
    int64_t nanos = 0;
    words >> event >> pid >> nanos;
    if (event == "start") {
      FakeCall call{pid, nanos, 0, {}};
      // Arguments are logged as " [arg]" each; an argument may hold spaces.
      std::string rest;
      std::getline(words, rest);
      size_t at = 0;
      // For " [-a] [b c]" the first "] [" is at 4, which gives "-a"; the second round finds no
      // further "] [", so the last ']' at 10 ends "b c".
      while ((at = rest.find(" [", at)) != std::string::npos) {
        const size_t end = rest.find("] [", at + 2);
        const size_t stop = end == std::string::npos ? rest.rfind(']') : end;
        call.arguments.push_back(rest.substr(at + 2, stop - at - 2));
        at = stop + 1;
      }
      byPid[pid] = calls.size();
      calls.push_back(call);
    } else if (event == "end" && byPid.count(pid) != 0) {
      calls[byPid[pid]].endNanos = nanos;
    }
  }
  // Sorting waits until every end is matched, since it moves the elements that the indexes in
  // byPid point to.
  std::sort(calls.begin(), calls.end(),
            [](const FakeCall& a, const FakeCall& b) { return a.startNanos < b.startNanos; });
  return calls;
}

std::vector<std::string> recordingSshpass(const ScratchDir& scratch) {
  const platform::ProgramLookup realSshpass = platform::findProgram("sshpass");
  EXPECT_FALSE(realSshpass.error) << realSshpass.error->text;
  // A folder run is replaced by the real program through exec, so tee never sees it. For the
  // others, pipefail lets a failure of sshpass show in the script's status, where tee's success
  // would hide it; $$ is the script's own pid.
  writeFile(scratch / "bin/sshpass",
            "#!/bin/bash\nset -o pipefail\n"
            "for arg in \"$@\"; do case $arg in --files-from=*) exec \"" +
                realSshpass.path + "\" \"$@\" ;; esac; done\n\"" + realSshpass.path +
                "\" \"$@\" | tee \"" + (scratch / "outputs") + "/out.$$\"\n");
  std::filesystem::permissions(scratch / "bin/sshpass", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(scratch / "outputs");
  return {"PATH=" + (scratch / "bin") + ":" + std::getenv("PATH")};
}

}  // namespace dravel::testing
