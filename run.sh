#!/usr/bin/env bash
# Builds dravel in Release (installing any missing system packages) and runs it.
#   ./run.sh SOURCE TARGET [options]   runs dravel with these words
#   ./run.sh                           a short demo on a generated sample tree
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

"$here/scripts/ensure_packages.sh" cmake ninja-build g++ libutf8proc-dev rsync sshpass \
  openssh-client

cmake -S "$here" -B "$here/build-run" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_TESTS=OFF >/dev/null
cmake --build "$here/build-run" >/dev/null
dravel="$here/build-run/dravel"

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
