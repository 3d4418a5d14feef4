# The data the scenarios copy, made in $work/data. Sourced by run.sh.

# make_big COUNT MIB [FOLDER]: COUNT incompressible files of MIB MiB in FOLDER
# ($work/data/big when not given).
make_big() {
  local count=$1 mib=$2 folder=${3:-$work/data/big} i
  mkdir -p "$folder"
  for ((i = 1; i <= count; i++)); do
    head -c "$((mib * 1048576))" /dev/urandom >"$folder/file_$i.bin"
  done
}

# make_small DIRS PER_DIR: DIRS folders of PER_DIR files of 4 KiB in $work/data/small.
make_small() {
  local dirs=$1 per_dir=$2 d f folder
  for ((d = 1; d <= dirs; d++)); do
    folder=$(printf '%s/data/small/dir_%02d' "$work" "$d")
    mkdir -p "$folder"
    for ((f = 1; f <= per_dir; f++)); do
      head -c 4096 /dev/urandom >"$(printf '%s/file_%02d.dat' "$folder" "$f")"
    done
  done
}

# make_empty DIRS PER_DIR: DIRS folders of PER_DIR empty files in $work/data/empty.
make_empty() {
  local dirs=$1 per_dir=$2 d folder
  for ((d = 1; d <= dirs; d++)); do
    folder=$(printf '%s/data/empty/dir_%03d' "$work" "$d")
    mkdir -p "$folder"
    (cd "$folder" && seq -f 'file_%04g' 1 "$per_dir" | xargs touch)
  done
}
