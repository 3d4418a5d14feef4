#!/usr/bin/env bash
# Checks dravel against the ssh, sshd and rsync of other Debian releases, all on this machine.
# Each release lives in a minimal root of its own, made once with debootstrap and kept in
# /var/tmp/dravel-compat (COMPAT_CACHE), its packages brought up to date on every run:
#   servers: Debian 11, 12, 13 and unstable, each an sshd of its own release on 127.0.0.1 (its
#            own port from COMPAT_PORT on, 2811 by default), key logins only, serving that
#            release's rsync;
#   clients: dravel built by ./run.sh inside the Debian 13 and unstable roots, with their own
#            compiler, ssh, sshpass and rsync; and dravel built by ./run.sh on this machine.
# Every client copies to every server a tree of awkward names and of big and small files;
# then the script compares the trees and prints one row per pair (a Markdown table). A pair
# fails on a status other than 0, on trees that differ, or on a warning other than the one
# expected: an ssh of 10.1 or later to an sshd older than 9.0 prints the advisory about the
# key exchange, which dravel shows once, after the connection check.
# Run as root from a checkout; the committed HEAD is what gets built:
#   scripts/compat.sh
# Exits non-zero when any pair fails or the roots cannot be made. It takes minutes and fetches
# packages from the Debian mirror in this machine's apt sources, so ./test.sh does not run it.
# The logs of the last run stay in COMPAT_CACHE/logs.
set -uo pipefail

[ "$(id -u)" = 0 ] || { echo "compat: run as root (debootstrap, chroot and mounts)" >&2; exit 2; }
[ $# -eq 0 ] || { echo "usage: scripts/compat.sh" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
git -C "$here" rev-parse --verify -q HEAD >/dev/null || { echo "compat: $here is not a git checkout" >&2; exit 2; }

cache=${COMPAT_CACHE:-/var/tmp/dravel-compat}
first_port=${COMPAT_PORT:-2811}
servers=(bullseye bookworm trixie sid)
clients=(host trixie sid)
declare -A names=([bullseye]="Debian 11" [bookworm]="Debian 12" [trixie]="Debian 13" [sid]="Debian unstable")
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "compat: no Debian mirror in this machine's apt sources" >&2; exit 1; }
command -v debootstrap >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
} || { echo "compat: cannot install debootstrap" >&2; exit 1; }

mkdir -p "$cache"
# One run at a time: the roots, ports and logs are shared.
exec 9>"$cache/.lock"
flock -n 9 || { echo "compat: another run holds $cache/.lock" >&2; exit 1; }
logs=$cache/logs
rm -rf "$logs"
mkdir -p "$logs"
work=$(mktemp -d "$cache/run.XXXXXX")
mounts=()
pids=()

# The roots this run uses, for finding the processes that run inside them.
roots=()
for suite in "${servers[@]}"; do roots+=("$cache/$suite"); done

# stop_tree PID: ends PID and every process it started, its children first.
stop_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do stop_tree "$child"; done
  kill -TERM "$1" 2>/dev/null
}

