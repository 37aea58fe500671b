#pragma once

// Where an address leads, for the rule that a redirect never turns the client
// inwards: from a public endpoint to this host, its link or its private network,
// or to the exporter itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemora::measure {

// How far an address reaches, innermost first.
enum class AddressScope {
  Loopback,   // this host: 127.0.0.0/8, ::1, and the unspecified 0.0.0.0/8 and ::
  LinkLocal,  // 169.254.0.0/16, fe80::/10 (cloud metadata services live here)
  Private,    // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10, multicast, reserved
  Public,     // everything else
};

// "loopback", "link-local", "private" or "public".
std::string_view ScopeName(AddressScope scope);

// The scope of an IP literal ("127.0.0.1", "::1", "::ffff:10.1.2.3"; an IPv4
// address mapped into IPv6 or behind the NAT64 prefix counts as itself);
// nullopt when `ip` is no IP literal.
std::optional<AddressScope> ScopeOf(std::string_view ip);

// Whether a chain whose first request went to an address of scope `first` may
// go on to one of scope `next`: within the same scope, or out to a public one.
// A public endpoint cannot lead to this host, its link or a private network;
// an endpoint on loopback or a private address (configured so by the operator)
// keeps working with redirects inside its own scope.
bool RedirectMayReach(AddressScope first, AddressScope next);

// An address the exporter itself listens on. `host` is an IP literal, a name,
// or empty, "0.0.0.0" or "::" for every address of this host.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// True when a connection to `ip` port `port` would reach one of `own`. A named
// or unspecified `host` matches every address of this host on its port.
bool IsOwnAddress(const std::vector<ListenAddress>& own, std::string_view ip, int port);

}  // namespace vemora::measure
