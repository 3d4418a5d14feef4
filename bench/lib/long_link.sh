# The long link: the lab's sshd behind delay_forwarder (lib/delay_forwarder.cpp), which holds
# each direction of every connection for a fixed time, reached as more hosts of the lab's ssh
# config: "far", with no ssh configuration of the user's, and "far-mux", which shares one
# connection as a user's ~/.ssh/config can have it (ControlMaster auto, ControlPath with %C,
# ControlPersist); "far-rate", the same round trip with each TCP connection held to 4 MB/s in
# each direction (a long link's share for one flow); and "far300", a 300 ms round trip.
# Sourced by run.sh; needs $work, $build, $lab_port (lib/lab.sh), say() and die().

far_pids=()
far_delay_ms=40
far300_delay_ms=150
far_rate=4000000
far_sockets=""

# far_forwarder NAME DELAY_MS RATE: starts a forwarder and sets far_port to its port. Not in a
# subshell: the forwarder ends with its parent.
far_forwarder() {
  local forwarder="$build/bench/delay_forwarder"
  "$forwarder" "$lab_port" "$2" 0 "$3" >"$work/$1.port" 2>>"$work/far.log" &
  far_pids+=($!)
  local port="" pid=$!
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/$1.port")
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || die "the delaying forwarder $1 did not start (see $work/far.log)"
  far_port=$port
}

# Starts the forwarders and adds their hosts to the lab's ssh config.
far_start() {
  local forwarder="$build/bench/delay_forwarder"
  [ -x "$forwarder" ] || die "not built: $forwarder (the build needs DRAVEL_BENCH)"
  [ -n "$lab_port" ] || die "the SSH lab is not running"
  far_sockets="$work/control"
  mkdir -p "$far_sockets"
  chmod 700 "$far_sockets"
  local port rate_port port300
  far_forwarder far "$far_delay_ms" 0
  port=$far_port
  far_forwarder far-rate "$far_delay_ms" "$far_rate"
  rate_port=$far_port
  far_forwarder far300 "$far300_delay_ms" 0
  port300=$far_port
  cat >>"$work/lab/ssh_config" <<CONFIG
Host far far-mux far-rate far300
  HostName 127.0.0.1
  User $(id -un)
  IdentityFile $work/lab/user_key
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
Host far far-mux
  Port $port
Host far-rate
  Port $rate_port
Host far300
  Port $port300
Host far-mux
  ControlMaster auto
  ControlPath $far_sockets/%C
  ControlPersist 60
CONFIG
  local host
  for host in far far-rate far300; do
    ssh "$host" true 2>>"$work/far.log" || die "the SSH lab cannot be reached through the forwarder of $host"
  done
}

# Ends the shared connection of "far-mux", when one runs, and waits until its socket is gone,
# so that the next run starts without one.
far_end_master() {
  "$here/lib/end_master.sh" far-mux "$far_sockets"
}

# Ends the shared connection, then the forwarders, by their pids: the connections they still
# carry end with them.
far_stop() {
  if [ ${#far_pids[@]} -gt 0 ]; then
    far_end_master || true
    local pid
    for pid in "${far_pids[@]}"; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    far_pids=()
  fi
}
