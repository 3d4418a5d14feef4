/*
 * Feeds pieces of rsync's printed output to a reader and checks what it gives back: a percentage
 * for the progress bar from each read, whether the closing pair of lines has been seen, and the
 * count of sent bytes once the stream is finished. The first table gives a fresh reader a single
 * chunk; the second gives it a series, which shows what is carried from one read to the next. Both
 * call read() for the chunks in order, then closed(), then finish(). A last test tells folder
 * races from other failures in rsync's error text.
 */
#include "tools/rsync_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dravel::tools {
namespace {

// One chunk read on its own, then the end of the stream.
struct ChunkCase {
  std::string name;
  std::string chunk;
  // Empty when no summary line counted or when its number could not be converted. Group marks are
  // dropped, commas and dots alike: "5,001,310" gives 5001310 and "1.234" gives 1234.
  std::optional<double> sentBytes;
  // True for a number too large for a double, such as 400 nines. Words without a number, as in
  // "sent bytes received", are no summary and therefore no error.
  bool conversionError = false;
  // The pair is a summary line and the "total size" line with nothing but blank lines between
  // them. A "name.txt" in between breaks the pair, though the summary's 9 bytes still count.
  bool complete = false;  // the closing pair arrived
  // Taken from the first "%" of the chunk only: " 12%  99%" gives 12. The digits must start the
  // chunk or follow a space, with a "+" allowed, so "45%" gives 45 while "\r45%" and " -5%" give
  // nothing. Values of 100 and more are lowered to 99. Empty means that the read has no new value,
  // which is not the same as zero.
  std::optional<int64_t> barValue;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the struct's bytes.
void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class ReadRsyncChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ReadRsyncChunkTest, AppliesTheRules) {
  const ChunkCase& c = GetParam();
  // Each case has its own reader, so the second half of a split summary finds no first half to
  // join and counts for nothing.
  RsyncOutputReader reader;
  EXPECT_EQ(reader.read(c.chunk), c.barValue);
  // Asked before finish(), so the pair has to be recognised from the read alone.
  EXPECT_EQ(reader.closed(), c.complete);
  // Ending the stream also settles a last line without a line feed: "sent 7 bytes  received 1
  // bytes" still counts as 7.
  const SentReading sent = reader.finish();
  EXPECT_EQ(sent.bytes, c.sentBytes);
  EXPECT_EQ(sent.conversionError.has_value(), c.conversionError);
}

// The first number is the one wanted; the received bytes and the rate must not get into it.
const std::string kSummary = "sent 5,001,310 bytes  received 73 bytes  10,002,766.00 bytes/sec\n";
// Its 5,000,000 is the size of the files, not what was sent: together with kSummary the result
// stays 5001310. Without a summary before it this line closes nothing, and a percentage after it
// is still read.
const std::string kClosing = "total size is 5,000,000  speedup is 1.00\n";

// The words count from the start of a line and in either letter case: "SENT 12 BYTES" is a
// summary, "the sent 12 bytes received" is not. A percentage in a file name cannot be told from
// progress, so "sale 100% off.pdf" gives 99; the cap keeps such a name from completing the bar.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ReadRsyncChunkTest,
    ::testing::Values(
        ChunkCase{"Empty", "", {}, false, false, {}},
        ChunkCase{"SpaceBeforeDigits",
                  "\r      5,000,000  45%  157.90MB/s    0:00:00",
                  {},
                  false,
                  false,
                  45},
        ChunkCase{"DigitsAtStart", "45%", {}, false, false, 45},
        ChunkCase{"PercentFirst", "% done", {}, false, false, {}},
        ChunkCase{"NoPercent", "sending incremental file list\n", {}, false, false, {}},
        ChunkCase{"Minus", " -5%", {}, false, false, {}},
        ChunkCase{"Plus", " +7%", {}, false, false, 7},
        // Only the success verdict completes a bar: before it, a bar shows at most 99.
        ChunkCase{"OverHundred", " 150%", {}, false, false, 99},
        ChunkCase{"Hundred", "\r      5,000,000 100%  157.90MB/s    0:00:00", {}, false, false, 99},
        ChunkCase{"NinetyNine", " 99%", {}, false, false, 99},
        ChunkCase{"NameHoldingHundredPercent",
                  "sending incremental file list\nsale 100% off.pdf\n",
                  {},
                  false,
                  false,
                  99},
        ChunkCase{"SpaceBeforePercent", "45 %", {}, false, false, {}},
        ChunkCase{"CarriageReturnBeforeDigits", "\r45%", {}, false, false, {}},
        ChunkCase{"LineFeedBeforeDigits", "big.bin\n45%", {}, false, false, {}},
        ChunkCase{"TabBeforeDigits", " \t45%", {}, false, false, {}},
        ChunkCase{"OnlyFirstPercentCounts", " 12%  99%", {}, false, false, 12},
        ChunkCase{"TooLargeForInteger", " 99999999999999999999%", {}, false, false, {}},
        ChunkCase{"CommaGroupedSummary", kSummary, 5001310, false, false, {}},
        ChunkCase{"DotGroupedSummary",
                  "sent 1.234 bytes  received 5 bytes  2,00 bytes/sec\n",
                  1234,
                  false,
                  false,
                  {}},
        ChunkCase{"UngroupedSummary",
                  "\nsent 108 bytes  received 35 bytes  286.00 bytes/sec\n",
                  108,
                  false,
                  false,
                  {}},
        ChunkCase{"SummaryAndClosing", kSummary + kClosing, 5001310, false, true, {}},
        ChunkCase{"ClosingWithoutSummary", kClosing + " 50%", {}, false, false, 50},
        ChunkCase{
            "ClosingPairWithPercentAfter", kSummary + kClosing + " 50%", 5001310, false, true, {}},
        ChunkCase{"ClosingPairAfterCarriageReturnLineFeed",
                  "sent 9 bytes  received 1 bytes\r\n\r\n" + kClosing,
                  9,
                  false,
                  true,
                  {}},
        ChunkCase{"LineBetweenSummaryAndClosing",
                  "sent 9 bytes  received 1 bytes\nname.txt\n" + kClosing,
                  9,
                  false,
                  false,
                  {}},
        ChunkCase{
            "LastLineWithoutLineFeed", "\nsent 7 bytes  received 1 bytes", 7, false, false, {}},
        ChunkCase{"ProgressThenSummary",
                  "\r 3,000,000 100%  202.13MB/s    0:00:00 (xfr#1, to-chk=0/1)\n\n" + kSummary,
                  5001310, false, false, 99},
        ChunkCase{"SummarySplitFirstHalf", "\nsent 5,001,3", {}, false, false, {}},
        ChunkCase{"SummarySplitSecondHalf",
                  "10 bytes  received 73 bytes  10.00 bytes/sec\n",
                  {},
                  false,
                  false,
                  {}},
        ChunkCase{"ClosingSplitFirstHalf", "total size is 5,000,000  spee", {}, false, false, {}},
        ChunkCase{"ClosingSplitSecondHalf", "dup is 1.00\n", {}, false, false, {}},
        ChunkCase{"FileNameWithSent",
                  "sending incremental file list\npresentation.pdf\n",
                  {},
                  false,
                  false,
                  {}},
        ChunkCase{"WordsWithoutNumber", "sent bytes received\n", {}, false, false, {}},
        ChunkCase{"WordsInAFileName", "sent report bytes received.txt\n", {}, false, false, {}},
        ChunkCase{"TargetPathHoldingSent",
                  "created 2 directories for /sent/bytes received/x\n",
                  {},
                  false,
                  false,
                  {}},
        ChunkCase{"SummaryWordsMidLine", "the sent 12 bytes received\n", {}, false, false, {}},
        ChunkCase{"ClosingWordsInAFileName", "total size is speedup is.txt", {}, false, false, {}},
        ChunkCase{
            "ClosingWordsMidLine", "file total size is speedup is.txt\n", {}, false, false, {}},
        ChunkCase{"UpperCaseSummary", "SENT 12 BYTES  RECEIVED 3 BYTES\n", 12, false, false, {}},
        ChunkCase{"NumberOutOfRange",
                  "sent " + std::string(400, '9') + " bytes  received 1 bytes\n",
                  {},
                  true,
                  false,
                  {}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// A stream read in the chunks it arrived in, then ended.
struct StreamCase {
  std::string name;
  // Where the chunks are cut is part of the case: "5,001,3" and "10 bytes" must be joined across
  // two reads to give 5001310.
  std::vector<std::string> chunks;
  std::optional<double> sentBytes;
  bool conversionError = false;
  bool complete = false;
  std::vector<std::optional<int64_t>> barValues = {};  // one per chunk; empty: none at all
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class RsyncOutputStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RsyncOutputStreamTest, ReadsWholeLines) {
  const StreamCase& c = GetParam();
  // One reader takes the whole stream, since the unfinished line, the last summary and the closed
  // state have to outlast each read.
  RsyncOutputReader reader;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    const std::optional<int64_t> barValue = reader.read(c.chunks[i]);
    // These cases still check each read: " 50%" after a completed pair must give nothing, and so
    // must a chunk that holds both "100%" and the completed pair.
    if (c.barValues.empty()) {
      EXPECT_EQ(barValue, std::nullopt) << "chunk " << i;
    } else {
      // at() throws when a case lists fewer values than chunks, so a forgotten entry fails the
      // test instead of reading past the end.
      EXPECT_EQ(barValue, c.barValues.at(i)) << "chunk " << i;
    }
  }
  EXPECT_EQ(reader.closed(), c.complete);
  const SentReading sent = reader.finish();
  // Without a pair the latest summary counts: 5 and then 6 gives 6. Once a pair is complete its
  // number stays, and a later "sent 7" changes nothing.
  EXPECT_EQ(sent.bytes, c.sentBytes);
  // An unreadable number matters only in the summary that counts: 400 nines followed by a pair
  // with 12 gives 12 and no error.
  EXPECT_EQ(sent.conversionError.has_value(), c.conversionError);
}

// What rsync writes for a file whose name is `name`.
std::vector<std::string> transferOf(const std::string& name, const std::string& sent) {
  // Five chunks, so `barValues` needs five entries, of which only the third has a value. The name
  // has a line to itself: "sent 1,000,000,000 bytes received" looks like a summary there, but the
  // progress line follows it instead of the closing line, so the later 100,123 is the result.
  return {"sending incremental file list\n", name + "\n",
          "\r        100,000 100%   95.37MB/s    0:00:00 (xfr#1, to-chk=0/1)\n",
          "\nsent " + sent + " bytes  received 35 bytes  200,284.00 bytes/sec\n",
          "total size is 100,000  speedup is 1.00\n"};
}

// Three times the longest line the reader keeps, with no line feed, so that a line can pass the
// limit within one chunk.
const std::string kLongName(3 * RsyncOutputReader::kLongestLine, 'n');

// In "PercentagePerRead" the second chunk begins with the "%" that belongs to the 45 of the first.
// It has no digits in its own chunk, and as the first "%" it also hides the 100% after it, so only
// the third read gives a value, 7. After an overlong line the reader must remember that the line
// has not ended: "sent 5 bytes" in the next chunk continues the name and is no summary. Such a
// line also parts a summary from its closing line.
INSTANTIATE_TEST_SUITE_P(
    Streams, RsyncOutputStreamTest,
    ::testing::Values(
        StreamCase{"SummarySplitAcrossReads",
                   {"\nsent 5,001,3", "10 bytes  received 73 bytes  10.00 bytes/sec\n", kClosing},
                   5001310,
                   false,
                   true},
        StreamCase{"ClosingSplitAcrossReads",
                   {kSummary, "total size is 5,000,000  spee", "dup is 1.00\n", " 50%"},
                   5001310,
                   false,
                   true},
        StreamCase{"NameLikeTheSummary",
                   transferOf("sent 1,000,000,000 bytes received", "100,123"),
                   100123,
                   false,
                   true,
                   {std::nullopt, std::nullopt, 99, std::nullopt, std::nullopt}},
        StreamCase{"NameLikeTheClosingLine",
                   transferOf("total size is 1  speedup is 2", "100,123"),
                   100123,
                   false,
                   true,
                   {std::nullopt, std::nullopt, 99, std::nullopt, std::nullopt}},
        StreamCase{"NameLikeBothInOneChunk",
                   {"sending incremental file list\nsent 5 bytes  received 1 bytes\n"
                    "\r 1 100%\n\nsent 12 bytes  received 3 bytes\n" +
                    kClosing},
                   12,
                   false,
                   true},
        StreamCase{"WithoutPairTheLastSummaryCounts",
                   {"sent 5 bytes  received 1 bytes\n", "x\nsent 6 bytes  received 1 bytes\n"},
                   6},
        StreamCase{"NothingCountsAfterThePair",
                   {kSummary + kClosing, "sent 7 bytes  received 1 bytes\n" + kClosing, " 10%"},
                   5001310,
                   false,
                   true},
        StreamCase{"UnreadableNumberOnlyWhereItCounts",
                   {"sent " + std::string(400, '9') + " bytes  received 1 bytes\n",
                    "\nsent 12 bytes  received 3 bytes\n", kClosing},
                   12,
                   false,
                   true},
        StreamCase{"UnreadableNumberOfThePair",
                   {"sent " + std::string(400, '9') + " bytes  received 1 bytes\n" + kClosing},
                   {},
                   true,
                   true},
        StreamCase{"PercentagePerRead",
                   {"\r  1 45", "% 1.00MB/s\r  2 100%", "\r  3 7%"},
                   {},
                   false,
                   false,
                   {std::nullopt, std::nullopt, 7}},
        // A line far longer than any of rsync's own is never matched, whole or in pieces,
        // and memory for it stays bounded.
        StreamCase{"OverlongLineIsNoSummary",
                   {kLongName, "sent 5 bytes  received 1 bytes\n" + kClosing},
                   {},
                   false,
                   false},
        StreamCase{"OverlongLineInPiecesThenThePair",
                   {"\n" + kLongName, kLongName, kLongName + "\n", kSummary, kClosing},
                   5001310,
                   false,
                   true},
        StreamCase{"OverlongLinePartsSummaryFromClosing",
                   {kSummary, kLongName + "\n", kClosing},
                   5001310,
                   false,
                   false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The text must hold the mkdir line with "File exists (17)" and may add one closing "rsync error"
// line, nothing more. Any other failure beside it makes the answer false, so a real error is not
// taken for a race.
TEST(IsFolderRaceFailure, AcceptsOnlyTheMkdirRace) {
  const std::string race = "rsync: [Receiver] mkdir \"/tmp/x/new/f1\" failed: File exists (17)";
  const std::string closing =
      "rsync error: error in file IO (code 11) at main.c(808) [Receiver=3.5.0]";
  EXPECT_TRUE(isFolderRaceFailure(race));
  EXPECT_TRUE(isFolderRaceFailure(race + "\n" + closing));
  // Carriage returns at the line ends do not count as text.
  EXPECT_TRUE(isFolderRaceFailure(race + "\r\n" + closing + "\r"));
  EXPECT_FALSE(isFolderRaceFailure(""));
  // The closing line alone names no cause, so it is not enough.
  EXPECT_FALSE(isFolderRaceFailure(closing));
  EXPECT_FALSE(isFolderRaceFailure(
      "rsync: [Receiver] mkdir \"/tmp/x/f\" failed: Invalid argument (22)\n" + closing));
  // The race is there, but so is a failed write, and that decides.
  EXPECT_FALSE(isFolderRaceFailure(race + "\nrsync: write failed on \"/x\": No space left (28)\n" +
                                   closing));
  EXPECT_FALSE(isFolderRaceFailure(race + "\n" + closing + "\n" + closing));
  EXPECT_FALSE(isFolderRaceFailure("ssh: connect to host x port 22: Connection refused"));
}

}  // namespace
}  // namespace dravel::tools
