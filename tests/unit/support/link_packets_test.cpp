#include "support/link_packets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace vemora::testing {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kServer[4] = {198, 18, 0, 2};
constexpr unsigned char kClient[4] = {198, 18, 0, 1};
constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::uint32_t get16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t get32(const unsigned char* p) {
  return get16(p) << 16 | get16(p + 2);
}
void put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// The full transport checksum of an IPv4 packet, computed from scratch with
// the field taken as zero: what a valid packet carries.
std::uint16_t fullChecksum(const Bytes& packet, std::size_t field) {
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  Bytes l4(packet.begin() + static_cast<std::ptrdiff_t>(ihl), packet.end());
  l4[field] = l4[field + 1] = 0;
  return InternetChecksum(l4.data(), l4.size(),
                          PseudoHeaderSum(packet.data(), packet[9], l4.size()));
}

// What a receiving NIC makes of a partial checksum: the sum over the
// transport header and payload, starting from the pseudo-header sum the
// field holds.
std::uint16_t completeChecksum(const Bytes& packet) {
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  return InternetChecksum(packet.data() + ihl, packet.size() - ihl);
}

bool ipChecksumValid(const unsigned char* ip) {
  return InternetChecksum(ip, static_cast<std::size_t>(ip[0] & 0x0f) * 4) == 0;
}

// A TCP/IPv4 packet from the server with a 12-byte option block and `payload`
// bytes of a pattern, its IP checksum valid and its TCP checksum partial, as a
// sender's offload hands it over.
Bytes tcpPacket(std::size_t payload, std::uint8_t flags) {
  Bytes p(20 + 32 + payload);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint32_t>(p.size()));
  put16(&p[4], 0x1234);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  std::memcpy(&p[12], kServer, 4);
  std::memcpy(&p[16], kClient, 4);
  unsigned char* t = &p[20];
  put16(t, 443);
  put16(t + 2, 40000);
  put16(t + 4, 0);
  put16(t + 6, 1000);  // sequence number 1000
  put16(t + 8, 0);
  put16(t + 10, 5000);  // acknowledgement 5000
  t[12] = 8 << 4;       // 32-byte header
  t[13] = flags;
  put16(t + 14, 501);
  const unsigned char options[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
  std::memcpy(t + 20, options, sizeof options);
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<unsigned char>(i % 251);
  put16(t + 16, PseudoHeaderSum(p.data(), IPPROTO_TCP, p.size() - 20));
  SetIpChecksum(p.data());
  return p;
}

TEST(LinkPacketsTest, AnOffloadPacketIsCutIntoValidSegmentsAndJoinedBackExactly) {
  const std::uint8_t flags = kAck | kPsh | kFin | kCwr;
  const Bytes original = tcpPacket(5000, flags);
  const auto layout = TcpLayoutOf(original.data(), original.size());
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->ipHeader, 20u);
  EXPECT_EQ(layout->headers, 52u);
  ASSERT_EQ(SegmentCount(original.size(), *layout, 1448), 4u);

  std::vector<Bytes> segments;
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes s(1600);
    s.resize(WriteSegment(original.data(), original.size(), *layout, 1448, i, s.data()));
    segments.push_back(s);
  }
  const std::size_t sizes[] = {1448, 1448, 1448, 656};
  const std::uint8_t segmentFlags[] = {kAck | kCwr, kAck, kAck, kAck | kPsh | kFin};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes& s = segments[i];
    ASSERT_EQ(s.size(), 52 + sizes[i]);
    EXPECT_EQ(get16(&s[2]), s.size());
    EXPECT_EQ(get16(&s[4]), 0x1234 + i);
    EXPECT_TRUE(ipChecksumValid(s.data()));
    EXPECT_EQ(get32(&s[24]), 1000 + 1448 * i);
    EXPECT_EQ(get32(&s[28]), 5000u) << "acknowledgement unchanged";
    EXPECT_EQ(s[33], segmentFlags[i]);
    EXPECT_EQ(0, std::memcmp(&s[40], &original[40], 12)) << "options unchanged";
    EXPECT_EQ(0, std::memcmp(&s[52], &original[52 + 1448 * i], sizes[i]));
    // Completed by the receiver's offload, the checksum is the right one.
    EXPECT_EQ(completeChecksum(s), fullChecksum(s, 16));
  }

  // All four joined: the original, byte for byte. The middle two: a packet
  // that starts where the second segment does and carries FIN and PSH of the
  // third only if it had them.
  auto join = [&](std::size_t from, std::size_t to) {
    std::size_t payload = 0;
    for (std::size_t i = from; i <= to; ++i) payload += segments[i].size() - 52;
    Bytes joined(52);
    WriteJoinedHeaders(segments[from].data(), segments[to].data(), *layout, payload, joined.data());
    for (std::size_t i = from; i <= to; ++i) {
      joined.insert(joined.end(), segments[i].begin() + 52, segments[i].end());
    }
    return joined;
  };
  EXPECT_EQ(join(0, 3), original);
  const Bytes middle = join(1, 2);
  EXPECT_EQ(get16(&middle[2]), middle.size());
  EXPECT_EQ(get32(&middle[24]), 1000u + 1448);
  EXPECT_EQ(middle[33], kAck);
  EXPECT_TRUE(ipChecksumValid(middle.data()));
  EXPECT_EQ(completeChecksum(middle), fullChecksum(middle, 16));
  EXPECT_EQ(0, std::memcmp(&middle[52], &original[52 + 1448], 2 * 1448));
}

