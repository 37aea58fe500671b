/*
 * Turns IP literals into one 16-byte form and works out from it how far an address reaches and
 * whether an address and port lead back to a listener of this process. An IPv4 address carried
 * inside an IPv6 one is pulled out before the range tests, so both spellings are judged by the
 * same IPv4 rules. No name is resolved and no state is kept between calls; the own-address check
 * may briefly open a socket to ask the kernel.
 */
#include "measure/address_scope.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vemora::measure {

namespace {

// An IP address as 16 bytes, IPv4 mapped into IPv6 (::ffff:a.b.c.d).
using Bytes = std::array<std::uint8_t, 16>;

std::optional<Bytes> parse(std::string_view ip) {
  std::string text(ip);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  Bytes out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool startsWith(const Bytes& b, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (const std::uint8_t byte : prefix) {
    if (b.at(i++) != byte) return false;
  }
  return true;
}

bool allZero(const Bytes& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b.at(i) != 0) return false;
  }
  return true;
}

// The IPv4 address carried by a mapped, compatible or NAT64 IPv6 address.
std::optional<std::array<std::uint8_t, 4>> embeddedV4(const Bytes& b) {
  const bool mapped = allZero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff;
  // `::` and `::1` are left out here and stay IPv6 addresses, while ::7f00:1 yields 127.0.0.1.
  const bool compatible =
      allZero(b, 0, 12) && !allZero(b, 12, 16) && !(allZero(b, 12, 15) && b[15] == 1);  // not ::1
  const bool nat64 = startsWith(b, {0x00, 0x64, 0xff, 0x9b}) && allZero(b, 4, 12);
  if (!mapped && !compatible && !nat64) return std::nullopt;
  return std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

AddressScope scopeOfV4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 127 || a[0] == 0) return AddressScope::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressScope::LinkLocal;
  // The mask keeps the upper four bits: 172.20 gives 16 and matches, 172.32 gives 32 and does not.
  const bool rfc1918 =
      a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0U) == 16) || (a[0] == 192 && a[1] == 168);
  // The upper two bits must be 01, so 100.64 to 100.127 match and 100.128 does not.
  const bool sharedNat = a[0] == 100 && (a[1] & 0xc0U) == 64;
  // Multicast, reserved and broadcast: nothing a public endpoint should lead to.
  const bool notUnicast = a[0] >= 224;
  if (rfc1918 || sharedNat || notUnicast) return AddressScope::Private;
  return AddressScope::Public;
}

AddressScope scopeOfBytes(const Bytes& b) {
  if (const auto v4 = embeddedV4(b)) return scopeOfV4(*v4);
  if (allZero(b, 0, 15) && (b[15] == 0 || b[15] == 1)) return AddressScope::Loopback;
  if (b[0] == 0xfe && (b[1] & 0xc0U) == 0x80) return AddressScope::LinkLocal;
  const bool uniqueLocal = (b[0] & 0xfeU) == 0xfc;
  const bool siteLocal = b[0] == 0xfe && (b[1] & 0xc0U) == 0xc0;
  const bool multicast = b[0] == 0xff;
  if (uniqueLocal || siteLocal || multicast) return AddressScope::Private;
  return AddressScope::Public;
}

bool isUnspecified(const Bytes& b) {
  const auto v4 = embeddedV4(b);
  if (v4) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  return allZero(b, 0, 16);
}

// True when `b` is an address of this host: loopback, or one a socket can be
// bound to (which the kernel allows only for local addresses).
bool isLocal(const Bytes& b) {
  if (scopeOfBytes(b) == AddressScope::Loopback) return true;
  const auto v4 = embeddedV4(b);
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port stays 0 in both branches, so the kernel picks a free one and a port already in use
  // cannot make the bind fail. Nothing is sent.
  int rc = -1;
  if (v4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, v4->data(), 4);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    std::memcpy(&addr.sin6_addr, b.data(), 16);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
  return rc == 0;
}

}  // namespace

std::string_view ScopeName(AddressScope scope) {
  switch (scope) {
    case AddressScope::Loopback:
      return "loopback";
    case AddressScope::LinkLocal:
      return "link-local";
    case AddressScope::Private:
      return "private";
    case AddressScope::Public:
      return "public";
  }
  return "public";
}

std::optional<AddressScope> ScopeOf(std::string_view ip) {
  const auto bytes = parse(ip);
  if (!bytes) return std::nullopt;
  return scopeOfBytes(*bytes);
}

bool RedirectMayReach(AddressScope first, AddressScope next) {
  // Private to loopback is refused although both are internal; only an equal scope or Public
  // passes.
  return next == first || next == AddressScope::Public;
}

bool IsOwnAddress(const std::vector<ListenAddress>& own, std::string_view ip, int port) {
  const auto target = parse(ip);
  if (!target) return false;
  return std::any_of(own.begin(), own.end(), [&](const ListenAddress& listen) {
    // Comparing ports first spares the parsing and the socket for listeners that cannot match.
    if (listen.port != port) return false;
    const auto host = parse(listen.host);
    // A specific listen address matches only itself; a name fails to parse and falls through to
    // the local check.
    if (host && !isUnspecified(*host)) return *host == *target;
    // Every address of this host, or a name that could stand for any of them.
    return isLocal(*target);
  });
}

}  // namespace vemora::measure
