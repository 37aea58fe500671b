#include "measure/diagnostics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "measure/client.hpp"
#include "measure/ip_family.hpp"

namespace vemora::measure {
namespace {

TEST(IpFamilyTest, NamesAndAddresses) {
  for (const IpFamily f : {IpFamily::Any, IpFamily::V4, IpFamily::V6, IpFamily::Both}) {
    EXPECT_EQ(ParseIpFamily(IpFamilyName(f)), f);
  }
  for (const char* bad : {"", "IPv4", "v4", "4", "ipv46", " any"}) {
    EXPECT_FALSE(ParseIpFamily(bad)) << bad;
  }
  const std::vector<std::pair<std::string, int>> addresses = {
      {"198.18.0.2", 4},        {"fd00::2", 6},      {"::1", 6},
      {"::ffff:198.18.0.2", 4}, {"fe80::1%eth0", 6}, {"", 0},
      {"example.com", 0},       {"1.2.3", 0},        {"[::1]", 0},
  };
  for (const auto& [ip, family] : addresses) EXPECT_EQ(FamilyOfAddress(ip), family) << ip;
}

// With `both` the gauges show IPv6 where it gave a value, else IPv4 (which may
// itself be 0), probe by probe.
TEST(IpFamilyTest, ShownResultsPreferIpv6WhereItSucceeded) {
  struct Case {
    std::string name;
    ResultMap v4;
    ResultMap v6;
    ResultMap shown;
    std::array<int, 3> families;
  };
  const std::vector<Case> cases = {
      {"both succeed",
       {{"download", 90}, {"ping", 20}, {"upload", 10}},
       {{"download", 80}, {"ping", 50}, {"upload", 9}},
       {{"download", 80}, {"ping", 50}, {"upload", 9}},
       {6, 6, 6}},
      {"no IPv6 route",
       {{"download", 90}, {"ping", 20}, {"upload", 10}},
       ZeroResults(),
       {{"download", 90}, {"ping", 20}, {"upload", 10}},
       {4, 4, 4}},
      {"IPv6 download fails only",
       {{"download", 90}, {"ping", 20}, {"upload", 10}},
       {{"download", 0}, {"ping", 50}, {"upload", 9}},
       {{"download", 90}, {"ping", 50}, {"upload", 9}},
       {6, 4, 6}},
      {"nothing works", ZeroResults(), ZeroResults(), ZeroResults(), {4, 4, 4}},
      {"only IPv6 works",
       ZeroResults(),
       {{"download", 80}, {"ping", 50}, {"upload", 9}},
       {{"download", 80}, {"ping", 50}, {"upload", 9}},
       {6, 6, 6}},
  };
  for (const Case& c : cases) {
    std::array<int, 3> families{};
    EXPECT_EQ(ShownResults(c.v4, c.v6, families), c.shown) << c.name;
    EXPECT_EQ(families, c.families) << c.name;
  }
}

// A family's latency: the median of the samples on a kept connection, so that
// the set-up of a new one (the first sample of a process, or a reconnect)
// does not count.
TEST(FamilyLatencyTest, MedianOfTheSamplesOnAKeptConnection) {
  using std::chrono::milliseconds;
  const auto sample = [](int ms, bool connected) {
    return IdleSample{.roundTrip = milliseconds(ms), .newConnection = connected};
  };
  EXPECT_FALSE(MedianRoundTrip({}));
  EXPECT_DOUBLE_EQ(*MedianRoundTrip({sample(160, true), sample(50, false), sample(52, false),
                                     sample(51, false), sample(49, false)}),
                   0.0505);
  EXPECT_DOUBLE_EQ(*MedianRoundTrip({sample(50, false), sample(150, true), sample(53, false)}),
                   0.0515);
  // Every sample connected: they are all there is.
  EXPECT_DOUBLE_EQ(*MedianRoundTrip({sample(160, true), sample(140, true), sample(150, true)}),
                   0.150);
}

TEST(RetransmitRatioTest, OverBytesSent) {
  EXPECT_FALSE(RetransmitRatio(0, 0));
  EXPECT_DOUBLE_EQ(*RetransmitRatio(1'000'000, 0), 0.0);
  EXPECT_DOUBLE_EQ(*RetransmitRatio(1'100'000, 11'000), 0.01);
}

}  // namespace
}  // namespace vemora::measure
