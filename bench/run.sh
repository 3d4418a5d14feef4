#!/usr/bin/env bash
# Measures dravel side by side with the best hand-made ways of doing the same copy and prints
# one Markdown table: scenario, dravel's median, the peer's median, their ratio, the target.
#   bench/run.sh            the full suite (about twenty minutes)
#   bench/run.sh --quick    small sizes and few rounds, a minute or two
#   bench/run.sh --keep     keeps the temporary folder (data, samples, logs) at the end
# Installs what it needs with apt-get, builds dravel in Release and runs everything in a
# temporary folder, including its own loopback SSH lab.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

die() {
  echo "bench: $*" >&2
  exit 1
}
say() { echo "== $*" >&2; }

quick=0
keep=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bench/run.sh [--quick] [--keep]" >&2; exit 2 ;;
  esac
done

# Sizes and rounds. Each round times every command of a scenario once.
if ((quick)); then
  big_count=8 big_mib=8
  small_dirs=4 small_per_dir=20
  empty_dirs=20 empty_per_dir=1000
  rounds_big=2 rounds_small=2 rounds_scan=3
  far_count=8 far_mib=4 rounds_far=1 rounds_far_rate=1 far300_small=40
else
  big_count=8 big_mib=256
  small_dirs=40 small_per_dir=50
  empty_dirs=200 empty_per_dir=1000
  rounds_big=5 rounds_small=5 rounds_scan=9
  far_count=8 far_mib=64 rounds_far=5 rounds_far_rate=2 far300_small=200
fi

# shellcheck source=bench/lib/lab.sh
source "$here/lib/lab.sh"
# shellcheck source=bench/lib/data.sh
source "$here/lib/data.sh"
# shellcheck source=bench/lib/measure.sh
source "$here/lib/measure.sh"
# shellcheck source=bench/lib/long_link.sh
source "$here/lib/long_link.sh"

"$root/scripts/ensure_packages.sh" cmake ninja-build g++ libutf8proc-dev libbenchmark-dev rsync \
  sshpass openssh-client openssh-server hyperfine parallel iproute2 jq

say "building dravel (Release)"
build="$root/build-bench"
bench_option=OFF
[ -f "$root/bench/CMakeLists.txt" ] && bench_option=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_TESTS=OFF \
  -DDRAVEL_BENCH="$bench_option" -DDRAVEL_REPORT_RUSAGE=ON >/dev/null
cmake --build "$build" >/dev/null
dravel="$build/dravel"

work=$(mktemp -d "${TMPDIR:-/tmp}/dravel-bench-XXXXXX")
cleanup() {
  far_stop
  lab_stop
  if ((keep)); then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting the SSH lab"
lab_start

say "making a long link: each direction held ${far_delay_ms} ms"
far_start

say "making the data"
make_big "$big_count" "$big_mib"
make_big "$far_count" "$far_mib" "$work/data/far/big"
mkdir -p "$work/data/far/small"
for ((i = 1; i <= far300_small; i++)); do
  head -c 4096 /dev/urandom >"$(printf '%s/data/far/small/file_%03d.dat' "$work" "$i")"
done
make_small "$small_dirs" "$small_per_dir"
make_empty "$empty_dirs" "$empty_per_dir"
mkdir -p "$work/data/one/dir_001" && : >"$work/data/one/dir_001/file_0001"

q() { printf '%q' "$1"; }
dst="$work/dst"
clean_dst="rm -rf $(q "$dst") && mkdir -p $(q "$dst")"
rows=()
# row SCENARIO DRAVEL PEER RATIO TARGET MET
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }

# row_less_connection_test NUMBER GROUP DRAVEL PEER: a report row for a remote scenario with
# dravel's connection test (timed on its own in the same rounds) taken off its median.
row_less_connection_test() {
  local c less
  c=$(median_of "$2" connection-test)
  less=$(awk -v d="$3" -v c="$c" 'BEGIN { print d - c }')
  row "$1. the same, dravel less its connection test ($(seconds "$c"))" \
    "$(seconds "$less")" "$(seconds "$4")" "$(ratio "$less" "$4")" "(report)" ""
}

