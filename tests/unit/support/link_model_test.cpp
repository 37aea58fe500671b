/*
 * Checks the link model, which decides for each packet whether it is forwarded, lost or dropped at
 * a full buffer, and when a forwarded one is due. Admit is given the arrival time in nanoseconds
 * and the size in bytes instead of reading a clock, so the expected times can be exact. What a
 * model has admitted before affects later packets, so each scenario starts with a new model and
 * feeds it times that never go back. The settings come from a LinkDirection, which the first test
 * also parses from text and formats back.
 */
#include "support/link_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace vemora::testing {
namespace {

using namespace std::chrono_literals;
using Fate = LinkVerdict::Fate;

// Nanoseconds in a millisecond; arrival times and dueNs are both in nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

TEST(LinkModelTest, ParsesAndFormatsDirections) {
  struct Case {
    const char* text;
    LinkDirection want;
  };
  // Rate units are decimal, so 20mbit is 20,000,000 bits per second. Keys may come in any order,
  // and those left out keep their defaults.
  const Case good[] = {
      {"", LinkDirection{}},
      {"delay=10ms", LinkDirection{.delay = 10ms}},
      {"rate=20mbit,buffer=256",
       LinkDirection{.rateBitsPerSecond = 20'000'000, .bufferPackets = 256}},
      {"rate=1.5gbit", LinkDirection{.rateBitsPerSecond = 1'500'000'000}},
      {"rate=800kbit", LinkDirection{.rateBitsPerSecond = 800'000}},
      {"rate=64bit", LinkDirection{.rateBitsPerSecond = 64}},
      {"loss=1%", LinkDirection{.loss = 0.01}},
      {"loss=0.25", LinkDirection{.loss = 0.25}},
      {"jitter=2ms,jitter_period=50ms,delay=1.5ms",
       LinkDirection{.delay = 1500us, .jitter = 2ms, .jitterPeriod = 50ms}},
  };
  for (const Case& c : good) {
    std::string error;
    auto d = ParseLinkDirection(c.text, error);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*d, c.want) << c.text;
    // The round trip compares the parsed values and not the texts, because one setting can be
    // written in several ways, such as loss=1% and loss=0.01.
    auto again = ParseLinkDirection(FormatLinkDirection(*d), error);
    ASSERT_TRUE(again.has_value()) << FormatLinkDirection(*d) << ": " << error;
    EXPECT_EQ(*again, *d) << FormatLinkDirection(*d);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"delay", "expected key=value, got \"delay\""},
      {"delay=-1ms", "negative duration \"-1ms\""},
      {"delay=10", "missing unit in duration \"10\""},
      {"rate=20", "invalid rate \"20\" (e.g. 20mbit)"},
      {"rate=fastmbit", "invalid rate \"fastmbit\" (e.g. 20mbit)"},
      {"rate=-1mbit", "invalid rate \"-1mbit\" (e.g. 20mbit)"},
      {"buffer=deep", "invalid buffer \"deep\" (a number of packets)"},
      {"loss=101%", "invalid loss \"101%\" (a fraction from 0 to 1, or a percentage)"},
      {"loss=2", "invalid loss \"2\" (a fraction from 0 to 1, or a percentage)"},
      {"jitter=1ms,jitter_period=0s", "jitter needs a jitter_period above 0"},
      {"latency=1ms", "unknown key \"latency\""},
  };
  for (const Bad& c : bad) {
    std::string error;
    EXPECT_FALSE(ParseLinkDirection(c.text, error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(LinkModelTest, APlainWireOnlyDelays) {
  LinkModel model(LinkDirection{.delay = 7ms}, 1);
  // Two packets arrive at time 1 and both are due 7 ms later: without a rate, neither waits for
  // the other.
  const std::int64_t times[] = {0, 1, 1, 5 * kMs, 100 * kMs};
  for (const std::int64_t t : times) {
    const LinkVerdict v = model.Admit(t, 1500);
    EXPECT_EQ(v.fate, Fate::kForward);
    EXPECT_EQ(v.dueNs, t + 7 * kMs);
  }
}

TEST(LinkModelTest, TheBottleneckSerialisesAtTheRateWithoutDrift) {
  // 1500 bytes at 20 Mbit/s take 600 us; a burst leaves one packet per 600 us.
  LinkModel model(LinkDirection{.delay = 10ms, .rateBitsPerSecond = 20'000'000}, 1);
  for (std::int64_t k = 1; k <= 1000; ++k) {
    EXPECT_EQ(model.Admit(0, 1500).dueNs, 10 * kMs + k * 600'000) << k;
  }
  // A rate that does not divide a second: the fractions add up instead of
  // being rounded away packet by packet (1 byte at 3 bit/s: 8/3 s each).
  LinkModel odd(LinkDirection{.rateBitsPerSecond = 3}, 1);
  // The exact times are 8/3, 16/3 and 24/3 seconds, cut to whole nanoseconds. Adding up the
  // rounded first value would give 7,999,999,998 for the third packet instead of 8 seconds.
  EXPECT_EQ(odd.Admit(0, 1).dueNs, 2'666'666'666);
  EXPECT_EQ(odd.Admit(0, 1).dueNs, 5'333'333'333);
  EXPECT_EQ(odd.Admit(0, 1).dueNs, 8'000'000'000);
  // Once the wire is idle, a packet waits only for its own serialisation.
  LinkModel idle(LinkDirection{.rateBitsPerSecond = 20'000'000}, 1);
  // This packet leaves at 0.6 ms, long before the next arrives at 50 ms.
  idle.Admit(0, 1500);
  EXPECT_EQ(idle.Admit(50 * kMs, 1500).dueNs, 50 * kMs + 600'000);
}

TEST(LinkModelTest, AFullBufferDropsUntilAPacketHasLeft) {
  LinkModel model(LinkDirection{.rateBitsPerSecond = 20'000'000, .bufferPackets = 3}, 1);
  EXPECT_EQ(model.Admit(0, 1500).fate, Fate::kForward);  // leaves at 0.6 ms
  EXPECT_EQ(model.Admit(0, 1500).fate, Fate::kForward);  // 1.2 ms
  EXPECT_EQ(model.Admit(0, 1500).fate, Fate::kForward);  // 1.8 ms
  // The packet being sent counts towards the buffer as well as those waiting behind it.
  EXPECT_EQ(model.Queued(0), 3u);
  EXPECT_EQ(model.Admit(100'000, 1500).fate, Fate::kBufferFull);
  // One nanosecond before the first departure the buffer is still full. A packet leaving at
  // exactly the time of an arrival no longer counts, so the arrival at 600,000 gets in and is due
  // at 1.8 + 0.6 = 2.4 ms.
  EXPECT_EQ(model.Admit(599'999, 1500).fate, Fate::kBufferFull);
  // The first has left: room for one, which queues behind the other two.
  const LinkVerdict v = model.Admit(600'000, 1500);
  EXPECT_EQ(v.fate, Fate::kForward);
  EXPECT_EQ(v.dueNs, 2'400'000);
  EXPECT_EQ(model.Queued(600'000), 3u);
  EXPECT_EQ(model.Queued(2'400'000), 0u);
}

TEST(LinkModelTest, LossFollowsTheSeedAndTheSetProbability) {
  // Returns the indices of the lost packets and not just their number, so that comparing two runs
  // shows whether the same packets were lost.
  auto lostOf = [](std::uint64_t seed, double loss) {
    LinkModel model(LinkDirection{.loss = loss}, seed);
    std::set<int> lost;
    for (int i = 0; i < 100'000; ++i) {
      if (model.Admit(i, 100).fate == Fate::kLost) lost.insert(i);
    }
    return lost;
  };
  const std::set<int> a = lostOf(1, 0.01);
  EXPECT_EQ(lostOf(1, 0.01), a) << "the same seed loses the same packets";
  EXPECT_NE(lostOf(2, 0.01), a);
  // 100,000 draws: the standard deviation is 0.03 points.
  EXPECT_NEAR(static_cast<double>(a.size()) / 100'000, 0.01, 0.001);
  // The ends of the range must be exact: a probability of 0 loses nothing and 1 loses everything,
  // whatever is drawn.
  EXPECT_TRUE(lostOf(1, 0).empty());
  EXPECT_EQ(lostOf(1, 1).size(), 100'000u);
}

TEST(LinkModelTest, DelayVariationHasTheSetSpreadNeverGoesBackAndNeverGoesNegative) {
  const LinkDirection d{.delay = 20ms, .jitter = 4ms, .jitterPeriod = 20ms};
  LinkModel model(d, 5);
  double sum = 0, squares = 0;
  std::int64_t last = 0;
  constexpr int kPackets = 200'000;  // one per 0.5 ms: 100 s, 5,000 periods
  for (int i = 0; i < kPackets; ++i) {
    const std::int64_t t = i * kMs / 2;
    const std::int64_t due = model.Admit(t, 100).dueNs;
    ASSERT_GE(due, last) << "packet " << i << " would overtake the one before";
    last = due;
    // The variation alone, in milliseconds: the time spent on the link less the fixed 20 ms. Its
    // mean should be near 0 and its standard deviation, the root of the mean square less the
    // squared mean, near the jitter of 4 ms.
    const double extra = static_cast<double>(due - t - 20 * kMs) / kMs;
    sum += extra;
    squares += extra * extra;
  }
  const double mean = sum / kPackets;
  EXPECT_NEAR(mean, 0, 0.2);
  EXPECT_NEAR(std::sqrt(squares / kPackets - mean * mean), 4, 0.2);

  // Variation larger than the delay: the total delay stays at zero or above.
  LinkModel wide(LinkDirection{.delay = 1ms, .jitter = 5ms, .jitterPeriod = 10ms}, 5);
  for (int i = 0; i < 100'000; ++i) {
    // One packet per 0.1 ms, so 100 in each jitter period. A swing of more than 1 ms downwards
    // would make the delay negative if it were not held at zero.
    const std::int64_t t = i * kMs / 10;
    ASSERT_GE(wide.Admit(t, 100).dueNs, t) << "packet " << i << " would arrive before it left";
  }
}

}  // namespace
}  // namespace vemora::testing
