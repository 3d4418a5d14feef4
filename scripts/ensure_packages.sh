#!/usr/bin/env bash
# Installs, with apt-get, whichever of the given Debian packages are missing.
#   scripts/ensure_packages.sh PACKAGE...
set -euo pipefail

# One query for all of them, as run.sh calls this before every run. dpkg-query lists each
# package it knows with its state, and fails (listing the rest) when it knows one not at all.
listed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null) || true
installed=$'\n'
while read -r name status; do
  [[ $status != *" ok installed" ]] || installed+="$name"$'\n'
done <<<"$listed"
missing=()
for package in "$@"; do
  [[ $installed == *$'\n'"$package"$'\n'* ]] || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "== installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