TEST(LinkPacketsTest, OnlyWholeTcpPacketsHaveALayout) {
  const Bytes good = tcpPacket(10, kAck);
  struct Case {
    const char* what;
    std::size_t offset;
    unsigned char value;
  };
  const Case bad[] = {
      {"UDP", 9, IPPROTO_UDP},
      {"IPv6 version", 0, 0x65},
      {"IP header length below 20", 0, 0x44},
      {"more fragments", 6, 0x20},
      {"a fragment offset", 7, 0x01},
      {"TCP header length below 20", 32, 4 << 4},
      {"TCP header beyond the packet", 32, 15 << 4},
  };
  EXPECT_TRUE(TcpLayoutOf(good.data(), good.size()).has_value());
  for (const Case& c : bad) {
    Bytes p = good;
    p[c.offset] = c.value;
    EXPECT_FALSE(TcpLayoutOf(p.data(), p.size()).has_value()) << c.what;
  }
  EXPECT_FALSE(TcpLayoutOf(good.data(), 39).has_value()) << "shorter than two headers";
}

TEST(LinkPacketsTest, TheLoopbackNatKeepsEveryChecksumValid) {
  // Towards the server: the server address becomes 127.0.0.1.
  Bytes tcp = tcpPacket(300, kAck);
  std::memcpy(&tcp[12], kClient, 4);
  std::memcpy(&tcp[16], kServer, 4);
  SetIpChecksum(tcp.data());
  put16(&tcp[36], fullChecksum(tcp, 16));  // a full checksum this time

  Bytes udp(20 + 8 + 33);
  udp[0] = 0x45;
  put16(&udp[2], static_cast<std::uint32_t>(udp.size()));
  udp[8] = 64;
  udp[9] = IPPROTO_UDP;
  std::memcpy(&udp[12], kClient, 4);
  std::memcpy(&udp[16], kServer, 4);
  put16(&udp[24], static_cast<std::uint32_t>(udp.size() - 20));
  for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<unsigned char>(i * 7);
  SetIpChecksum(udp.data());
  put16(&udp[26], fullChecksum(udp, 6));

  const LoopbackNat towardsServer(LoopbackNat::Mode::kDestination, kServer);
  for (auto [packet, field] : {std::pair{&tcp, std::size_t{16}}, std::pair{&udp, std::size_t{6}}}) {
    SCOPED_TRACE(static_cast<int>((*packet)[9]));
    towardsServer.Apply(packet->data(), packet->size(), false);
    EXPECT_EQ(0, std::memcmp(&(*packet)[16], kLoopback, 4));
    EXPECT_EQ(0, std::memcmp(&(*packet)[12], kClient, 4));
    EXPECT_TRUE(ipChecksumValid(packet->data()));
    EXPECT_EQ(get16(&(*packet)[20 + field]), fullChecksum(*packet, field));
  }

  // Back: the source 127.0.0.1 becomes the server address; a partial
  // checksum becomes the new pseudo-header sum.
  Bytes answer = tcpPacket(100, kAck);
  std::memcpy(&answer[12], kLoopback, 4);
  put16(&answer[36], PseudoHeaderSum(answer.data(), IPPROTO_TCP, answer.size() - 20));
  SetIpChecksum(answer.data());
  LoopbackNat(LoopbackNat::Mode::kSource, kServer).Apply(answer.data(), answer.size(), true);
  EXPECT_EQ(0, std::memcmp(&answer[12], kServer, 4));
  EXPECT_TRUE(ipChecksumValid(answer.data()));
  EXPECT_EQ(get16(&answer[36]), PseudoHeaderSum(answer.data(), IPPROTO_TCP, answer.size() - 20));

  // Untouched: other addresses, and a UDP packet without a checksum.
  Bytes other = tcpPacket(10, kAck);
  const Bytes before = other;
  towardsServer.Apply(other.data(), other.size(), false);  // to the client, not the server
  EXPECT_EQ(other, before);
  put16(&udp[26], 0);
  std::memcpy(&udp[16], kServer, 4);
  SetIpChecksum(udp.data());
  towardsServer.Apply(udp.data(), udp.size(), false);
  EXPECT_EQ(get16(&udp[26]), 0u) << "no checksum stays no checksum";
  EXPECT_TRUE(ipChecksumValid(udp.data()));
}

}  // namespace
}  // namespace vemora::testing
