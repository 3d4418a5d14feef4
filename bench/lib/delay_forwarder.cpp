// delay_forwarder TARGET_PORT DELAY_MS [LISTEN_PORT [RATE]]
// A long link for the benchmarks and the tests: listens on 127.0.0.1 (on LISTEN_PORT, or a free
// port when it is 0 or missing), prints that port on stdout, and forwards every connection made
// to it to 127.0.0.1:TARGET_PORT, holding each byte DELAY_MS milliseconds in each direction
// before it passes it on. It reads whatever arrives at once and buffers it without limit, so
// that neither end is slowed by the forwarder itself: what limits a stream is the round trip
// alone, as on a far link with room to spare. With RATE (bytes per second, 0: none), each
// direction of each connection is held to that rate, as a real long link holds each TCP flow to
// its own share. An end of stream is passed on (as a half-close) only after every byte read
// before it was delivered. It ends with its parent, or on SIGTERM; the kernel closes its
// connections then (SIGKILL cuts every connection at once; SIGSTOP makes the link go silent).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read at one moment, due at the other end `delay` later; `end` marks the end of the
// stream (or a failed read), passed on as a half-close.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  bool end = false;
};

// One direction of a connection: the reader appends, the writer takes chunks when they are due.
class Direction {
 public:
  void push(Chunk chunk) {
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(chunk));
    }
    ready_.notify_one();
  }

  // Waits for the oldest chunk and for its due time, and returns it.
  Chunk popWhenDue() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !chunks_.empty(); });
    const Clock::time_point due = chunks_.front().due;
    // Chunks are due in the order they came, so the front cannot change but by this thread.
    lock.unlock();
    std::this_thread::sleep_until(due);
    lock.lock();
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
};

// A forwarded connection: the two sockets, closed when the last of its four threads is done.
struct Connection {
  Connection(int client, int server) : client(client), server(server) {}
  ~Connection() {
    ::close(client);
    ::close(server);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int client;
  int server;
  Direction up;    // client to server
  Direction down;  // server to client
};

void readInto(int from, Direction& direction, Clock::duration delay) {
  std::string buffer(256 * 1024, '\0');
  while (true) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      direction.push({Clock::now() + delay, {}, true});
      return;
    }
    direction.push({Clock::now() + delay, buffer.substr(0, static_cast<size_t>(got)), false});
  }
}

// Holds one direction to a rate: a byte may leave no sooner than its place in the stream over
// the rate after the moment the stream last had nothing to send.
class RateLimit {
 public:
  explicit RateLimit(double bytesPerSecond) : rate_(bytesPerSecond) {}

  // Waits until `bytes` more may go, and counts them.
  void take(size_t bytes) {
    if (rate_ <= 0) return;
    const Clock::time_point now = Clock::now();
    // An idle stream starts again at the full rate, with no credit saved up.
    if (next_ < now) next_ = now;
    std::this_thread::sleep_until(next_);
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
  }

 private:
  double rate_;
  Clock::time_point next_{};
};

// The most that leaves at once under a rate: small enough that the rate holds within a round
// trip.
constexpr size_t kPacedPiece = 16 * 1024;

bool sendAll(int to, const std::string& bytes, RateLimit& limit) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const size_t piece = std::min(bytes.size() - sent, kPacedPiece);
    limit.take(piece);
    const ssize_t wrote = ::send(to, bytes.data() + sent, piece, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<size_t>(wrote);
  }
  return true;
}

// Delivers the chunks of `direction` to `to` when they are due. When `to` can take no more, the
// reading side of `from` is shut, so that its reader ends too, and what comes is dropped.
void writeFrom(Direction& direction, int to, int from, double rate) {
  RateLimit limit(rate);
  bool open = true;
  while (true) {
    Chunk chunk = direction.popWhenDue();
    if (chunk.end) {
      if (open) ::shutdown(to, SHUT_WR);
      return;
    }
    if (open && !sendAll(to, chunk.bytes, limit)) {
      open = false;
      ::shutdown(from, SHUT_RD);
    }
  }
}

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

void forward(int client, int targetPort, Clock::duration delay, double rate) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = loopback(targetPort);
  if (server < 0 ||
      ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  setNoDelay(client);
  setNoDelay(server);
  auto connection = std::make_shared<Connection>(client, server);
  std::thread([connection, delay] {
    readInto(connection->client, connection->up, delay);
  }).detach();
  std::thread([connection, rate] {
    writeFrom(connection->up, connection->server, connection->client, rate);
  }).detach();
  std::thread([connection, delay] {
    readInto(connection->server, connection->down, delay);
  }).detach();
  std::thread([connection, rate] {
    writeFrom(connection->down, connection->client, connection->server, rate);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: delay_forwarder TARGET_PORT DELAY_MS [LISTEN_PORT [RATE]]\n");
    return 2;
  }
  const int targetPort = std::atoi(argv[1]);
  const auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
  const int listenPort = argc > 3 ? std::atoi(argv[3]) : 0;
  const double rate = argc > 4 ? std::atof(argv[4]) : 0;

  // Whatever way the bench ends, the forwarder ends with it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(listenPort);
  // A forwarder started again on the port of one that was killed must not wait for the old
  // connections' TIME_WAIT.
  const int reuse = 1;
  if (listener >= 0) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 512) != 0) {
    std::perror("delay_forwarder: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  while (true) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    forward(client, targetPort, delay, rate);
  }
}
