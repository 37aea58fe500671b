#pragma once

// Packet surgery for the link forwarder (tests/tools/linkemu.cpp): IPv4
// checksums, cutting a TCP segmentation-offload packet into the wire's
// segments and joining consecutive ones again, and the address rewriting that
// lets the server namespace's loopback answer for the server address.
//
// The TUN devices hand the forwarder TCP packets of up to 64 kB (the sender's
// offload) so that it reads few of them; the link applies rate, buffer, loss
// and delay to each MTU-sized segment, as the wire would; segments that are due
// together go out joined again, as a receiving NIC's GRO would hand them on.
// Packets are IPv4; offsets follow the headers in the packet itself.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemora::testing {

// The virtio-net header a TUN device with IFF_VNET_HDR puts before each packet
// (struct virtio_net_hdr, in host byte order on this little-endian machine).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcp4 = 1;  // VIRTIO_NET_HDR_GSO_TCPV4

// Where the headers of a TCP/IPv4 packet end.
struct TcpLayout {
  std::size_t ipHeader = 0;  // IPv4 header length
  std::size_t headers = 0;   // IPv4 and TCP headers, options included
};
// Empty unless `packet` is a well-formed, unfragmented TCP/IPv4 packet.
std::optional<TcpLayout> TcpLayoutOf(const unsigned char* packet, std::size_t len);

// What a partial checksum field holds: the folded, not complemented, sum of
// the IPv4 pseudo-header for `l4Length` bytes of protocol `protocol`.
std::uint16_t PseudoHeaderSum(const unsigned char* ip, std::uint8_t protocol, std::size_t l4Length);
// The complemented one's-complement checksum of `len` bytes (RFC 1071).
std::uint16_t InternetChecksum(const unsigned char* data, std::size_t len,
                               std::uint32_t initial = 0);
// Recomputes the IPv4 header checksum in place.
void SetIpChecksum(unsigned char* ip);

// The number of segments of `mss` payload bytes the packet is cut into.
std::size_t SegmentCount(std::size_t len, const TcpLayout& layout, std::size_t mss);

// Writes segment `index` of the offload packet `packet` to `out`: its headers
// with its own total length, IP id, sequence number and flags (CWR on the
// first only, FIN and PSH on the last only), its slice of the payload, and a
// partial checksum (the TCP checksum stays the receiver's offload). Returns its
// length.
std::size_t WriteSegment(const unsigned char* packet, std::size_t len, const TcpLayout& layout,
                         std::size_t mss, std::size_t index, unsigned char* out);

// The headers of the packet that joins consecutive segments again: those of
// `first` (a segment as WriteSegment made it), for `payload` bytes in all, with
// FIN and PSH as `last` has them. Writes layout.headers bytes to `out`.
void WriteJoinedHeaders(const unsigned char* first, const unsigned char* last,
                        const TcpLayout& layout, std::size_t payload, unsigned char* out);

// Lets the server namespace's loopback answer for the server address: in the
// direction towards the server the destination `server` becomes 127.0.0.1, in
// the other the source 127.0.0.1 becomes `server`. Checksums are adjusted in
// place (RFC 1624): full ones, and partial ones (`partial`: the transport
// checksum is left to the receiver, the field holds the pseudo-header sum).
class LoopbackNat {
 public:
  enum class Mode { kNone, kDestination, kSource };

  LoopbackNat(Mode mode, const unsigned char (&server)[4]);
  void Apply(unsigned char* packet, std::size_t len, bool partial) const;

 private:
  Mode mode_;
  unsigned char server_[4]{};
};

}  // namespace vemora::testing
