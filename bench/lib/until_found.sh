#!/usr/bin/env bash
# until_found.sh COMMAND [WORDS...]
# Runs dravel (COMMAND WORDS...) and ends it, with everything it started, as soon as its scan
# has logged "found N source files", so that a timer around this script measures the time
# from the start of the process to that line. With DRAVEL_BENCH_PEAK set to a file, dravel's
# peak resident size at that moment (VmHWM, KiB) is appended to it. Fails when the line never
# comes.
set -uo pipefail

# A session of its own makes dravel the leader of a process group that holds everything it
# starts, so one kill ends the transfer it may already have begun.
# dravel's private folders go into a folder of this script's own, removed at the end: the kill
# below leaves nothing of dravel that could remove them.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dravel-until-found-XXXXXX")
exec 3< <(TMPDIR=$tmp exec setsid "$@" 2>/dev/null)
pid=$!
found=0
while IFS= read -r line <&3; do
  if [[ $line == "[info] > found "*" source files"* ]]; then
    found=1
    break
  fi
done
if [[ $found == 1 && -n ${DRAVEL_BENCH_PEAK:-} ]]; then
  while read -r key value _; do
    [[ $key == VmHWM: ]] && echo "$value" >>"$DRAVEL_BENCH_PEAK"
  done <"/proc/$pid/status"
fi
kill -KILL -- "-$pid" 2>/dev/null
exec 3<&-
wait "$pid" 2>/dev/null
rm -rf "$tmp"
[[ $found == 1 ]]
