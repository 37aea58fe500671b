/*
 * Rewrites IPv4 packets in buffers the caller provides: it cuts large TCP packets into segments,
 * builds headers for rejoined ones, and swaps the loopback and server addresses. TcpLayoutOf has
 * to succeed first, since the segment functions use its offsets without checking them again. Those
 * functions leave the TCP checksum partial, so LoopbackNat::Apply must be told which kind a packet
 * carries.
 */
#include "link_packets.hpp"  // same-folder include: the forwarder compiles this file too

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vemora::testing {

namespace {

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kCwr = 0x80;
constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};

// Reads 16 bits in network order, whatever the alignment: bytes 0x12 0x34 give 0x1234. The wider
// return type leaves room for carries when words are summed.
std::uint32_t word(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t read32(const unsigned char* p) {
  return word(p) << 16 | word(p + 2);
}
void put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8 & 0xff);
  p[1] = static_cast<unsigned char>(v & 0xff);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}
// Adding the carry back can produce another one, hence the loop: 0x2fffe becomes 0x10000, then 1.
std::uint32_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// A checksum field after its address words changed from `from` to `to`:
// HC' = ~(~HC + ~m + m') for a complemented field (RFC 1624, eqn. 3), and
// S' = S + ~m + m' for a partial one, which holds a plain sum.
void adjust(unsigned char* check, const unsigned char* from, const unsigned char* to,
            bool partial) {
  const std::uint32_t field = partial ? word(check) : (~word(check) & 0xffff);
  std::uint32_t sum =
      field + (~word(from) & 0xffff) + (~word(from + 2) & 0xffff) + word(to) + word(to + 2);
  sum = fold(sum);
  put16(check, partial ? sum : (~sum & 0xffff));
}

}  // namespace

