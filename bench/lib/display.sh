# The display benchmarks (Google Benchmark, bench/display_bench.cpp), built with DRAVEL_BENCH.
# Sourced by run.sh; needs $build, $work, row(), say() and die().

# display_value NAME FIELD: FIELD of the benchmark NAME in $work/display.json.
display_value() {
  jq -r --arg name "$1" --arg field "$2" \
    '[.benchmarks[] | select(.name == $name)][0][$field] // "nan"' "$work/display.json"
}

display_rows() {
  local binary="$build/bench/display_bench"
  if [ ! -x "$binary" ]; then
    row "5. display benchmarks" "not built" "" "" "" ""
    return
  fi
  say "5. display benchmarks"
  # Redraws: medians of several repetitions; memory: one pass each, it is exact.
  "$binary" --benchmark_filter='^BM_Redraw' --benchmark_repetitions=7 \
    --benchmark_report_aggregates_only=true --benchmark_format=json \
    >"$work/display.json" 2>>"$work/display.log" || die "the display benchmarks failed"
  local alone many unit
  alone=$(display_value BM_RedrawRunningBars_median real_time)
  many=$(display_value BM_RedrawRunningBarsAfterManyCompleted_median real_time)
  unit=$(display_value BM_RedrawRunningBars_median time_unit)
  [ "$unit" = ns ] || die "display benchmark times in $unit, expected ns"
  local micro_alone micro_many r
  micro_alone=$(awk -v v="$alone" 'BEGIN { printf "%.2f", v / 1000 }')
  micro_many=$(awk -v v="$many" 'BEGIN { printf "%.2f", v / 1000 }')
  r=$(ratio "$many" "$alone")
  row "5. one redraw: 8 running bars after 100,000 completed vs 8 running bars alone" \
    "$micro_many µs" "$micro_alone µs" "$r" "<= 2" "$(at_most "$r" 2)"
  row "5. one redraw of 8 running bars, 80 columns" \
    "$micro_alone µs" "" "" "< 50 µs" "$(at_most "$micro_alone" 49.999)"

  "$binary" --benchmark_filter='^BM_CompletedBarMemory' --benchmark_format=json \
    >"$work/display-memory.json" 2>>"$work/display.log" || die "the display benchmarks failed"
  local where name bytes
  for where in OnTerminal OffTerminal; do
    name="BM_CompletedBarMemory$where/iterations:1"
    bytes=$(jq -r --arg name "$name" \
      '[.benchmarks[] | select(.name == $name)][0].bytes_per_bar // "nan"' "$work/display-memory.json")
    bytes=$(awk -v v="$bytes" 'BEGIN { printf "%.1f", v }')
    if [ $where = OnTerminal ]; then where="drawn on a terminal"; else where="not on a terminal"; fi
    row "5. memory per completed bar beyond its name, $where" \
      "$bytes bytes" "" "" "<= 512 bytes" "$(at_most "$bytes" 512)"
  done
}
