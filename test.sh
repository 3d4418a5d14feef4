#!/usr/bin/env bash
# Installs what the tests need, builds dravel and runs the whole test suite.
#   ./test.sh          every test
#   ./test.sh --quick  skips the long load tests
set -euo pipefail
cd "$(dirname "$0")"

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: ./test.sh [--quick]" >&2; exit 2 ;;
  esac
done

packages=(cmake ninja-build g++ clang libgtest-dev libbenchmark-dev libutf8proc-dev pkg-config
          rsync sshpass openssh-client openssh-server)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
export DRAVEL_QUICK=$quick

# build_and_test NAME [cmake options...]: configures build-NAME, builds it and runs its tests.
build_and_test() {
  local name=$1
  shift
  echo "== $name build"
  cmake -S . -B "build-$name" -G Ninja -DDRAVEL_WERROR=ON "$@" >/dev/null
  cmake --build "build-$name" -j "$jobs"
  echo "== $name tests"
  ctest --test-dir "build-$name" --output-on-failure -j "$jobs"
}

build_and_test release -DCMAKE_BUILD_TYPE=RelWithDebInfo
