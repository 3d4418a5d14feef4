#!/usr/bin/env bash
# end_master.sh HOST FOLDER
# Ends the ssh master of HOST (ssh -O exit), when one runs, and waits until no control socket
# is left in FOLDER, so that the next connection to HOST starts without one. Fails when a
# socket is still there after two seconds.
set -uo pipefail
ssh -O exit "$1" >/dev/null 2>&1
for _ in $(seq 1 100); do
  [ -z "$(ls -A "$2")" ] && exit 0
  sleep 0.02
done
echo "end_master.sh: a control socket of $1 is still in $2" >&2
exit 1
