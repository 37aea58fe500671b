/*
 * Measures one-way delay by writing a sequence number and a send time into each datagram and
 * subtracting that time on arrival. SendDatagrams receives on a second thread while the caller's
 * thread sends, and the resulting list feeds OneWaySeconds and InOrder. Lost datagrams are simply
 * absent from it.
 */
#include "support/datagrams.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "support/link_emulator.hpp"

namespace vemora::testing {

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DatagramSocket::DatagramSocket(const std::string& nsName) : fd_(SocketIn(nsName, SOCK_DGRAM)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  // The zeroed address means any interface and port 0, so the system picks a port; getsockname
  // then reads it back.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may change errno. The destructor does not run when a constructor
    // throws, so the socket is closed here.
    const int error = errno;
    close(fd_);
    throw std::system_error(error, std::generic_category(), "bind a datagram socket");
  }
  port_ = ntohs(addr.sin_port);
  // Beyond the system's limit (as root): a burst waits here, not dropped.
  const int size = 16 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

DatagramSocket::~DatagramSocket() {
  close(fd_);
}

std::vector<DatagramArrival> SendDatagrams(const DatagramSocket& from, const DatagramSocket& to,
                                           const std::string& address, const DatagramPlan& plan,
                                           std::chrono::milliseconds quiet) {
  auto receiving = std::async(std::launch::async, [&to, quiet] {
    std::vector<DatagramArrival> arrivals;
    char buffer[65536];
    pollfd p{to.Fd(), POLLIN, 0};
    // Ends on the first gap of `quiet`, counted even before the first arrival, so `quiet` must
    // exceed the pause between bursts plus the link's delay.
    while (poll(&p, 1, static_cast<int>(quiet.count())) == 1) {
      const ssize_t n = recv(to.Fd(), buffer, sizeof buffer, 0);
      const std::int64_t now = nowNs();
      // Too short to hold the two 8-byte header fields.
      if (n < 16) continue;
      std::int64_t message[2];
      std::memcpy(message, buffer, sizeof message);
      arrivals.push_back(
          {static_cast<std::uint64_t>(message[0]), std::chrono::nanoseconds(now - message[1])});
    }
    return arrivals;
  });
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(to.Port());
  inet_pton(AF_INET, address.c_str(), &dest.sin_addr);
  std::vector<char> payload(std::max<std::size_t>(plan.size, 16));
  for (std::uint64_t seq = 0; seq < plan.count; ++seq) {
    const std::int64_t message[2] = {static_cast<std::int64_t>(seq), nowNs()};
    std::memcpy(payload.data(), message, sizeof message);
    sendto(from.Fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
           sizeof dest);
    // With a burst of 10 the pause follows sequence numbers 9, 19 and so on; a burst of 0 counts
    // as 1.
    if ((seq + 1) % std::max<std::uint64_t>(plan.burst, 1) == 0 && plan.pause.count() > 0) {
      std::this_thread::sleep_for(plan.pause);
    }
  }
  return receiving.get();
}

std::vector<double> OneWaySeconds(const std::vector<DatagramArrival>& arrivals) {
  std::vector<double> v;
  v.reserve(arrivals.size());
  for (const DatagramArrival& a : arrivals)
    v.push_back(static_cast<double>(a.oneWay.count()) / 1e9);
  return v;
}

bool InOrder(const std::vector<DatagramArrival>& arrivals) {
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // Gaps are accepted and repeats are not: 0, 2, 5 is in order, 0, 2, 2 is not.
    if (arrivals[i].seq <= arrivals[i - 1].seq) return false;
  }
  return true;
}

}  // namespace vemora::testing
