#pragma once

// A long link in front of the lab's sshd: the benchmarks' delay_forwarder run as a child of the
// test, which holds each direction of every connection for a while, and which the test can
// silence (SIGSTOP: nothing passes, nothing is reset), cut (SIGKILL: every connection ends at
// once) and bring back on the same port. It runs in a process group of its own, so that only its
// test stops and continues it.

#include <sys/types.h>

#include <chrono>

namespace dravel::testing {

class LinkForwarder {
 public:
  // Starts forwarding 127.0.0.1:`targetPort` with `oneWayDelay` in each direction, and with
  // each direction of each connection held to `bytesPerSecond` when it is above 0; throws
  // std::runtime_error (failing the test) when the forwarder does not start.
  LinkForwarder(int targetPort, std::chrono::milliseconds oneWayDelay, double bytesPerSecond = 0);
  // Ends the forwarder by its pid and reaps it.
  ~LinkForwarder();
  LinkForwarder(const LinkForwarder&) = delete;
  LinkForwarder& operator=(const LinkForwarder&) = delete;

  // The port that clients connect to; the same after restore().
  int port() const { return port_; }
  // Stops passing anything on, without closing anything: TCP keeps retransmitting.
  void silence() const;
  // Passes on again what silence() held.
  void resume() const;
  // Kills the forwarder: every connection through it is reset, and new ones are refused.
  void cut();
  // Starts the forwarder again on the same port after cut().
  void restore();

 private:
  // Starts the forwarder on `listenPort` (0: a free one) and reads the port it took.
  void start(int listenPort);

  int targetPort_;
  std::chrono::milliseconds delay_;
  double rate_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace dravel::testing
