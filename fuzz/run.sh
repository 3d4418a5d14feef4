#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its seed corpus in fuzz/corpus/.
#   fuzz/run.sh BUILD_DIR SECONDS [PARALLEL]
# Fails when any target crashes, leaks, times out on an input or breaks a property; the
# input that did it is left in BUILD_DIR/findings/TARGET/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=$1
seconds=$2
parallel=${3:-1}

mapfile -t targets < <(find "$build" -maxdepth 1 -type f -name '*_fuzzer' -executable | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build" >&2
  exit 1
fi

# fuzz_one TARGET: runs one target; its output goes to BUILD_DIR/findings/NAME.log.
fuzz_one() {
  local target=$1 name status
  name=$(basename "$target")
  local findings="$build/findings/$name" work="$build/corpus/$name"
  rm -rf "$findings"
  mkdir -p "$findings" "$work"
  # New inputs go to a scratch corpus in the build tree; the seeds stay as they are.
  "$target" "$work" "$here/corpus/$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$build/findings/$name.log" 2>&1 && status=0 || status=$?
  echo "$status" >"$build/findings/$name.status"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  fuzz_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  log="$build/findings/$name.log"
  if [ "$(cat "$build/findings/$name.status" 2>/dev/null)" = 0 ]; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "   $name: ${seconds}s, $runs runs, nothing found"
  else
    failed=1
    echo "   $name: FAILED, input kept in $build/findings/$name/" >&2
    grep -E 'property broken|ERROR:|SUMMARY:|runtime error|on: ' "$log" | head -20 >&2 || tail -30 "$log" >&2
  fi
done
exit "$failed"
