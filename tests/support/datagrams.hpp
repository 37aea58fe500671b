#pragma once

// Timestamped UDP datagrams across an emulated link: one-way delay (both
// namespaces share the machine's monotonic clock), loss and order, with no
// congestion control in the way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vemora::testing {

// A UDP socket bound to every address of a namespace, on a port the system
// chooses, with a receive buffer that holds a long burst. Closed when destroyed.
class DatagramSocket {
 public:
  // `nsName` empty: the calling thread's namespace. Throws std::system_error.
  explicit DatagramSocket(const std::string& nsName);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  [[nodiscard]] int Fd() const { return fd_; }
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct DatagramPlan {
  std::uint64_t count = 100;
  std::size_t size = 64;  // payload bytes, at least 16 (sequence number and send time)
  // Sent back to back in bursts of `burst`, with `pause` after each burst.
  std::uint64_t burst = 1;
  std::chrono::microseconds pause{1000};
};

// One datagram as it arrived.
struct DatagramArrival {
  std::uint64_t seq = 0;
  std::chrono::nanoseconds oneWay{0};
};

// Sends `plan` from `from` to `address`:`to.Port()` while `to` receives, until
// nothing has arrived for `quiet`; the arrivals in the order they came.
std::vector<DatagramArrival> SendDatagrams(
    const DatagramSocket& from, const DatagramSocket& to, const std::string& address,
    const DatagramPlan& plan, std::chrono::milliseconds quiet = std::chrono::milliseconds(500));

// The one-way delays in seconds.
std::vector<double> OneWaySeconds(const std::vector<DatagramArrival>& arrivals);
// True when every datagram came after the ones sent before it.
bool InOrder(const std::vector<DatagramArrival>& arrivals);

}  // namespace vemora::testing
