#pragma once

// The address family the probes use (`measurement.ip_family`), and which family
// an address belongs to.

#include <optional>
#include <string_view>

namespace vemora::measure {

enum class IpFamily {
  Any,   // as the resolver and libcurl choose (both families, IPv6 first when routed)
  V4,    // IPv4 only
  V6,    // IPv6 only
  Both,  // every probe once over each family
};

// "any", "ipv4", "ipv6", "both" as the configuration writes them; unset for
// anything else.
std::optional<IpFamily> ParseIpFamily(std::string_view text);
std::string_view IpFamilyName(IpFamily family);

// 4 or 6 for an address's text, 0 when it is neither. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is 4: that connection travels over IPv4.
int FamilyOfAddress(std::string_view ip);

}  // namespace vemora::measure
