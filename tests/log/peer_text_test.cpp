/*
 * Checks the helpers that trim, split, join and filter text from a peer. Trimming, splitting and
 * joining are tested as plain input and output. The claiming and notice tests work on memory that
 * outlasts a single call, so the order of calls inside them matters, and each uses its own text
 * prefix to keep clear of lines another test has claimed.
 */
#include "log/peer_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace dravel::log {
namespace {

TEST(TrimLineBreaks, RemovesOnlyLineBreaksAtBothEnds) {
  EXPECT_EQ(trimLineBreaks(""), "");
  EXPECT_EQ(trimLineBreaks("\n\n\r\n"), "");
  EXPECT_EQ(trimLineBreaks("ssh: Could not resolve hostname x\r\n"),
            "ssh: Could not resolve hostname x");
  // Only the outer breaks go: the spaces, the tab and the inner line feed stay.
  EXPECT_EQ(trimLineBreaks("\r\n a \n b \t\r\n"), " a \n b \t");
}

using Lines = std::vector<std::string>;

TEST(TextLines, SplitsAtLineFeedsAndDropsEmptyLines) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {}},
      {"\n\r\n\n", {}},
      {"one", {"one"}},
      {"one\r\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"\n\nfirst\n\nsecond\n\n", {"first", "second"}},
      // Only one carriage return at a line's end goes; one inside the line stays.
      {"a\rb\r\r\n", {"a\rb\r"}},
      {" spaced \t\n", {" spaced \t"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(textLines(text), expected) << text;
}

TEST(ShownLines, EachLineIsClaimedOnce) {
  const Lines advisory = {"shown-once test: first", "shown-once test: second"};
  EXPECT_EQ(unshownLines(advisory), advisory);
  // Reading what is new changes nothing.
  EXPECT_EQ(unshownLines(advisory), advisory);
  EXPECT_EQ(claimUnshownLines(advisory), advisory);
  EXPECT_EQ(unshownLines(advisory), Lines{});
  EXPECT_EQ(claimUnshownLines(advisory), Lines{});
  // "second" was claimed above, so it drops out; "third" is new but occurs twice in one call, and
  // is returned once.
  const Lines mixed = {"shown-once test: second", "shown-once test: third",
                       "shown-once test: third"};
  EXPECT_EQ(unshownLines(mixed), Lines{"shown-once test: third"});
  EXPECT_EQ(claimUnshownLines(mixed), Lines{"shown-once test: third"});
}

TEST(ShownLines, OnlyNoticesOfWorkingRunsLeaveAFailuresText) {
  const Lines failure = {"notice test: mkdir failed", "notice test: error in file IO"};
  // Shown before, by a failure: still the failure's text.
  EXPECT_EQ(claimUnshownLines(failure), failure);
  // Claiming a line does not make it a notice; only rememberNotices does that.
  EXPECT_EQ(withoutNotices(failure), failure);
  // Said by a run that worked: a notice, which judges nothing.
  rememberNotices({"notice test: banner", "notice test: advisory"});
  // Both notices go, and the repeated failure line comes back once.
  EXPECT_EQ(withoutNotices({"notice test: advisory", "notice test: mkdir failed",
                            "notice test: banner", "notice test: mkdir failed"}),
            Lines{"notice test: mkdir failed"});
  EXPECT_EQ(withoutNotices({"notice test: banner"}), Lines{});
}

TEST(ShownLines, ThreadsClaimingTogetherShowALineOnlyOnce) {
  constexpr int kThreads = 8;
  const Lines text = {"shown-once race: a", "shown-once race: b", "shown-once race: c"};
  // Sized before the threads start, so each writes only its own element and needs no lock.
  std::vector<Lines> claimed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { claimed[i] = claimUnshownLines(text); });
  }
  for (std::thread& thread : threads) thread.join();
  Lines all;
  for (const Lines& lines : claimed) all.insert(all.end(), lines.begin(), lines.end());
  // Which thread wins which line is open, so the order is evened out first. A line claimed twice
  // would make the list longer than the three in text, a lost one shorter.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, text);
}

TEST(JoinedLines, PutsLineFeedsBetween) {
  EXPECT_EQ(joinedLines({}), "");
  EXPECT_EQ(joinedLines({"a"}), "a");
  EXPECT_EQ(joinedLines({"a", "b"}), "a\nb");
}

}  // namespace
}  // namespace dravel::log
