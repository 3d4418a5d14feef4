# The loopback SSH lab: an sshd on 127.0.0.1 on a free port, with host and user keys made in
# the lab's own folder, reached as the host "lab" through an ssh wrapper put first on PATH.
# sshd keeps its stock limits (MaxStartups 10:30:100, MaxSessions 10), as servers ship them,
# and logs every login, so that a run's logins can be counted.
# Sourced by run.sh; needs $work (the suite's temporary folder) and die().

lab_pid=""
lab_port=""

# Prints a TCP port on 127.0.0.1 that nothing listens on.
lab_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Starts the lab, makes "ssh lab" (and rsync's own ssh) reach it and sets lab_port.
lab_start() {
  local lab="$work/lab"
  mkdir -p "$lab/home" "$work/bin" /run/sshd
  chmod 700 "$lab"
  ssh-keygen -q -t ed25519 -N '' -f "$lab/host_key" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$lab/user_key" >/dev/null
  cp "$lab/user_key.pub" "$lab/authorized_keys"

  local attempt port
  for attempt in 1 2 3 4 5; do
    port=$(lab_free_port) || die "no free port for the SSH lab"
    cat >"$lab/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $lab/host_key
PidFile $lab/sshd.pid
AuthorizedKeysFile $lab/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PermitUserRC no
SetEnv HOME=$lab/home
LogLevel INFO
CONFIG
    cat >"$lab/ssh_config" <<CONFIG
Host lab
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $lab/user_key
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
CONFIG
    "$(command -v sshd || echo /usr/sbin/sshd)" -D -f "$lab/sshd_config" -E "$lab/sshd.log" &
    lab_pid=$!
    local ssh_program
    ssh_program=$(command -v ssh) || die "ssh is not installed"
    printf '#!/bin/sh\nexec %s -F %s "$@"\n' "$ssh_program" "$lab/ssh_config" >"$work/bin/ssh"
    chmod +x "$work/bin/ssh"
    local tries
    for tries in $(seq 1 50); do
      if "$work/bin/ssh" lab true 2>/dev/null; then
        export PATH="$work/bin:$PATH"
        lab_port=$port
        return 0
      fi
      kill -0 "$lab_pid" 2>/dev/null || break
      sleep 0.1
    done
    lab_stop
  done
  die "the SSH lab did not start (see $lab/sshd.log)"
}

# Prints how many logins the lab's sshd has accepted so far.
lab_logins() {
  grep -c "Accepted publickey" "$work/lab/sshd.log" || true
}

# Stops the lab's sshd by its pid.
lab_stop() {
  if [ -n "$lab_pid" ]; then
    kill "$lab_pid" 2>/dev/null || true
    wait "$lab_pid" 2>/dev/null || true
    lab_pid=""
  fi
}
