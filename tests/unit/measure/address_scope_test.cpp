/*
 * Checks how address text is sorted into the four scopes, which scope changes a redirect may make,
 * and whether an address and port belong to one of the given listeners. The tests share no state
 * and pass literal text or enum values straight to the functions. Text that is not a bare IP
 * address must give no scope and must match no listener.
 */
#include "measure/address_scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vemora::measure {
namespace {

using S = AddressScope;

TEST(MeasureAddressScope, EachAddressHasItsScope) {
  struct Case {
    std::string ip;
    std::optional<S> scope;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", S::Loopback},
      {"127.255.1.2", S::Loopback},
      {"0.0.0.0", S::Loopback},  // reaches this host when connected to
      {"::1", S::Loopback},
      {"::", S::Loopback},
      {"[::1]", S::Loopback},
      {"::ffff:127.0.0.1", S::Loopback},
      {"169.254.169.254", S::LinkLocal},
      {"fe80::1", S::LinkLocal},
      {"febf::1", S::LinkLocal},
      {"10.0.0.1", S::Private},
      {"172.16.0.1", S::Private},
      {"172.31.255.254", S::Private},
      {"192.168.1.1", S::Private},
      {"100.64.0.1", S::Private},
      {"100.127.255.255", S::Private},
      {"224.0.0.1", S::Private},
      {"255.255.255.255", S::Private},
      {"fd12:3456::1", S::Private},
      {"fc00::1", S::Private},
      {"fec0::1", S::Private},
      {"ff02::1", S::Private},
      {"::ffff:10.1.2.3", S::Private},
      {"64:ff9b::a9fe:a9fe", S::LinkLocal},  // NAT64 of 169.254.169.254
      {"172.15.255.255", S::Public},
      {"172.32.0.0", S::Public},
      {"100.63.255.255", S::Public},
      {"100.128.0.0", S::Public},
      {"11.0.0.1", S::Public},
      {"203.0.113.7", S::Public},
      {"93.184.216.34", S::Public},
      {"2606:4700::6810:84e5", S::Public},
      {"::ffff:8.8.8.8", S::Public},
      {"example.org", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ScopeOf(c.ip), c.scope) << c.ip;
}

TEST(MeasureAddressScope, RedirectsStayInTheirScopeOrGoPublic) {
  const std::vector<S> all = {S::Loopback, S::LinkLocal, S::Private, S::Public};
  for (const S first : all) {
    for (const S next : all) {
      // Of the 16 pairs, 7 are allowed: four that keep the scope and three that go to Public.
      // Public to Loopback, for one, is refused.
      const bool expected = first == next || next == S::Public;
      EXPECT_EQ(RedirectMayReach(first, next), expected)
          << ScopeName(first) << " -> " << ScopeName(next);
    }
  }
}

TEST(MeasureAddressScope, OwnAddressMatchesTheListenerOnly) {
  const std::vector<ListenAddress> exact = {{"127.0.0.1", 9119}};
  EXPECT_TRUE(IsOwnAddress(exact, "127.0.0.1", 9119));
  // The IPv4-mapped form must match a listener written as plain IPv4.
  EXPECT_TRUE(IsOwnAddress(exact, "::ffff:127.0.0.1", 9119));
  EXPECT_FALSE(IsOwnAddress(exact, "127.0.0.1", 443));
  EXPECT_FALSE(IsOwnAddress(exact, "127.0.0.2", 9119)) << "another loopback address";
  EXPECT_FALSE(IsOwnAddress(exact, "203.0.113.7", 9119));
  EXPECT_FALSE(IsOwnAddress({}, "127.0.0.1", 9119));

  // Every address of this host: loopback always is one; a documentation
  // address is not configured on any test machine.
  for (const std::string host : {"", "0.0.0.0", "::", "localhost"}) {
    SCOPED_TRACE(host);
    const std::vector<ListenAddress> any = {{host, 9119}};
    EXPECT_TRUE(IsOwnAddress(any, "127.0.0.1", 9119));
    EXPECT_TRUE(IsOwnAddress(any, "127.0.0.53", 9119));
    EXPECT_TRUE(IsOwnAddress(any, "::1", 9119));
    EXPECT_TRUE(IsOwnAddress(any, "0.0.0.0", 9119));
    EXPECT_FALSE(IsOwnAddress(any, "203.0.113.7", 9119));
    EXPECT_FALSE(IsOwnAddress(any, "127.0.0.1", 9120));
  }
  EXPECT_FALSE(IsOwnAddress(exact, "not an ip", 9119));
}

}  // namespace
}  // namespace vemora::measure
