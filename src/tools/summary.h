#pragma once

// The run's summary line: how many files were transferred, how many bytes rsync reported as
// sent, and the average speed. Pure text.

#include <cstdint>
#include <string>

namespace dravel::tools {

// `value` in fixed-point notation with exactly two digits after the point, correctly rounded
// (an exact tie goes to the even digit).
std::string fixedTwo(double value);

// "transferred FILES files, SIZE UNIT (SPEED UNIT)" for `files` transferred, `bytes` sent in
// `seconds`. The size is in "mb" (truncated) when above 1048576 bytes, else in "bytes"; the
// speed is in "mb/s" when above 1048576 bytes a second, else in "bytes/sec", with two digits
// after the point; zero seconds give a speed of 0.
std::string summaryLine(int64_t files, double bytes, double seconds);

}  // namespace dravel::tools
