// The upload's socket is told from the others by all four values of its TCP
// connection, not by its ports alone: Linux gives one local port to
// connections to different destinations, and every endpoint listens on 443.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "measure/transfer.hpp"

namespace vemora::measure {
namespace {

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int portOf(int fd, bool local) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (local) {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return ntohs(a.sin_port);
}

class Fds {
 public:
  ~Fds() {
    for (const int fd : fds_) ::close(fd);
  }
  int add(int fd) {
    if (fd < 0) throw std::runtime_error("socket");
    fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

TEST(MeasureSocketList, ConnectionsSharingTheirPortsAreToldApartByTheirAddresses) {
  Fds fds;
  // Two listeners on one port, at two loopback addresses.
  const int first = fds.add(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = address("127.0.0.1", 0);
  ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(first, 4), 0);
  const int port = portOf(first, true);
  const int second = fds.add(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in b = address("127.0.0.2", port);
  ASSERT_EQ(::bind(second, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ASSERT_EQ(::listen(second, 4), 0);
  a = address("127.0.0.1", port);

  // Two connections from one local address and port, one to each.
  const int one = 1;
  const int toFirst = fds.add(::socket(AF_INET, SOCK_STREAM, 0));
  const int toSecond = fds.add(::socket(AF_INET, SOCK_STREAM, 0));
  ::setsockopt(toFirst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(toSecond, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local = address("127.0.0.1", 0);
  ASSERT_EQ(::bind(toFirst, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  local = address("127.0.0.1", portOf(toFirst, true));
  ASSERT_EQ(::bind(toSecond, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::connect(toFirst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::connect(toSecond, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  const int localPort = portOf(toFirst, true);
  ASSERT_EQ(portOf(toSecond, true), localPort);
  ASSERT_EQ(portOf(toSecond, false), portOf(toFirst, false));

  SocketList list;
  list.Add(toFirst);
  list.Add(toSecond);
  EXPECT_EQ(list.Find("127.0.0.1", localPort, "127.0.0.2", port), toSecond);
  EXPECT_EQ(list.Find("127.0.0.1", localPort, "127.0.0.1", port), toFirst);
  EXPECT_EQ(list.Find("127.0.0.1", localPort, "127.0.0.3", port), -1);
  EXPECT_TRUE(list.FreshConnected());
}

}  // namespace
}  // namespace vemora::measure