# Ends everything this run started (the sshds, a build, a running client, the sessions inside
# the roots), undoes every mount and removes the scratch folder, however the script ends.
cleanup() {
  trap - EXIT INT TERM HUP
  local pid root proc
  for pid in "${pids[@]}"; do stop_tree "$pid"; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for proc in /proc/[0-9]*; do
    root=$(readlink "$proc/root" 2>/dev/null) || continue
    for r in "${roots[@]}"; do
      [ "$root" = "$r" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
  done
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

die() {
  echo "compat: $*" >&2
  exit 1
}

# version PACKAGE [ROOT]: the upstream version of an installed package (no epoch, no Debian
# revision), on this machine or in ROOT.
version() {
  local v
  if [ -n "${2:-}" ]; then
    # shellcheck disable=SC2016 # dpkg-query's own field syntax
    v=$(chroot "$2" dpkg-query -W -f='${Version}' "$1" 2>/dev/null)
  else
    v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null)
  fi
  v=${v#*:}
  echo "${v%%[-+]*}"
}

# at_least A B: whether version A is B or later.
at_least() {
  [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$2" ]
}

# 1. A minimal root per release, made once. debootstrap needs no mounts; the rest does.
for suite in "${servers[@]}"; do
  root=$cache/$suite
  [ -x "$root/bin/bash" ] && continue
  echo "compat: making a minimal $suite root (once, a few minutes)"
  rm -rf "$root.new"
  (debootstrap --variant=minbase "$suite" "$root.new" "$mirror" >"$cache/$suite.debootstrap.log" 2>&1 &&
    mv "$root.new" "$root") &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
pids=()
for suite in "${servers[@]}"; do
  [ -x "$cache/$suite/bin/bash" ] ||
    die "debootstrap of $suite failed: $(tail -n 1 "$cache/$suite.debootstrap.log")"
done

for root in "${roots[@]}"; do
  # what a run ended by SIGKILL left mounted
  for m in dev proc; do
    ! mountpoint -q "$root/$m" || umount -R "$root/$m" || umount -R -l "$root/$m"
  done
  mount -t proc proc "$root/proc" || die "cannot mount proc in $root"
  mounts+=("$root/proc")
  # /dev with its /dev/pts: sshpass runs ssh on a pseudo-terminal
  mount --rbind /dev "$root/dev" || die "cannot bind /dev in $root"
  mounts+=("$root/dev")
  mount --make-rslave "$root/dev"
done

# 2. Each root's ssh, sshd, rsync and sshpass, at the release's current versions. A package
# install must not start an sshd on the machine's port 22: policy-rc.d refuses every start.
prepare() {
  local suite=$1 root=$cache/$1
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if [ "$suite" = bookworm ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # the same sources as this machine, updates and security included
    cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
    rm -f "$root/etc/apt/sources.list"
  else
    echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
  fi
  # the mirror's copy of a moving suite may be older than its Release file says it stays valid
  [ "$suite" = sid ] && echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99compat-valid-until"
  printf '#!/bin/sh\n# compat.sh: no service starts inside this root\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'dpkg --configure -a && apt-get update -qq && apt-get install -y -qq --no-install-recommends \
      openssh-server openssh-client rsync sshpass' || return 1
  chroot "$root" id compat >/dev/null 2>&1 || chroot "$root" useradd -m -s /bin/bash compat || return 1
  # a password of '*' matches nothing, yet leaves the account unlocked for key logins
  chroot "$root" usermod -p '*' compat
}
echo "compat: bringing the roots' packages up to date"
for suite in "${servers[@]}"; do
  prepare "$suite" >"$logs/prepare-$suite.log" 2>&1 &
  pids+=($!)
done
failed=""
for i in "${!servers[@]}"; do wait "${pids[i]}" || failed+=" ${servers[i]}"; done
pids=()
[ -z "$failed" ] || die "installing packages failed in:$failed (see $logs/prepare-*.log)"
# Nothing may run inside a root yet: a service the install started would be there.
for proc in /proc/[0-9]*; do
  root=$(readlink "$proc/root" 2>/dev/null) || continue
  for r in "${roots[@]}"; do
    [ "$root" = "$r" ] && die "a process was left running in $r by the package install: $(tr '\0' ' ' <"$proc/cmdline")"
  done
done

# 3. The clients: the committed HEAD built by ./run.sh (its demo run) inside the Debian 13 and
# unstable roots, each with its own compiler, and on this machine.
declare -A dravel
build() {
  local client=$1 project
  if [ "$client" = host ]; then
    project=$work/host-project
  else
    project=$cache/$client/project
  fi
  rm -rf "$project"
  mkdir -p "$project"
  git -C "$here" archive --format=tar HEAD | tar -x -C "$project" || return 1
  if [ "$client" = host ]; then
    (cd "$project" && ./run.sh)
  else
    chroot "$cache/$client" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin \
      LANG=C.UTF-8 CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL" bash -c 'cd /project && ./run.sh'
  fi
}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
echo "compat: building dravel at $(git -C "$here" rev-parse --short HEAD) on this machine and in the trixie and sid roots"
for client in "${clients[@]}"; do
  build "$client" >"$logs/build-$client.log" 2>&1 &
  pids+=($!)
done
failed=""
for i in "${!clients[@]}"; do wait "${pids[i]}" || failed+=" ${clients[i]}"; done
pids=()
[ -z "$failed" ] || die "building dravel failed for:$failed (see $logs/build-*.log)"
dravel[host]=$work/host-project/build-run/dravel
dravel[trixie]=/project/build-run/dravel
dravel[sid]=/project/build-run/dravel

# 4. One sshd per server root, on 127.0.0.1 only, with key logins only, and one key per client
# that every server accepts.
port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
# home CLIENT: the client's home folder as seen from this machine.
home() {
  if [ "$1" = host ]; then echo "$work/host-home"; else echo "$cache/$1/root"; fi
}
authorized=$work/authorized_keys
: >"$authorized"
for client in "${clients[@]}"; do
  mkdir -p "$(home "$client")/.ssh"
  key=$(home "$client")/.ssh/compat_ed25519
  rm -f "$key" "$key.pub"
  ssh-keygen -q -t ed25519 -N '' -C "compat-$client" -f "$key" || die "ssh-keygen failed"
  cat "$key.pub" >>"$authorized"
done
declare -A port
p=$first_port
for suite in "${servers[@]}"; do
  root=$cache/$suite
  port[$suite]=$p
  p=$((p + 1))
  ! port_open "${port[$suite]}" || die "port ${port[$suite]} on 127.0.0.1 is already in use (set COMPAT_PORT)"
  [ -f "$root/etc/ssh/ssh_host_ed25519_key" ] || chroot "$root" ssh-keygen -q -A
  install -d -o root -m 755 "$root/run/sshd"
  install -d -m 755 "$root/home/compat/.ssh"
  install -m 644 "$authorized" "$root/home/compat/.ssh/authorized_keys"
  cat >"$root/etc/ssh/compat_sshd_config" <<EOF
# written by dravel's compat.sh
Port ${port[$suite]}
ListenAddress 127.0.0.1
HostKey /etc/ssh/ssh_host_ed25519_key
PidFile /run/compat-sshd.pid
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers compat
UsePAM no
StrictModes no
PermitUserRC no
X11Forwarding no
MaxStartups 64:30:128
EOF
  chroot "$root" /usr/sbin/sshd -D -e -f /etc/ssh/compat_sshd_config 2>"$logs/sshd-$suite.log" &
  pids+=($!)
done
for suite in "${servers[@]}"; do
  for _ in $(seq 100); do
    port_open "${port[$suite]}" && break
    sleep 0.1
  done
  port_open "${port[$suite]}" || die "the $suite sshd does not listen: $(tail -n 3 "$logs/sshd-$suite.log")"
done

# Each client's ssh config names every server, and its known-hosts file holds every server's
# host key before the first connection: no question, no "Permanently added".
for client in "${clients[@]}"; do
  ssh_dir=$(home "$client")/.ssh
  config=$ssh_dir/config
  known=$ssh_dir/compat_known_hosts
  # shellcheck disable=SC2088 # ssh itself reads ~ in its config
  keydir="~/.ssh"
  [ "$client" = host ] && keydir=$ssh_dir
  : >"$config"
  : >"$known"
  for suite in "${servers[@]}"; do
    printf 'Host compat-%s\n  HostName 127.0.0.1\n  Port %s\n  User compat\n  IdentityFile %s/compat_ed25519\n  IdentitiesOnly yes\n  UserKnownHostsFile %s/compat_known_hosts\n  StrictHostKeyChecking yes\n' \
      "$suite" "${port[$suite]}" "$keydir" "$keydir" >>"$config"
    printf '[127.0.0.1]:%s %s\n' "${port[$suite]}" \
      "$(cut -d ' ' -f 1-2 "$cache/$suite/etc/ssh/ssh_host_ed25519_key.pub")" >>"$known"
  done
  chmod 600 "$config"
done
# On this machine the config is the scratch one, given to every ssh by a wrapper first on PATH.
mkdir -p "$work/host-bin"
printf '#!/bin/sh\nexec /usr/bin/ssh -F '"'"'%s'"'"' "$@"\n' "$(home host)/.ssh/config" >"$work/host-bin/ssh"
chmod 755 "$work/host-bin/ssh"

# 5. The tree: awkward names in folders and files, a file and a folder whose names differ only
# by a line feed, empty, small and big files.
tree=$work/tree/tree
mkdir -p "$tree"
# shellcheck disable=SC2016 # names that a shell would expand, kept as they are
folders=(
  "plain"
  "two  spaces and a trailing one "
  "it's \"quoted\""
  "Tom & Jerry (1980)"
  "café ünïcödé 日本"
  "-leading dash"
  $'line\nfeed'
  'shell $(touch ran) `id` $HOME; a|b <c> *?[x] back\slash'
  $'tab\there'
  "~tilde"
)
for folder in "${folders[@]}"; do
  mkdir -p "$tree/$folder"
  for file in "small.txt" "-n" "it's & (so).txt" "ünï ☃.txt" $'a\nb' "ab" "~x" $'t\tab'; do
    printf '%s / %s\n' "$folder" "$file" >"$tree/$folder/$file"
  done
done
: >"$tree/plain/empty"
head -c $((24 * 1048576)) /dev/urandom >"$tree/plain/big one.bin"
head -c $((9 * 1048576 + 7)) /dev/urandom >"$tree/Tom & Jerry (1980)/big (two).bin"
for client in trixie sid; do
  rm -rf "$cache/$client/compat"
  mkdir -p "$cache/$client/compat"
  cp -a "$tree" "$cache/$client/compat/tree"
done

# manifest DIR: every entry's type, mode and size, and every file's checksum, in name order
# (a line feed in a name is written as a backslash, so that each entry is one line).
# shellcheck disable=SC1003
manifest() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %s %P\0' | LC_ALL=C sort -z | tr '\0\n' '\n\\' &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) 2>&1
}
manifest "$tree" >"$work/tree.manifest"

# The lines an ssh of 10.1 or later prints for a server without post-quantum key exchange,
# shown once after the connection check.
expected_advisory="[warning] > encountered a warning connecting to the remote target
[warning] > ** WARNING: connection is not using a post-quantum key exchange algorithm.
[warning] > ** This session may be vulnerable to \"store now, decrypt later\" attacks.
[warning] > ** The server may need to be upgraded. See https://openssh.com/pq.html"

# 6. Every client to every server.
describe() {
  if [ "$1" = host ]; then
    # shellcheck disable=SC1091 # the machine's own
    echo "this machine ($(. /etc/os-release && echo "${NAME%% *} ${VERSION_ID:-$VERSION_CODENAME}"))"
  else
    echo "${names[$1]} ($1)"
  fi
}
tools() {
  local root=""
  [ "$1" = host ] || root=$cache/$1
  echo "OpenSSH $(version openssh-client "$root"), rsync $(version rsync "$root")"
}
echo
echo "| client (dravel built there) | client's ssh, rsync | server | server's sshd, rsync | status | warnings | trees |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
failures=0
for client in "${clients[@]}"; do
  client_ssh=$(version openssh-client "$([ "$client" = host ] || echo "$cache/$client")")
  for suite in "${servers[@]}"; do
    server_root=$cache/$suite
    dest=from-$client
    rm -rf "${server_root:?}/home/compat/$dest"
    log=$logs/$client-to-$suite.log
    if [ "$client" = host ]; then
      env -i HOME="$(home host)" PATH="$work/host-bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
        timeout 600 "${dravel[host]}" "$tree" "compat-$suite:$dest" -c 4 >"$log" 2>&1 </dev/null &
    else
      timeout 600 chroot "$cache/$client" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
        LANG=C.UTF-8 "${dravel[$client]}" /compat/tree "compat-$suite:$dest" -c 4 >"$log" 2>&1 </dev/null &
    fi
    pids+=($!)
    status=0
    wait "${pids[-1]}" || status=$?
    unset 'pids[-1]'

    # What dravel said beyond its info lines, against what this pair should say.
    said=$(grep -v '^\[info\] > ' "$log")
    expected=""
    server_ssh=$(version openssh-server "$server_root")
    if at_least "$client_ssh" 10.1 && ! at_least "$server_ssh" 9.0; then
      expected=$expected_advisory
    fi
    if [ "$said" = "$expected" ]; then
      if [ -n "$expected" ]; then warnings="the key exchange advisory, once (connection check)"; else warnings="none"; fi
      warned_ok=1
    else
      first=$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$said") | grep -m 1 '^[<>]')
      warnings="unexpected: ${first:0:100}"
      warnings=${warnings//|/\\|}
      warned_ok=0
    fi
    manifest "$server_root/home/compat/$dest/tree" >"$work/got.manifest"
    if cmp -s "$work/tree.manifest" "$work/got.manifest"; then
      trees=equal
    else
      trees=differ
      diff "$work/tree.manifest" "$work/got.manifest" >"$logs/$client-to-$suite.tree-diff"
    fi
    verdict=""
    if [ "$status" -ne 0 ] || [ "$trees" != equal ] || [ "$warned_ok" -ne 1 ]; then
      verdict=" **failed**"
      failures=$((failures + 1))
    fi
    echo "| $(describe "$client") | $(tools "$client") | ${names[$suite]} ($suite) | OpenSSH $server_ssh, rsync $(version rsync "$server_root") | $status$verdict | $warnings | $trees |"
  done
done
echo
pairs=$((${#clients[@]} * ${#servers[@]}))
if [ "$failures" -gt 0 ]; then
  echo "compat: $failures of $pairs pairs failed at $(git -C "$here" rev-parse --short HEAD); logs in $logs"
  exit 1
fi
echo "compat: all $pairs pairs passed at $(git -C "$here" rev-parse --short HEAD)"
