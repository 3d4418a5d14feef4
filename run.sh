#!/usr/bin/env bash
# Builds dravel in Release (installing any missing system packages) and runs it.
#   ./run.sh SOURCE TARGET [options]   runs dravel with these words
#   ./run.sh                           a short demo on a generated sample tree
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

"$here/scripts/ensure_packages.sh" cmake ninja-build g++ libutf8proc-dev rsync sshpass \
  openssh-client

# quietly CMD...: runs CMD and shows its output only when it fails.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; return 1; }
}

# Configures only once: from then on the build configures itself again whenever a
# CMakeLists.txt or the set of source files changes. A build folder made for a checkout
# elsewhere (a copied tree) is configured again, for this one.
build="$here/build-run"
if [ ! -f "$build/build.ninja" ] ||
  ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$here" "$build/CMakeCache.txt" 2>/dev/null; then
  quietly cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_TESTS=OFF
fi
quietly cmake --build "$build"
dravel="$build/dravel"

if [ $# -gt 0 ]; then
  exec "$dravel" "$@"
fi

# The demo: a small tree of random files copied to a fresh folder, four at a time.
demo=$(mktemp -d "${TMPDIR:-/tmp}/dravel-demo-XXXXXX")
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/sample/photos/2026" "$demo/sample/notes" "$demo/backup"
for i in 1 2 3 4 5 6; do
  head -c $((i * 3 * 1048576)) /dev/urandom > "$demo/sample/photos/2026/img_$i.raw"
done
for i in 1 2 3; do echo "note $i" > "$demo/sample/notes/note_$i.txt"; done
echo "demo: copying $demo/sample to $demo/backup, four files at a time"
"$dravel" "$demo/sample" "$demo/backup" -c 4
echo "demo: copied tree:"
(cd "$demo/backup" && find . -type f | LC_ALL=C sort)
