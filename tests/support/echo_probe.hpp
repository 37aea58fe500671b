#pragma once

// The reference for latency under load: a small TCP echo every 100 ms on a
// connection of its own, through the same link as the transfer being judged.
// Its round trips are what a user's interactive traffic sees, queueing delay
// included, so a measured loaded latency or jitter is compared with them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemora::testing {

// A TCP echo service: every connection gets back what it sends, at once (no
// Nagle delay). Listens on all addresses of the network namespace `nsName`
// (the calling thread's when empty), on `port` (0 lets the system choose).
// One thread accepts, one serves each connection; the destructor closes all.
class EchoServer {
 public:
  explicit EchoServer(const std::string& nsName = "", std::uint16_t port = 0);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// One round trip of the probe.
struct RoundTrip {
  std::chrono::steady_clock::time_point sent;  // CLOCK_MONOTONIC, comparable across processes
  std::chrono::nanoseconds rtt{0};
  // The probe's own connection lost a packet while this one was under way (it
  // sent one again, or one arrived out of order): the round trip waited for
  // the repair, and tells of the loss more than of the queue.
  bool ownLoss = false;
};

// Sends a 16-byte message (sequence number and send time) every `interval` on
// one connection to `address`:`port` (an IPv4 address, or a name the calling
// thread resolves) made from the namespace `nsName` (the calling thread's when
// empty), and records each echo's round trip. Messages go
// out on schedule even while earlier ones are still queued, so a bloated
// buffer shows in full. Stop (or the destructor) ends it; Samples may be read
// at any time from any thread.
class EchoProbe {
 public:
  // Throws std::runtime_error when the connection fails.
  EchoProbe(const std::string& nsName, const std::string& address, std::uint16_t port,
            std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~EchoProbe();
  EchoProbe(const EchoProbe&) = delete;
  EchoProbe& operator=(const EchoProbe&) = delete;

  void Stop();
  [[nodiscard]] std::vector<RoundTrip> Samples() const;
  // The samples sent within [from, to).
  [[nodiscard]] std::vector<RoundTrip> Samples(std::chrono::steady_clock::time_point from,
                                               std::chrono::steady_clock::time_point to) const;

 private:
  void send();
  void receive();

  int fd_ = -1;
  int stopFd_ = -1;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::vector<RoundTrip> samples_;
  std::vector<std::uint64_t> lossAtSend_;  // the connection's signs of loss, by sequence number
  std::thread sender_;
  std::thread receiver_;
};

// The median round trip in seconds; 0 without samples.
double MedianSeconds(const std::vector<RoundTrip>& samples);
// The mean absolute difference of consecutive round trips in seconds (the
// jitter statistic); 0 with fewer than two samples.
double JitterSeconds(const std::vector<RoundTrip>& samples);

}  // namespace vemora::testing
