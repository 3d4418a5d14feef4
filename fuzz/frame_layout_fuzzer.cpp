// The display's frame layout: bars with random values and totals, names of arbitrary bytes,
// terminal sizes from 0 up, colour on or off. A frame never has more lines than the terminal
// has rows, and a laid-out line is never wider than the terminal.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/terminal.h"
#include "progress/board.h"
#include "progress/line.h"
#include "tools/bar_styles.h"

namespace {

using dravel::progress::Board;
using dravel::progress::Clock;

// Takes fixed-size numbers off the front of the input; zero once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename Number>
  Number take() {
    Number value{};
    const size_t count = sizeof(Number) < size_ ? sizeof(Number) : size_;
    std::memcpy(&value, data_, count);
    data_ += count;
    size_ -= count;
    return value;
  }
  std::string_view rest() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// An interesting number for a total or a value: mostly small, sometimes at the edges.
int64_t barNumber(Reader& reader) {
  const auto kind = reader.take<uint8_t>();
  const auto raw = reader.take<int64_t>();
  switch (kind % 4) {
    case 0:
      return raw % 201 - 50;
    case 1:
      return raw % 3;
    case 2:
      return raw;
    default:
      return raw % 100001;
  }
}

void checkFrame(const dravel::progress::Frame& frame, int columns, int rows, bool colour) {
  DRAVEL_FUZZ_CHECK(frame.lines <= (rows > 0 ? rows : 0), frame.text);
  int lines = 0;
  size_t begin = 0;
  while (begin < frame.text.size()) {
    const size_t end = frame.text.find('\n', begin);
    DRAVEL_FUZZ_CHECK(end != std::string::npos, frame.text);  // every line ends in "\n"
    const std::string_view line = std::string_view(frame.text).substr(begin, end - begin);
    const std::string plain = dravel::progress::withoutColour(line);
    DRAVEL_FUZZ_CHECK(dravel::platform::displayWidth(plain) <= (columns > 0 ? columns : 0), line);
    if (!colour) DRAVEL_FUZZ_CHECK(plain == line, line);
    // Nothing but colour sequences may bring control bytes onto the terminal.
    for (char c : plain) {
      const auto byte = static_cast<unsigned char>(c);
      DRAVEL_FUZZ_CHECK(byte >= 0x20 && byte != 0x7F, line);
    }
    ++lines;
    begin = end + 1;
  }
  DRAVEL_FUZZ_CHECK(lines == frame.lines, frame.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  const int columns =
      reader.take<uint8_t>() % 2 == 0 ? reader.take<uint8_t>() : reader.take<uint16_t>() % 1000;
  const int rows = reader.take<uint8_t>() % 40;
  const bool colour = reader.take<uint8_t>() % 2 == 1;
  const int barCount = 1 + reader.take<uint8_t>() % 12;

  struct BarSetup {
    int64_t max;
    int64_t priority;
    bool total;
    int64_t firstValue;
    int64_t secondValue;
    int startSeconds;
  };
  std::vector<BarSetup> setups;
  for (int i = 0; i < barCount; ++i) {
    BarSetup setup{};
    setup.max = barNumber(reader);
    setup.priority = reader.take<int8_t>();
    setup.total = reader.take<uint8_t>() % 4 == 0;
    setup.firstValue = barNumber(reader);
    setup.secondValue = barNumber(reader);
    setup.startSeconds = reader.take<uint16_t>() % 20000;
    setups.push_back(setup);
  }
  std::vector<std::string_view> names = dravel::fuzz::splitAtNul(reader.rest());

  const Clock::time_point start = Clock::now();
  const Clock::time_point drawn = start + std::chrono::hours(6);
  Board board(false);
  std::vector<dravel::progress::Bar*> bars;
  for (size_t i = 0; i < setups.size(); ++i) {
    const std::string_view name = names[i % names.size()];
    bars.push_back(&board.add(nullptr, dravel::tools::progressBarOptions(
                                           name, setups[i].max, setups[i].priority, setups[i].total,
                                           start + std::chrono::seconds(setups[i].startSeconds))));
  }
  checkFrame(board.draw(drawn, columns, rows, colour), columns, rows, colour);
  for (size_t i = 0; i < bars.size(); ++i) board.setValue(*bars[i], setups[i].firstValue);
  checkFrame(board.draw(drawn + std::chrono::seconds(1), columns, rows, colour), columns, rows,
             colour);
  for (size_t i = 0; i < bars.size(); ++i) {
    if (setups[i].secondValue % 3 == 0) {
      board.increment(*bars[i]);
    } else if (setups[i].secondValue % 3 == 1) {
      board.abort(*bars[i], drawn + std::chrono::seconds(2));
    } else {
      board.setValue(*bars[i], setups[i].secondValue);
    }
  }
  // Three more redraws: completed bars are released at the second and frozen afterwards.
  for (int i = 2; i < 5; ++i) {
    checkFrame(board.draw(drawn + std::chrono::seconds(i), columns, rows, colour), columns, rows,
               colour);
  }
  return 0;
}
