#!/usr/bin/env bash
# Installs what the tests need, builds dravel and runs the whole test suite: a normal build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build and a ThreadSanitizer build; then
# clang-tidy over src/, every fuzz target for a bounded time, and the Debian package (lintian
# clean, and the plain install beside it).
#   ./test.sh          every test
#   ./test.sh --quick  skips the long load tests and fuzzes each target for a few seconds
set -euo pipefail
cd "$(dirname "$0")"

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: ./test.sh [--quick]" >&2; exit 2 ;;
  esac
done

# libclang-rt-dev is the sanitizer and fuzzer runtime of the release's own clang, whichever
# version that is; python3 runs rrsync, the restricted-key tests' forced command.
scripts/ensure_packages.sh cmake ninja-build g++ clang libgtest-dev libbenchmark-dev \
  libutf8proc-dev pkg-config rsync sshpass openssh-client openssh-server clang-tidy \
  libclang-rt-dev dpkg-dev file lintian python3

jobs=$(nproc)
export DRAVEL_QUICK=$quick
started=$SECONDS

# stage NAME: prints a stage heading with the time spent so far.
stage() {
  echo "== $1 ($((SECONDS - started))s)"
}

# configure NAME [cmake options...]: configures build-NAME.
configure() {
  local name=$1
  shift
  cmake -S . -B "build-$name" -G Ninja -DDRAVEL_WERROR=ON "$@" >/dev/null
}

# build_and_test NAME [cmake options...]: configures build-NAME, builds it and runs its tests.
build_and_test() {
  local name=$1
  stage "$name build"
  configure "$@"
  cmake --build "build-$name" -j "$jobs"
  stage "$name tests"
  ctest --test-dir "build-$name" --output-on-failure -j "$jobs"
}

# Sanitizer runs write their reports to files, so that a report from any process (the test
# executable or a dravel it started) fails the run even where a test accepts the status.
reports=$(mktemp -d "${TMPDIR:-/tmp}/dravel-sanitizer-XXXXXX")
trap 'rm -rf "$reports"' EXIT

# check_reports NAME: fails when any sanitizer report was written during stage NAME.
check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "== $1: sanitizer reports:" >&2
    for report in "$reports"/*; do
      echo "-- $report" >&2
      cat "$report" >&2
    done
    exit 1
  fi
}

# 1. The normal build with every test, the load tests included unless --quick.
# The benchmarks are built (not run) here too, so that they keep compiling.
build_and_test release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVEL_BENCH=ON

# 2. AddressSanitizer + UndefinedBehaviorSanitizer. Load tests are too slow here; the normal
# build runs them.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
DRAVEL_QUICK=1 CC=clang CXX=clang++ build_and_test asan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVEL_SANITIZE=address,undefined
check_reports asan
unset ASAN_OPTIONS UBSAN_OPTIONS

# 3. ThreadSanitizer. Kernels with many bits of mmap randomisation break its memory layout;
# then it runs with address randomisation turned off for the tests.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
stage "tsan build"
CC=clang CXX=clang++ configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVEL_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
# dravel without words ends with status 1; any other status means TSan did not start.
tsan_run=()
tsan_status=0
TSAN_OPTIONS="" build-tsan/dravel >/dev/null 2>&1 </dev/null || tsan_status=$?
if [ "$tsan_status" -ne 1 ]; then
  echo "== tsan does not start on this kernel (status $tsan_status); using setarch -R"
  tsan_run=(setarch "$(uname -m)" -R)
fi
stage "tsan tests"
DRAVEL_QUICK=1 "${tsan_run[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs"
check_reports tsan
unset TSAN_OPTIONS

# 4. Static checks: clang-tidy over every source file of the program, with the normal build's
# compile commands and the checks in .clang-tidy.
stage "clang-tidy"
tidy_log=build-release/clang-tidy.log
tidy_status=0
run-clang-tidy -quiet -p build-release -j "$jobs" "$PWD/src/" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' >"$tidy_log" || tidy_status=$?
if [ "$tidy_status" -ne 0 ] || grep -qE '(warning|error): ' "$tidy_log"; then
  grep -E '(warning|error): ' -A3 "$tidy_log" | head -200 >&2
  echo "== clang-tidy found problems (see $tidy_log)" >&2
  exit 1
fi

# 5. Fuzzing: every libFuzzer target from its seed corpus for a bounded time; any crash,
# leak or sanitizer report fails the run.
fuzz_seconds=20
[ "$quick" -eq 0 ] || fuzz_seconds=5
stage "fuzz build"
CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVEL_TESTS=OFF -DDRAVEL_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
stage "fuzzing, ${fuzz_seconds}s per target"
fuzz/run.sh build-fuzz/fuzz "$fuzz_seconds" "$jobs"

# 6. The Debian package: built by cpack (which needs `file` to find the libraries the binary
# links), checked by lintian, unpacked into a scratch root, its binary run once; then the plain
# install beside it.
stage "package"
rm -f build-release/dravel_*.deb
(cd build-release && cpack -G DEB >/dev/null)
package=$(ls build-release/dravel_*.deb)
# Any error or warning fails the run. lintian also remarks that it runs as root (CI does):
# that line is no finding and is not shown.
lintian_log=build-release/lintian.log
lintian_status=0
lintian --fail-on error,warning "$package" >"$lintian_log" 2>&1 || lintian_status=$?
if [ "$lintian_status" -ne 0 ] || grep -qE '^[EW]: ' "$lintian_log"; then
  grep -v '^running with root privileges is not recommended!$' "$lintian_log" >&2
  echo "== lintian found problems in $package (status $lintian_status)" >&2
  exit 1
fi
depends=$(dpkg-deb --field "$package" Depends)
for needed in rsync sshpass openssh-client; do
  [[ $depends == *"$needed"* ]] || { echo "== package does not depend on $needed" >&2; exit 1; }
done
root=$(mktemp -d "${TMPDIR:-/tmp}/dravel-package-XXXXXX")
dpkg -x "$package" "$root"
for installed in usr/bin/dravel usr/share/man/man1/dravel.1.gz \
  usr/share/bash-completion/completions/dravel usr/share/doc/dravel/copyright \
  usr/share/doc/dravel/changelog.gz; do
  [ -e "$root/$installed" ] || { echo "== package lacks $installed" >&2; exit 1; }
done
zcat "$root/usr/share/man/man1/dravel.1.gz" | cmp - man/dravel.1
# Only the package compresses the manual page: an install to a prefix keeps the plain files.
cmake --install build-release --prefix "$root/prefix" >/dev/null
for installed in bin/dravel share/man/man1/dravel.1 share/bash-completion/completions/dravel; do
  [ -f "$root/prefix/$installed" ] || { echo "== cmake --install lacks $installed" >&2; exit 1; }
done
mkdir -p "$root/scratch/from" "$root/scratch/to"
echo "packaged" >"$root/scratch/from/file.txt"
"$root/usr/bin/dravel" "$root/scratch/from/file.txt" "$root/scratch/to" -c 1 >"$root/run.log"
cmp "$root/scratch/from/file.txt" "$root/scratch/to/file.txt"
grep -q "transferred 1 files" "$root/run.log"
echo "   $package: depends on $depends"
rm -rf "$root"

stage "all passed"