# --- 1. Large files, and 4. dravel's own CPU time ------------------------------------------
# per_file_commands DEST_PREFIX [FOLDER]: the per-file transfer commands for the files of
# FOLDER ($work/data/big when not given), one a line, the same command dravel runs for each
# file when it copies FOLDER to DEST_PREFIX. To a remote one (HOST:PATH) rsync recreates the
# path after the operand's "/./" below PATH.
per_file_commands() {
  local file folder=${2:-$work/data/big}
  for file in "$folder"/*; do
    if [[ $1 == *:* && ${1%%:*} != */* ]]; then
      echo "sshpass -p '' rsync -avz --mkpath -R --no-implied-dirs -s $(q "${folder%/*}/./${folder##*/}/${file##*/}") ${1%%:*}:$(q "${1#*:}/") --progress"
    else
      echo "sshpass -p '' rsync -avz --mkpath $(q "$file") $(q "$1/${folder##*/}/${file##*/}") --progress"
    fi
  done
}
# folder_pass_commands DEST_PREFIX FOLDER: the two runs of the folders alone that dravel makes
# around the files when it copies FOLDER (files only, no folders below it) to DEST_PREFIX, the
# one before the files and the one after them, one after the other: FOLDER named in the list
# of the folder that holds it, into the target folder itself.
folder_pass_commands() {
  local pass protect="" dest=$1
  printf '%s\0' "${2##*/}" >"$work/folders.list"
  printf '/%s\0' "${2##*/}" >"$work/folders.top"
  # To a remote folder rsync sends the names inside its protocol (-s) after the options, and
  # the folder ends with "/".
  if [[ $1 == *:* && ${1%%:*} != */* ]]; then protect=" -s" dest="$1/"; fi
  pass="sshpass -p '' rsync -a --mkpath --from0 --files-from=$(q "$work/folders.list")"
  pass+=" --include-from=$(q "$work/folders.top") '--exclude=/*'"
  echo "$pass --chmod=Du+wx$protect $(q "${2%/*}/") $(q "$dest") && $pass$protect $(q "${2%/*}/") $(q "$dest")"
}
per_file_commands "lab:$dst" >"$work/big-remote.commands"
per_file_commands "$dst" >"$work/big-local.commands"
big="$work/data/big"
parallel_delay="parallel --will-cite -j8 --delay 0.1"
parallel_plain="parallel --will-cite -j8"
# The connection test dravel runs before a remote copy, timed alone in the same rounds: the
# part of a remote run that no per-file peer pays.
connection_test="sshpass ssh lab \"'exit'\""

say "1. large files: $big_count x $big_mib MiB, to the SSH lab and locally ($rounds_big rounds)"
alternate big "$rounds_big" "$clean_dst" \
  dravel-remote "$(q "$dravel") $(q "$big") lab:$(q "$dst") -c 8 2>>$(q "$work/rusage-remote")" \
  parallel-delay-remote "$parallel_delay <$(q "$work/big-remote.commands")" \
  parallel-remote "$parallel_plain <$(q "$work/big-remote.commands")" \
  rsync-remote "rsync -az $(q "$big") lab:$(q "$dst")/" \
  connection-test "$connection_test" \
  dravel-local "$(q "$dravel") $(q "$big") $(q "$dst") -c 8 2>>$(q "$work/rusage-local")" \
  parallel-delay-local "$parallel_delay <$(q "$work/big-local.commands")" \
  parallel-local "$parallel_plain <$(q "$work/big-local.commands")" \
  rsync-local "rsync -az $(q "$big") $(q "$dst")/"

big_label="$big_count x $big_mib MiB"
for where in remote local; do
  if [ $where = remote ]; then place="to the SSH lab"; else place="to a local folder"; fi
  d=$(median_of big dravel-$where)
  for peer in parallel-delay parallel rsync; do
    p=$(median_of big $peer-$where)
    r=$(ratio "$d" "$p")
    case $peer in
      parallel-delay)
        row "1. large files $big_label $place, -c 8 vs parallel -j8 --delay 0.1" \
          "$(seconds "$d")" "$(seconds "$p")" "$r" "<= 1.03" "$(at_most "$r" 1.03)"
        if [ $where = remote ]; then row_less_connection_test 1 big "$d" "$p"; fi ;;
      parallel)
        row "1. large files $big_label $place, -c 8 vs parallel -j8" \
          "$(seconds "$d")" "$(seconds "$p")" "$r" "(report)" "" ;;
      rsync)
        row "1. large files $big_label $place, -c 8 vs one rsync -az of the tree" \
          "$(seconds "$d")" "$(seconds "$p")" "$r" "(report)" "" ;;
    esac
  done
done

# --- 2. Small files ---------------------------------------------------------------------------
small="$work/data/small/dir_01"
first="$small/file_01.dat"
say "2. small files: $small_per_dir x 4 KiB, to the SSH lab and locally ($rounds_small rounds)"
alternate small "$rounds_small" "$clean_dst" \
  dravel-remote "$(q "$dravel") $(q "$small") lab:$(q "$dst") -c 8" \
  one-remote "sshpass -p '' rsync -avz --mkpath -R --no-implied-dirs -s $(q "$work/data/small/./dir_01/file_01.dat") lab:$(q "$dst/") --progress" \
  folders-remote "$(folder_pass_commands "lab:$dst" "$small")" \
  connection-test "$connection_test" \
  dravel-local "$(q "$dravel") $(q "$small") $(q "$dst") -c 8" \
  one-local "sshpass -p '' rsync -avz --mkpath $(q "$first") $(q "$dst/dir_01/file_01.dat") --progress" \
  folders-local "$(folder_pass_commands "$dst" "$small")"
for where in remote local; do
  if [ $where = remote ]; then place="to the SSH lab"; else place="to a local folder"; fi
  d=$(median_of small dravel-$where)
  one=$(median_of small one-$where)
  f=$(median_of small folders-$where)
  floor=$(awk -v n="$small_per_dir" -v t="$one" -v f="$f" 'BEGIN { print 0.1 * (n - 1) + t + f }')
  r=$(ratio "$d" "$floor")
  row "2. small files $small_per_dir x 4 KiB $place, -c 8 vs 0.1 s x $((small_per_dir - 1)) + one transfer ($(seconds "$one")) + the folder passes ($(seconds "$f"))" \
    "$(seconds "$d")" "$(seconds "$floor")" "$r" "<= 1.05" "$(at_most "$r" 1.05)"
  if [ $where = remote ]; then row_less_connection_test 2 small "$d" "$floor"; fi
done

# --- 3. Scan ----------------------------------------------------------------------------------
empty="$work/data/empty"
empty_count=$((empty_dirs * empty_per_dir))
until_found="$here/lib/until_found.sh"
say "3. scan: $empty_count empty files ($rounds_scan rounds)"
alternate scan "$rounds_scan" "rm -rf $(q "$dst")" \
  dravel-scan "$(q "$until_found") $(q "$dravel") $(q "$empty") $(q "$dst") -c 1" \
  find-sort "find $(q "$empty") -type f | LC_ALL=C sort"
d=$(median_of scan dravel-scan)
p=$(median_of scan find-sort)
r=$(ratio "$d" "$p")
row "3. scan of $empty_count files: start to \"found\" line vs find -type f | LC_ALL=C sort" \
  "$(seconds "$d")" "$(seconds "$p")" "$r" "<= 1.3" "$(at_most "$r" 1.3)"

# Peak memory: dravel's peak resident size when the count line appears, for the tree and for
# a tree of one file, three times each; the difference spread over the extra files, less the
# paths' own mean length. An sshpass that only waits stands in for the real one here, so that
# dravel is still alive, its scan done and its first transfer waiting, when the size is read.
mkdir -p "$work/stall"
printf '#!/bin/sh\nexec sleep 600\n' >"$work/stall/sshpass"
chmod +x "$work/stall/sshpass"
for _ in 1 2 3; do
  rm -rf "$dst"
  PATH="$work/stall:$PATH" DRAVEL_BENCH_PEAK="$work/peak-tree" \
    "$until_found" "$dravel" "$empty" "$dst" -c 1 || die "the scan of $empty never logged its count"
  PATH="$work/stall:$PATH" DRAVEL_BENCH_PEAK="$work/peak-one" \
    "$until_found" "$dravel" "$work/data/one" "$dst" -c 1 || die "the scan of a one-file tree never logged its count"
done
[ -s "$work/peak-tree" ] && [ -s "$work/peak-one" ] || die "dravel ended before its peak size could be read"
peak_tree=$(median <"$work/peak-tree")
peak_one=$(median <"$work/peak-one")
mean_path=$(find "$empty" -type f | awk '{ s += length($0) } END { printf "%.1f", s / NR }')
per_file=$(awk -v t="$peak_tree" -v o="$peak_one" -v c="$empty_count" -v m="$mean_path" \
  'BEGIN { printf "%.1f", (t - o) * 1024 / (c - 1) - m }')
row "3. scan peak memory per listed file beyond its path (peak $peak_tree KiB, one-file tree $peak_one KiB, mean path $mean_path bytes)" \
  "$per_file bytes" "" "" "<= 120 bytes" "$(at_most "$per_file" 120)"

# --- 4. dravel's own CPU time in scenario 1 --------------------------------------------------
for where in remote local; do
  if [ $where = remote ]; then place="to the SSH lab"; else place="to a local folder"; fi
  file="$work/rusage-$where"
  [ -s "$file" ] || die "no CPU times in $file: was dravel built with DRAVEL_REPORT_RUSAGE?"
  self=$(awk -F'[ =]' '$1 == "rusage" { print $3 + $5 }' "$file" | median)
  children=$(awk -F'[ =]' '$1 == "rusage" { print $7 + $9 }' "$file" | median)
  share=$(awk -F'[ =]' '$1 == "rusage" && $7 + $9 > 0 { print 100 * ($3 + $5) / ($7 + $9) }' "$file" | median)
  share=$(awk -v s="$share" 'BEGIN { printf "%.3f", s }')
  row "4. dravel's own CPU time vs its children's, scenario 1 $place" \
    "$(seconds "$self")" "$(seconds "$children")" "$share %" "<= 1 %" "$(at_most "$share" 1)"
done

# --- 5. Display benchmarks -------------------------------------------------------------------
# shellcheck source=bench/lib/display.sh
source "$here/lib/display.sh"
display_rows

# --- 6. A long link ---------------------------------------------------------------------------
# The same copies across the delaying forwarder: an 80 ms round trip, where one stream is
# bounded by ssh's channel window and rsync's own turns, and every login costs round trips.
# Every run begins without a shared connection: the previous one is ended first.
far_rtt=$((2 * far_delay_ms))
far_target() { if ((quick)); then echo "(report)"; else echo "<= $1"; fi; }
far_met() { if ((quick)); then echo ""; else at_most "$1" "$2"; fi; }
far_clean="$clean_dst && $(q "$here/lib/end_master.sh") far-mux $(q "$far_sockets")"
# The connection test of 1 and 2, to the long link's hosts.
far_connection_test=${connection_test/ lab / far }
far_mux_connection_test=${connection_test/ lab / far-mux }
[ "$far_connection_test" != "$connection_test" ] || die "no host lab in: $connection_test"
far_big="$work/data/far/big"
per_file_commands "far:$dst" "$far_big" >"$work/far-big.commands"
# The per-file peer runs the folder passes where dravel runs them: before the first file and
# after the last.
far_passes=$(folder_pass_commands "far:$dst" "$far_big")
far_pass_before=${far_passes%% && *}
far_pass_after=${far_passes#* && }
[ "$far_pass_before && $far_pass_after" = "$far_passes" ] || die "not two passes: $far_passes"

say "6. long link, large files: $far_count x $far_mib MiB ($rounds_far rounds)"
alternate far-big "$rounds_far" "$far_clean" \
  dravel-far "$(q "$dravel") $(q "$far_big") far:$(q "$dst") -c 8 2>>$(q "$work/rusage-far")" \
  dravel-far-mux "$(q "$dravel") $(q "$far_big") far-mux:$(q "$dst") -c 8 2>>$(q "$work/rusage-far")" \
  parallel-delay-far "$far_connection_test && $far_pass_before && $parallel_delay <$(q "$work/far-big.commands") && $far_pass_after" \
  rsync-far "rsync -az $(q "$far_big") far:$(q "$dst")/"
d=$(median_of far-big dravel-far)
far_label="$far_count x $far_mib MiB over an $far_rtt ms round trip"
p=$(median_of far-big rsync-far)
r=$(ratio "$d" "$p")
row "6. long link: large files $far_label, -c 8 vs one rsync -az of the tree" \
  "$(seconds "$d")" "$(seconds "$p")" "$r" "$(far_target 0.30)" "$(far_met "$r" 0.30)"
p=$(median_of far-big parallel-delay-far)
r=$(ratio "$d" "$p")
row "6. long link: large files $far_label, -c 8 vs the connection test, the folder passes and parallel -j8 --delay 0.1" \
  "$(seconds "$d")" "$(seconds "$p")" "$r" "$(far_target 1.03)" "$(far_met "$r" 1.03)"
# The same tree over one shared connection: its eight sessions share one TCP stream and one ssh.
m=$(median_of far-big dravel-far-mux)
p=$(median_of far-big rsync-far)
row "6. long link: large files $far_label, ControlMaster auto + ControlPersist, -c 8 vs one rsync -az of the tree" \
  "$(seconds "$m")" "$(seconds "$p")" "$(ratio "$m" "$p")" "(report)" ""

# logins_of COMMAND: runs COMMAND once more, after the rounds, and prints how many logins the
# lab's sshd accepted for it.
logins_of() {
  local before after
  before=$(lab_logins)
  eval "$far_clean" && eval "$1" >/dev/null 2>&1
  after=$(lab_logins)
  echo $((after - before))
}

n=$(logins_of "$(q "$dravel") $(q "$far_big") far:$(q "$dst") -c 8")
row "6. long link: sshd's logins for one run of the large files, -c 8 (the connection test and one per slot)" \
  "$n" "" "" "(report)" ""

# The same files where each TCP connection is held to 4 MB/s in each direction, as a long link
# holds each flow to its share: dravel's eight connections stay eight streams.
say "6. long link held to 4 MB/s per connection, large files: $far_count x $far_mib MiB ($rounds_far_rate rounds)"
alternate far-rate "$rounds_far_rate" "$far_clean" \
  dravel-far-rate "$(q "$dravel") $(q "$far_big") far-rate:$(q "$dst") -c 8" \
  rsync-far-rate "rsync -az $(q "$far_big") far-rate:$(q "$dst")/"
d=$(median_of far-rate dravel-far-rate)
p=$(median_of far-rate rsync-far-rate)
r=$(ratio "$d" "$p")
row "6. long link at 4 MB/s per connection: large files $far_label, -c 8 vs one rsync -az of the tree" \
  "$(seconds "$d")" "$(seconds "$p")" "$r" "$(far_target 0.20)" "$(far_met "$r" 0.20)"

# Small files. The floor is what the link and the spacing leave: the connection test, one
# login (the first slot's connection; the others log in meanwhile), 0.1 s between starts, the
# last transfer and the two runs of the folders as sessions over an open connection.
far_open="$far_clean && ssh far-mux true"
mapfile -t far_small_commands < <(per_file_commands "far:$dst" "$small")
far_one=${far_small_commands[0]}
mapfile -t far_small_commands < <(per_file_commands "far-mux:$dst" "$small")
far_mux_one=${far_small_commands[0]}
say "6. long link, small files: $small_per_dir x 4 KiB ($rounds_far rounds)"
alternate_each far-small "$rounds_far" \
  dravel-far "$far_clean" "$(q "$dravel") $(q "$small") far:$(q "$dst") -c 8" \
  dravel-far-mux "$far_clean" "$(q "$dravel") $(q "$small") far-mux:$(q "$dst") -c 8" \
  rsync-far "$far_clean" "rsync -az $(q "$small") far:$(q "$dst")/" \
  connection-test-far "$far_clean" "$far_connection_test" \
  connection-test-far-mux "$far_clean" "$far_mux_connection_test" \
  one-far "$far_clean" "$far_one" \
  one-far-mux "$far_open" "$far_mux_one" \
  login-far "$far_clean" "ssh far true" \
  folders-far "$far_clean" "$(folder_pass_commands "far:$dst" "$small")" \
  folders-far-mux "$far_open" "$(folder_pass_commands "far-mux:$dst" "$small")"
far_small_label="$small_per_dir x 4 KiB over an $far_rtt ms round trip"
login=$(median_of far-small login-far)
one=$(median_of far-small one-far-mux)
f=$(median_of far-small folders-far-mux)
for variant in far far-mux; do
  d=$(median_of far-small dravel-$variant)
  c=$(median_of far-small connection-test-$variant)
  floor=$(awk -v n="$small_per_dir" -v c="$c" -v l="$login" -v t="$one" -v f="$f" 'BEGIN { print c + l + 0.1 * (n - 1) + t + f }')
  r=$(ratio "$d" "$floor")
  floor_label="test ($(seconds "$c")) + one login ($(seconds "$login")) + 0.1 s x $((small_per_dir - 1)) + one transfer as a session ($(seconds "$one")) + the folder passes as sessions ($(seconds "$f"))"
  if [ $variant = far ]; then
    row "6. long link: small files $far_small_label, -c 8 vs $floor_label" \
      "$(seconds "$d")" "$(seconds "$floor")" "$r" "$(far_target 1.05)" "$(far_met "$r" 1.05)"
    p=$(median_of far-small rsync-far)
    row "6. long link: small files $far_small_label, -c 8 vs one rsync -az of the folder" \
      "$(seconds "$d")" "$(seconds "$p")" "$(ratio "$d" "$p")" "(report)" ""
  else
    row "6. long link: small files $far_small_label, ControlMaster auto + ControlPersist, -c 8 vs the same floor" \
      "$(seconds "$d")" "$(seconds "$floor")" "$r" "(report)" ""
  fi
done
n=$(logins_of "$(q "$dravel") $(q "$small") far:$(q "$dst") -c 8")
row "6. long link: sshd's logins for one run of the small files, -c 8 (the connection test and one per slot)" \
  "$n" "" "" "(report)" ""

# A 300 ms round trip with -c 32: dravel's own logins must stay below sshd's stock MaxStartups
# (10 unauthenticated at once); every file arrives, without a warning. Run once each.
# far300_run LABEL SOURCE COUNT: one run to far300, and its row.
far300_run() {
  local label=$1 source=$2 count=$3 before after status=0 started ended arrived warnings
  eval "$far_clean"
  before=$(lab_logins)
  started=$(date +%s.%N)
  "$dravel" "$source" "far300:$dst" -c 32 >"$work/far300.out" 2>&1 || status=$?
  ended=$(date +%s.%N)
  after=$(lab_logins)
  arrived=$(find "$dst" -type f | wc -l)
  warnings=$(grep -c '^\[warning\]' "$work/far300.out" || true)
  local met=no
  if [ "$status" = 0 ] && [ "$arrived" = "$count" ] && [ "$warnings" = 0 ]; then met=yes; fi
  row "6. 300 ms round trip: $label, -c 32: status $status, $arrived of $count files, $warnings warnings, $((after - before)) logins" \
    "$(seconds "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')")" "" "" "status 0, every file, no warning" "$met"
}
say "6. a 300 ms round trip, -c 32: $far300_small x 4 KiB and $far_count x $far_mib MiB"
far300_run "$far300_small x 4 KiB" "$work/data/far/small" "$far300_small"
far300_run "$far_count x $far_mib MiB" "$far_big" "$far_count"
if grep -q "past MaxStartups" "$work/lab/sshd.log"; then
  row "6. sshd dropped connections past MaxStartups during the run (its log)" "yes" "" "" "never" "no"
fi

# --- The table --------------------------------------------------------------------------------
echo
echo "dravel benchmarks ($( ((quick)) && echo quick || echo full ) run, $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC'))"
echo
echo "| scenario | dravel | peer | ratio | target | met |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
