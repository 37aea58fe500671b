/*
 * Measures how long small messages take to go round a TCP connection, and supplies both ends: a
 * server that returns what it reads and a probe that sends on a fixed schedule. The probe's sender
 * and receiver threads share, under one mutex, the samples and the loss count noted at each send.
 * The send time travels inside the message, so the receiver computes the round trip from the echo
 * itself. Each side's eventfd is written to stop its threads and never read, so it stays signalled
 * for every thread that polls it.
 */
#include "support/echo_probe.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/link_emulator.hpp"

namespace vemora::testing {

namespace {

using Clock = std::chrono::steady_clock;

void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits until `fd` is readable or `stopFd` is signalled (or `timeout` passes);
// true when `fd` is readable.
bool waitReadable(int fd, int stopFd, const timespec* timeout = nullptr) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int n = ppoll(fds, 2, timeout, nullptr);
    if (n < 0 && errno == EINTR) continue;
    // Stop wins when both are ready. Any event on `fd` counts, hang-up and error included, so a
    // true result can still be followed by a read that returns 0 or fails.
    return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

void signal(int eventFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(eventFd, &one, sizeof one);
}

// Packets the connection sent again, and packets that arrived behind a hole.
std::uint64_t lossSigns(int fd) {
  // Both counters run over the connection's whole life, so only the difference of two readings
  // tells of a loss. Fields the kernel does not fill stay zero, and a failed query counts as no
  // loss.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return std::uint64_t{info.tcpi_total_retrans} + info.tcpi_rcv_ooopack;
}

std::int64_t sinceEpochNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct EchoServer::State {
  int listenFd = -1;
  int stopFd = -1;
  std::mutex mu;
  std::vector<int> connections;
  std::vector<std::thread> workers;
  std::thread acceptor;

  void serve(int fd) {
    char buffer[4096];
    while (waitReadable(fd, stopFd)) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(fd, buffer + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }

  void accept() {
    while (waitReadable(listenFd, stopFd)) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      noDelay(fd);
      std::lock_guard lock(mu);
      connections.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

EchoServer::EchoServer(const std::string& nsName, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  // A socket stays in the network namespace it was made in, so the threads that use it need not
  // enter that namespace.
  s.listenFd = SocketIn(nsName, SOCK_STREAM);
  const int one = 1;
  setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listenFd, 16) != 0 ||
      getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    close(s.listenFd);
    throw std::system_error(error, std::generic_category(), "echo server");
  }
  port_ = ntohs(addr.sin_port);
  s.stopFd = eventfd(0, EFD_CLOEXEC);
  s.acceptor = std::thread([&s] { s.accept(); });
}

EchoServer::~EchoServer() {
  State& s = *state_;
  // The acceptor is joined first because it alone adds workers and connections; after that both
  // lists are fixed and need no lock. Descriptors are closed last, when no thread can still be
  // polling or reading them.
  signal(s.stopFd);
  s.acceptor.join();
  for (std::thread& t : s.workers) t.join();
  for (int fd : s.connections) close(fd);
  close(s.listenFd);
  close(s.stopFd);
}

EchoProbe::EchoProbe(const std::string& nsName, const std::string& address, std::uint16_t port,
                     std::chrono::milliseconds interval)
    : interval_(interval) {
  // A name is looked up by the calling thread, i.e. in its hosts file.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    throw std::runtime_error("echo probe cannot resolve " + address + ": " + gai_strerror(rc));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  freeaddrinfo(found);
  fd_ = SocketIn(nsName, SOCK_STREAM);
  noDelay(fd_);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string error = std::strerror(errno);
    close(fd_);
    throw std::runtime_error("echo probe cannot connect to " + address + ":" +
                             std::to_string(port) + ": " + error);
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  receiver_ = std::thread([this] { receive(); });
  sender_ = std::thread([this] { send(); });
}

EchoProbe::~EchoProbe() {
  Stop();
  close(fd_);
  close(stopFd_);
}

void EchoProbe::Stop() {
  // A joined sender marks the probe as stopped, which lets the destructor call this again after an
  // explicit Stop. Echoes still under way are not recorded.
  if (!sender_.joinable()) return;
  signal(stopFd_);
  sender_.join();
  receiver_.join();
}

void EchoProbe::send() {
  auto next = Clock::now();
  for (std::uint64_t seq = 0;; ++seq) {
    {
      // The count is stored before the message leaves, so its index equals the sequence number and
      // the entry exists when the echo arrives.
      std::lock_guard lock(mu_);
      lossAtSend_.push_back(lossSigns(fd_));
    }
    const std::int64_t message[2] = {static_cast<std::int64_t>(seq), sinceEpochNs(Clock::now())};
    // Never blocks: a probe whose messages no longer fit has stopped measuring.
    if (::send(fd_, message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof message)) {
      return;
    }
    // The schedule advances from the planned time, not from now, so delays do not add up. With 100
    // ms, a wake-up at 103 ms plans 200 ms and waits 97 ms; a sender that is already late waits 0
    // and catches up.
    next += interval_;
    const std::int64_t left =
        std::max<std::int64_t>(0, sinceEpochNs(next) - sinceEpochNs(Clock::now()));
    const timespec timeout{left / 1'000'000'000, left % 1'000'000'000};
    pollfd stop{stopFd_, POLLIN, 0};
    if (ppoll(&stop, 1, &timeout, nullptr) != 0) return;  // stopped (or failed)
  }
}

void EchoProbe::receive() {
  char buffer[16 * 64];
  // TCP keeps no message borders, so an incomplete tail is carried to the front for the next read:
  // 40 bytes give two messages and leave 8. The tail is under 16 bytes, so the 1024-byte buffer
  // always has room.
  std::size_t have = 0;
  while (waitReadable(fd_, stopFd_)) {
    const ssize_t n = read(fd_, buffer + have, sizeof buffer - have);
    if (n <= 0) return;
    const auto now = Clock::now();
    const std::uint64_t signs = lossSigns(fd_);
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; have - used >= 16; used += 16) {
      std::int64_t message[2];
      std::memcpy(message, buffer + used, sizeof message);
      const Clock::time_point sent{std::chrono::nanoseconds(message[1])};
      const auto seq = static_cast<std::size_t>(message[0]);
      std::lock_guard lock(mu_);
      // A count of 3 at the send and 4 at the echo marks the sample; equal counts leave it
      // unmarked.
      const bool ownLoss = seq < lossAtSend_.size() && signs > lossAtSend_[seq];
      samples_.push_back({sent, now - sent, ownLoss});
    }
    std::memmove(buffer, buffer + used, have - used);
    have -= used;
  }
}

std::vector<RoundTrip> EchoProbe::Samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

std::vector<RoundTrip> EchoProbe::Samples(Clock::time_point from, Clock::time_point to) const {
  std::vector<RoundTrip> some;
  std::lock_guard lock(mu_);
  for (const RoundTrip& r : samples_) {
    if (r.sent >= from && r.sent < to) some.push_back(r);
  }
  return some;
}

double MedianSeconds(const std::vector<RoundTrip>& samples) {
  if (samples.empty()) return 0;
  std::vector<double> v;
  for (const RoundTrip& r : samples) v.push_back(static_cast<double>(r.rtt.count()) / 1e9);
  std::sort(v.begin(), v.end());
  // Round trips of 10, 30, 20 and 80 ms sort to 10, 20, 30, 80; mid is 2, and the result is (20 +
  // 30) / 2 = 25 ms, returned as 0.025.
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double JitterSeconds(const std::vector<RoundTrip>& samples) {
  if (samples.size() < 2) return 0;
  double sum = 0;
  // The order of the samples matters here: 10, 30, 20 ms differ by 20 and 10, which gives 30 / 2 =
  // 15 ms, returned as 0.015.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    sum += std::fabs(static_cast<double>((samples[i].rtt - samples[i - 1].rtt).count()));
  }
  return sum / static_cast<double>(samples.size() - 1) / 1e9;
}

}  // namespace vemora::testing
