// What one redraw of the display costs, with and without a long tail of completed bars, and
// what a completed bar costs in memory.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_BENCH=ON
//   ninja -C build-bench display_bench && build-bench/bench/display_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "progress/board.h"
#include "tools/bar_styles.h"

namespace dravel {
namespace {

using progress::Board;
using progress::Clock;

constexpr int kRunning = 8;
constexpr int kCompleted = 100'000;

std::string fileName(int index) { return "file-" + std::to_string(index) + ".dat"; }

// Adds `count` bars from priority `first` on and completes them; two redraws release them.
void addCompleted(Board& board, int first, int count, Clock::time_point start) {
  for (int index = first; index < first + count; ++index) {
    progress::Bar& bar =
        board.add(nullptr, tools::progressBarOptions(fileName(index), 100, index, false, start));
    board.setValue(bar, 100);
  }
  board.draw(start, 80, 24, true);
  board.draw(start, 80, 24, true);
}

// Adds `kRunning` running bars from priority `first` on, at different values.
void addRunning(Board& board, int first, Clock::time_point start) {
  for (int index = 0; index < kRunning; ++index) {
    progress::Bar& bar = board.add(nullptr, tools::progressBarOptions(fileName(first + index), 100,
                                                                      first + index, false, start));
    board.setValue(bar, 10 * index + 3);
  }
}

void redraws(benchmark::State& state, Board& board, Clock::time_point start) {
  size_t bytes = 0;
  for (auto _ : state) {
    const progress::Frame frame = board.draw(start + std::chrono::seconds(75), 80, 24, true);
    bytes = frame.text.size();
    benchmark::DoNotOptimize(frame.text.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_RedrawRunningBars(benchmark::State& state) {
  const Clock::time_point start = Clock::now();
  Board board(false);
  addRunning(board, 0, start);
  redraws(state, board, start);
}
BENCHMARK(BM_RedrawRunningBars);

void BM_RedrawRunningBarsAfterManyCompleted(benchmark::State& state) {
  const Clock::time_point start = Clock::now();
  Board board(false);
  addCompleted(board, 0, kCompleted, start);
  addRunning(board, kCompleted, start);
  redraws(state, board, start);
}
BENCHMARK(BM_RedrawRunningBarsAfterManyCompleted);

// Heap bytes held per completed, released bar beyond its name, with the display drawing
// (`terminal`) and without it.
void completedBarMemory(benchmark::State& state, bool terminal) {
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    size_t names = 0;
    for (int index = 0; index < kCompleted; ++index) names += fileName(index).size();
    const size_t before = mallinfo2().uordblks;
    auto board = std::make_unique<Board>(!terminal);
    addCompleted(*board, 0, kCompleted, start);
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_bar"] =
        (static_cast<double>(after - before) - static_cast<double>(names)) / kCompleted;
    benchmark::DoNotOptimize(board.get());
  }
}

void BM_CompletedBarMemoryOnTerminal(benchmark::State& state) { completedBarMemory(state, true); }
BENCHMARK(BM_CompletedBarMemoryOnTerminal)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompletedBarMemoryOffTerminal(benchmark::State& state) { completedBarMemory(state, false); }
BENCHMARK(BM_CompletedBarMemoryOffTerminal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravel

BENCHMARK_MAIN();