std::optional<TcpLayout> TcpLayoutOf(const unsigned char* p, std::size_t len) {
  // 40 bytes are the two minimal headers, so the fixed offsets read below lie inside the packet.
  if (len < 40 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  // The mask leaves out the don't-fragment bit (0x40), so ordinary packets carrying it still
  // qualify.
  const bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // more fragments, or an offset
  if (ihl < 20 || fragment || len < ihl + 20) return std::nullopt;
  const std::size_t doff = static_cast<std::size_t>(p[ihl + 12] >> 4) * 4;
  if (doff < 20 || len < ihl + doff) return std::nullopt;
  return TcpLayout{ihl, ihl + doff};
}

std::uint16_t PseudoHeaderSum(const unsigned char* ip, std::uint8_t protocol,
                              std::size_t l4Length) {
  const std::uint32_t sum = word(ip + 12) + word(ip + 14) + word(ip + 16) + word(ip + 18) +
                            protocol + static_cast<std::uint32_t>(l4Length);
  return static_cast<std::uint16_t>(fold(fold(sum)));
}

std::uint16_t InternetChecksum(const unsigned char* data, std::size_t len, std::uint32_t initial) {
  std::uint64_t sum = initial;
  std::size_t i = 0;
  for (; i + 1 < len; i += 2) sum += word(data + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < len) sum += static_cast<std::uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

void SetIpChecksum(unsigned char* ip) {
  // The sum covers the checksum field itself, so the old value has to be cleared first.
  ip[10] = ip[11] = 0;
  put16(ip + 10, InternetChecksum(ip, static_cast<std::size_t>(ip[0] & 0x0f) * 4));
}

std::size_t SegmentCount(std::size_t len, const TcpLayout& layout, std::size_t mss) {
  const std::size_t payload = len - layout.headers;
  // Rounds up: 3000 bytes at an mss of 1448 make 3 segments. A packet without payload still counts
  // as one, so bare ACKs are passed on. The mss must not be 0.
  return payload == 0 ? 1 : (payload + mss - 1) / mss;
}

std::size_t WriteSegment(const unsigned char* packet, std::size_t len, const TcpLayout& layout,
                         std::size_t mss, std::size_t index, unsigned char* out) {
  const std::size_t count = SegmentCount(len, layout, mss);
  const std::size_t offset = index * mss;
  // The last segment takes the rest: with 3000 bytes and an mss of 1448, index 2 starts at 2896
  // and holds 104. An index at or beyond the count would make the subtraction wrap.
  const std::size_t payload = std::min(mss, len - layout.headers - offset);
  std::memcpy(out, packet, layout.headers);
  std::memcpy(out + layout.headers, packet + layout.headers + offset, payload);
  const std::size_t total = layout.headers + payload;
  const std::size_t ip = layout.ipHeader;
  put16(out + 2, static_cast<std::uint32_t>(total));
  // The id and the sequence number wrap at 16 and 32 bits, as the protocol fields do.
  put16(out + 4, word(packet + 4) + static_cast<std::uint32_t>(index));
  put32(out + ip + 4, read32(packet + ip + 4) + static_cast<std::uint32_t>(offset));
  std::uint8_t flags = packet[ip + 13];
  if (index > 0) flags &= static_cast<std::uint8_t>(~kCwr);
  // A FIN on an earlier segment would end the stream before the remaining payload.
  if (index + 1 < count) flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
  out[ip + 13] = flags;
  put16(out + ip + 16, PseudoHeaderSum(out, IPPROTO_TCP, total - ip));
  // Comes after the length and id are written, because the header checksum covers both.
  SetIpChecksum(out);
  return total;
}

void WriteJoinedHeaders(const unsigned char* first, const unsigned char* last,
                        const TcpLayout& layout, std::size_t payload, unsigned char* out) {
  const std::size_t ip = layout.ipHeader;
  const std::size_t total = layout.headers + payload;
  std::memcpy(out, first, layout.headers);
  // The field has 16 bits, so headers and payload together must not exceed 65535 bytes.
  put16(out + 2, static_cast<std::uint32_t>(total));
  out[ip + 13] = static_cast<unsigned char>(first[ip + 13] | (last[ip + 13] & (kFin | kPsh)));
  put16(out + ip + 16, PseudoHeaderSum(out, IPPROTO_TCP, total - ip));
  SetIpChecksum(out);
}

LoopbackNat::LoopbackNat(Mode mode, const unsigned char (&server)[4]) : mode_(mode) {
  // Copied, so the caller's array need not outlive this object.
  std::memcpy(server_, server, 4);
}

void LoopbackNat::Apply(unsigned char* p, std::size_t len, bool partial) const {
  if (mode_ == Mode::kNone || len < 20 || (p[0] >> 4) != 4) return;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl) return;
  unsigned char* addr = p + (mode_ == Mode::kDestination ? 16 : 12);
  const unsigned char* from = mode_ == Mode::kDestination ? server_ : kLoopback;
  const unsigned char* to = mode_ == Mode::kDestination ? kLoopback : server_;
  // Packets with any other address pass through unchanged, checksums included.
  if (std::memcmp(addr, from, 4) != 0) return;
  // The IPv4 header checksum is a full one even when the transport checksum is partial.
  adjust(p + 10, from, to, false);
  // Later fragments carry payload where the transport header would be, so adjusting them would
  // corrupt data. The mask ignores the more-fragments bit, so a first fragment is still adjusted.
  const bool firstFragment = (p[6] & 0x1f) == 0 && p[7] == 0;
  // TCP and UDP checksums include the addresses through the pseudo-header, so they must follow the
  // change. The TCP field occupies bytes 16 and 17, hence the 18.
  if (firstFragment && p[9] == IPPROTO_TCP && len >= ihl + 18) {
    adjust(p + ihl + 16, from, to, partial);
  }
  // A full UDP checksum of 0 means "none"; a computed 0 is sent as 0xffff.
  if (firstFragment && p[9] == IPPROTO_UDP && len >= ihl + 8 &&
      (partial || (p[ihl + 6] | p[ihl + 7]) != 0)) {
    adjust(p + ihl + 6, from, to, partial);
    if (!partial && (p[ihl + 6] | p[ihl + 7]) == 0) p[ihl + 6] = p[ihl + 7] = 0xff;
  }
  std::memcpy(addr, to, 4);
}

}  // namespace vemora::testing
