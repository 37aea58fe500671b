/*
 * Maps the family setting to and from its configuration word, and classifies address text by
 * parsing alone, with no name lookup.
 */
#include "measure/ip_family.hpp"

#include <arpa/inet.h>

#include <string>

namespace vemora::measure {

// The match is exact and case-sensitive, so "IPv4" or an empty text is unset.
std::optional<IpFamily> ParseIpFamily(std::string_view text) {
  if (text == "any") return IpFamily::Any;
  if (text == "ipv4") return IpFamily::V4;
  if (text == "ipv6") return IpFamily::V6;
  if (text == "both") return IpFamily::Both;
  return std::nullopt;
}

std::string_view IpFamilyName(IpFamily family) {
  switch (family) {
    case IpFamily::Any:
      return "any";
    case IpFamily::V4:
      return "ipv4";
    case IpFamily::V6:
      return "ipv6";
    case IpFamily::Both:
      return "both";
  }
  return "any";
}

int FamilyOfAddress(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string text(ip);
  in_addr in4{};
  if (::inet_pton(AF_INET, text.c_str(), &in4) == 1) return 4;
  // A zone ("fe80::1%eth0") does not change the family.
  const std::string address = text.substr(0, text.find('%'));
  in6_addr in6{};
  // IPv4 was tried with the zone still attached, so a dotted address with one ends here as 0.
  if (::inet_pton(AF_INET6, address.c_str(), &in6) != 1) return 0;
  return IN6_IS_ADDR_V4MAPPED(&in6) ? 4 : 6;
}

}  // namespace vemora::measure
