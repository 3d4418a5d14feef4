# The long link: the lab's sshd behind delay_forwarder (lib/delay_forwarder.cpp), which holds
# each direction of every connection for a fixed time, reached as two more hosts of the lab's
# ssh config: "far", where every connection logs in on its own, and "far-mux", which shares
# one connection as a user's ~/.ssh/config can have it (ControlMaster auto, ControlPath with
# %C, ControlPersist). Sourced by run.sh; needs $work, $build, $lab_port (lib/lab.sh), say()
# and die().

far_pid=""
far_delay_ms=40
far_sockets=""

# Starts the forwarder and adds the two hosts to the lab's ssh config.
far_start() {
  local forwarder="$build/bench/delay_forwarder"
  [ -x "$forwarder" ] || die "not built: $forwarder (the build needs DRAVEL_BENCH)"
  [ -n "$lab_port" ] || die "the SSH lab is not running"
  far_sockets="$work/control"
  mkdir -p "$far_sockets"
  chmod 700 "$far_sockets"
  "$forwarder" "$lab_port" "$far_delay_ms" >"$work/far.port" 2>>"$work/far.log" &
  far_pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/far.port")
    [ -n "$port" ] && break
    kill -0 "$far_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || die "the delaying forwarder did not start (see $work/far.log)"
  cat >>"$work/lab/ssh_config" <<CONFIG
Host far far-mux
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $work/lab/user_key
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
Host far-mux
  ControlMaster auto
  ControlPath $far_sockets/%C
  ControlPersist 60
CONFIG
  ssh far true 2>>"$work/far.log" || die "the SSH lab cannot be reached through the forwarder"
}

# Ends the shared connection of "far-mux", when one runs, and waits until its socket is gone,
# so that the next run starts without one.
far_end_master() {
  "$here/lib/end_master.sh" far-mux "$far_sockets"
}

# Ends the shared connection, then the forwarder, by its pid: the connections it still
# carries end with it.
far_stop() {
  if [ -n "$far_pid" ]; then
    far_end_master || true
    kill "$far_pid" 2>/dev/null || true
    wait "$far_pid" 2>/dev/null || true
    far_pid=""
  fi
}
