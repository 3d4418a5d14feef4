# Timing helpers: commands timed by hyperfine in alternating rounds, medians, ratios.
# Sourced by run.sh; needs $work and die().

# alternate GROUP ROUNDS PREPARE NAME COMMAND [NAME COMMAND ...]
# Times each command once per round, all of them in every round, so that a change of load on
# the machine falls on every command alike; odd rounds run them in reverse order. The first
# round begins each command with a warm-up run. PREPARE runs before every run. Each timing is
# appended to $work/samples/GROUP as "NAME SECONDS".
alternate() {
  local group=$1 rounds=$2 prepare=$3
  shift 3
  local -a each=()
  while [ $# -gt 0 ]; do
    each+=("$1" "$prepare" "$2")
    shift 2
  done
  alternate_each "$group" "$rounds" "${each[@]}"
}

# alternate_each GROUP ROUNDS NAME PREPARE COMMAND [NAME PREPARE COMMAND ...]
# Like alternate, with a PREPARE of each command's own, run before each of its runs.
alternate_each() {
  local group=$1 rounds=$2
  shift 2
  local -a names=() prepares=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    prepares+=("$2")
    commands+=("$3")
    shift 3
  done
  mkdir -p "$work/samples"
  local count=${#names[@]} round k i
  for ((round = 0; round < rounds; round++)); do
    echo "   round $((round + 1)) of $rounds" >&2
    local -a args=(--runs 1 --style none --export-csv "$work/round.csv")
    if ((round == 0)); then args+=(--warmup 1); fi
    local -a order=()
    for ((k = 0; k < count; k++)); do
      if ((round % 2 == 1)); then order+=($((count - 1 - k))); else order+=("$k"); fi
    done
    # hyperfine pairs the n-th --prepare with the n-th command.
    for i in "${order[@]}"; do args+=(--prepare "${prepares[i]}"); done
    for i in "${order[@]}"; do args+=(-n "${names[i]}" "${commands[i]}"); done
    if ! hyperfine "${args[@]}" >>"$work/hyperfine.log" 2>&1; then
      tail -n 20 "$work/hyperfine.log" >&2
      die "a timed command failed in group $group"
    fi
    # Columns: command,mean,stddev,median,user,system,min,max; one run each, so mean is it.
    tail -n +2 "$work/round.csv" | awk -F, '{ print $1, $2 }' >>"$work/samples/$group"
  done
}

# median_of GROUP NAME: the median of NAME's timings in GROUP, in seconds.
median_of() {
  awk -v name="$2" '$1 == name { print $2 }' "$work/samples/$1" | median
}

# median: the median of the numbers on stdin, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B with three decimals.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'
}

# at_most VALUE LIMIT: "yes" when VALUE <= LIMIT, else "no".
at_most() {
  awk -v v="$1" -v l="$2" 'BEGIN { print (v != "nan" && v <= l) ? "yes" : "no" }'
}

# seconds VALUE: VALUE with three decimals and " s".
seconds() {
  awk -v v="$1" 'BEGIN { printf "%.3f s", v }'
}
