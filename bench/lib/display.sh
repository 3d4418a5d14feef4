# The display benchmarks (Google Benchmark), built with DRAVEL_BENCH; sourced by run.sh.

display_rows() {
  local binary
  binary=$(find "$build/bench" -maxdepth 1 -type f -executable -name '*display*' 2>/dev/null | head -n 1)
  if [ -z "$binary" ]; then
    row "5. display benchmarks" "not built" "" "" "" ""
    return
  fi
  say "5. display benchmarks"
  "$binary" --benchmark_format=json >"$work/display.json" 2>>"$work/display.log" ||
    die "the display benchmarks failed (see $work/display.log)"
  row "5. display benchmarks" "(see $work/display.json)" "" "" "" ""
}
