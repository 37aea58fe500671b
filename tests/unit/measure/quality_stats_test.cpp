// The arithmetic of the quality series on made-up series.

#include "measure/quality_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "measure/quality.hpp"

namespace vemora::measure {
namespace {

using std::chrono::milliseconds;

constexpr double kTick = 0.05;

// Progress sampled every 50 ms where each 100 ms window moves at the given rate
// (bytes per second), then a short last piece that holds the final byte, then
// `idleTicks` samples without progress (the wait for the answer). Each tick of
// a window listed in `lossy` brings a sign of loss.
std::vector<Progress> fromWindows(const std::vector<double>& rates, int idleTicks = 0,
                                  const std::vector<std::size_t>& lossy = {}) {
  std::vector<Progress> p = {{0, 0}};
  double bytes = 0;
  double at = 0;
  double signs = 0;
  for (std::size_t w = 0; w < rates.size(); ++w) {
    for (int half = 0; half < 2; ++half) {
      at += kTick;
      bytes += rates[w] * kTick;
      if (std::find(lossy.begin(), lossy.end(), w) != lossy.end()) ++signs;
      p.push_back({at, bytes, signs});
    }
  }
  at += 0.02;
  bytes += (rates.empty() ? 1000 : rates.back()) * 0.02;
  p.push_back({at, bytes, signs});
  for (int i = 0; i < idleTicks; ++i) {
    at += kTick;
    p.push_back({at, bytes, signs});
  }
  return p;
}

TEST(QualityStats, MedianAndJitter) {
  struct Case {
    std::vector<double> values;
    std::optional<double> median;
    std::optional<double> jitter;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{0.03}, 0.03, std::nullopt},
      {{3, 1, 2}, 2, 1.5},     // |1-3| and |2-1|, in the order taken
      {{4, 1, 3, 2}, 2.5, 2},  // even count: the middle two's mean
      {{10, 10, 10}, 10, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(Median(c.values), c.median);
    const auto jitter = Jitter(c.values);
    ASSERT_EQ(jitter.has_value(), c.jitter.has_value());
    if (jitter) {
      EXPECT_DOUBLE_EQ(*jitter, *c.jitter);
    }
  }
}

TEST(QualityStats, PooledJitterNeverBridgesTwoSeries) {
  // 2 and 4, not the 7 between 3 and 10.
  EXPECT_EQ(PooledJitter({{1, 3}, {10, 14}}), 3.0);
  EXPECT_EQ(PooledJitter({{1}, {}, {2}}), std::nullopt);
  EXPECT_EQ(PooledJitter({{5}, {1, 2, 4}}), 1.5);
}

TEST(QualityStats, SecondHalfEndsWithTheLastByte) {
  std::vector<TimedValue> samples;
  for (int i = 0; i <= 12; ++i) samples.push_back({i * 0.1, static_cast<double>(i)});
  // From 0.5 s to 1.0 s: the samples after the end wait for the answer.
  EXPECT_EQ(SecondHalf(samples, 1.0), (std::vector<double>{5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(SecondHalf(samples, 0).size() == 1);  // only the sample at 0
  EXPECT_TRUE(SecondHalf({}, 1.0).empty());
}

TEST(QualityStats, SocketReadingsCountFromWhenTheirRoundTripBegan) {
  // At 0.6 s a round trip of 150 ms began at 0.45 s, before half-way; the one
  // read at 1.05 s, after the last byte, is the idle link's.
  const std::vector<TimedValue> readings = {{0.55, 0.02}, {0.6, 0.15}, {0.7, 0.16},
                                            {0.9, 0.17},  {1.0, 0.12}, {1.05, 0.03}};
  EXPECT_EQ(BeganInSecondHalf(readings, 1.0), (std::vector<double>{0.02, 0.16, 0.17, 0.12}));
  EXPECT_TRUE(BeganInSecondHalf(readings, 0.2).empty());
}

TEST(QualityStats, TheLoadedRoundTripIsTheMedianOverTheTimeTheyBegan) {
  // A queue that falls from 100 ms to 20 ms: the readings taken 50 ms apart
  // began 0.35 s apart on the way down and crowd at the bottom. Over [0.5,
  // 0.9] the line is at 20 ms for 0.05 s and falls from 100 ms over 0.35 s, so
  // half the time lies below 20 + 80 * 0.15 / 0.35 ms; the plain median of
  // the readings says 20.
  const std::vector<TimedValue> falling = {{0.6, 0.1}, {0.87, 0.02}, {0.92, 0.02}};
  EXPECT_EQ(Median(BeganInSecondHalf(falling, 1.0)), 0.02);
  EXPECT_NEAR(*MedianOverTime(falling, 1.0), 0.02 + 0.08 * 0.15 / 0.35, 1e-4);

  // A reading that began before half-way only draws the line up to it; one
  // read after the end (the idle link's) is no part of it.
  const std::vector<TimedValue> straddling = {{0.55, 0.1}, {0.65, 0.05}, {0.8, 0.05}, {1.1, 0.005}};
  EXPECT_NEAR(*MedianOverTime(straddling, 1.0), 0.05, 1e-4);
  const std::vector<TimedValue> early = {{0.4, 0.1}, {0.45, 0.02}};
  EXPECT_FALSE(MedianOverTime(early, 1.0));
  EXPECT_FALSE(MedianOverTime({}, 1.0));
  // The line over [0.5, 0.9] spans 0.4 s: enough for a minimum up to that.
  EXPECT_TRUE(MedianOverTime(falling, 1.0, 0.4));
  EXPECT_FALSE(MedianOverTime(falling, 1.0, 0.41));
}

TEST(QualityStats, LoadedRequestsLeaveTheLastRoundTripOut) {
  const std::vector<TimedValue> trips = {{0.4, 0.05}, {0.5, 0.2},  {0.6, 0.15}, {0.7, 0.2},
                                         {0.8, 0.4},  {0.9, 0.05}, {0.95, 0.03}};
  // The loaded round trip is 175 ms: those sent after 0.825 s met a draining
  // queue. The one at 0.8 s stalled past the end; it was sent under load and counts.
  EXPECT_EQ(UnderLoad(trips, 1.0), (std::vector<double>{0.2, 0.15, 0.2, 0.4}));
  EXPECT_TRUE(UnderLoad(trips, 0.5).empty());
  EXPECT_TRUE(UnderLoad({}, 1.0).empty());
}

TEST(QualityStats, WindowsEndBeforeTheLastByte) {
  const auto p = fromWindows({1000, 2000, 3000}, 4);
  EXPECT_NEAR(DeliveryEnd(p), 0.32, 1e-12);
  const auto rates = WindowRates(p, 0.1);
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_NEAR(rates[0], 1000, 1e-6);
  EXPECT_NEAR(rates[1], 2000, 1e-6);
  EXPECT_NEAR(rates[2], 3000, 1e-6);
  // A late sample makes a longer window, with its bytes.
  const std::vector<Progress> late = {{0, 0}, {0.05, 50}, {0.17, 170}, {0.2, 200}, {0.3, 250}};
  const auto lateRates = WindowRates(late, 0.1);
  ASSERT_EQ(lateRates.size(), 1u);
  EXPECT_NEAR(lateRates[0], 1000, 1e-9);
  EXPECT_TRUE(WindowRates({}, 0.1).empty());
}

TEST(QualityStats, SustainedThroughputAndConfidence) {
  using C = ThroughputConfidence;
  struct Case {
    const char* name;
    std::vector<Progress> progress;
    std::optional<SustainedThroughput> want;
  };
  const std::vector<Case> cases = {
      {"slow start, then a steady rate",
       fromWindows({100, 400, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}),
       SustainedThroughput{1000, C::Settled}},
      {"the wait for the answer after the last byte changes nothing",
       fromWindows({100, 400, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 20),
       SustainedThroughput{1000, C::Settled}},
      // The lowest of the spans from the first settled window, and from the ends
      // of it and the next two, to the last byte.
      {"within 5 %: the lowest mean from the first settled windows to the last byte",
       fromWindows({200, 600, 1000, 1010, 990, 1020, 1000, 1005}),
       SustainedThroughput{421.6 / 0.42, C::Settled}},
      {"settled but varying by more than 5 %", fromWindows({500, 1000, 900, 1100, 1000, 980, 1040}),
       SustainedThroughput{622.8 / 0.62, C::Varying}},
      {"still in slow start when the body ended", fromWindows({100, 200, 400, 800, 1600}),
       // From the first window above 80 % of the later windows' median (800) on.
       SustainedThroughput{272.0 / 0.22, C::Unsettled}},
      {"still rising after the ramp", fromWindows({500, 900, 950, 1000, 1060, 1130}),
       SustainedThroughput{526.6 / 0.52, C::Unsettled}},
      {"two windows only", fromWindows({1000, 1000}), SustainedThroughput{1000, C::Unsettled}},
      // A loss holds the in-order count back in the second window and releases
      // it in the third, where the ramp ends: the link carried 1000 all along.
      {"a count held back at the end of slow start is not counted twice",
       fromWindows({200, 300, 1700, 1000, 1000, 1000, 1000, 1000}),
       SustainedThroughput{1000, C::Settled}},
      // Held for longer, through the window where the ramp ends and the next.
      {"a count held back over two windows at the end of slow start",
       fromWindows({100, 400, 300, 900, 2200, 1000, 1000, 1000, 1000, 1000}),
       SustainedThroughput{1000, C::Settled}},
      {"a count held back later is within the span",
       fromWindows({200, 600, 1000, 500, 1500, 1000, 1000, 1000, 1000}),
       SustainedThroughput{1000, C::Varying}},
      {"a count held back just before the end is no ramp-up",
       fromWindows({100, 400, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 850, 950, 1200}, 0,
                   {10, 11, 12}),
       SustainedThroughput{281.0 / 0.28, C::Settled}},
      // Signs of loss: one spell is an overshoot, spells that come again while
      // the rate varies are the link's losses.
      {"losses at the end of slow start only",
       fromWindows({100, 400, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 0, {1, 2}),
       SustainedThroughput{1000, C::Settled}},
      {"one spell late in the transfer",
       fromWindows({100, 400, 1000, 1050, 1000, 1000, 1000, 1000}, 0, {5, 6}),
       SustainedThroughput{1000, C::Varying}},
      // Its span from the end of window 3, the lowest, starts in a hole.
      {"spell after spell while the rate varies: a lower bound",
       fromWindows({100, 400, 1000, 1100, 900, 1000, 1000, 1000}, 0, {3, 5, 7}),
       SustainedThroughput{1000, C::Unsettled}},
      {"spell after spell at a steady rate: a full link trimming its queue",
       fromWindows({100, 400, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 0,
                   {3, 5, 7, 9}),
       SustainedThroughput{1000, C::Settled}},
      // A 20-packet buffer cannot keep the link busy while cubic backs off: the
      // rate falls to a third and grows back too slowly to be seen. (The span
      // from 0.4 s is the lowest of those weighed.)
      {"after a spell the rate fell and stayed lower: a lower bound",
       fromWindows({100, 400, 1000, 1000, 1000, 1000, 380, 360, 360, 370, 360, 360, 360, 350, 360},
                   0, {5}),
       SustainedThroughput{533.2 / 1.12, C::Unsettled}},
      // The release window reaches the ramp's share, but a hole is open at its
      // start and the next: the span, and the windows that must agree, start
      // where it has closed.
      {"the settled span starts where the hole has closed",
       fromWindows({100, 400, 300, 1900, 1000, 1000, 1000, 1000, 1000}, 0, {2, 3}),
       SustainedThroughput{1000, C::Varying}},
      {"shorter than a window: the mean of the span",
       {{0, 0}, {0.05, 500}, {0.07, 600}},
       SustainedThroughput{600 / 0.07, C::Unsettled}},
      {"nothing delivered", {{0, 0}, {0.05, 0}, {0.1, 0}}, std::nullopt},
      {"a single sample", {{0, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Sustained(c.progress, 0.1);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->bytesPerSecond, c.want->bytesPerSecond, 1e-6);
    EXPECT_EQ(got->confidence, c.want->confidence);
  }
}

// A record whose body moves at 1000 B/s for 1 s, round trips every 100 ms.
LoadRecord steadyRecord(const std::vector<double>& roundTrips) {
  LoadRecord r;
  r.method = LatencyMethod::TcpInfo;
  r.progress = fromWindows(std::vector<double>(10, 1000));
  for (std::size_t i = 0; i < roundTrips.size(); ++i) {
    r.roundTrips.push_back({0.1 * static_cast<double>(i + 1), roundTrips[i]});
  }
  return r;
}

TEST(QualitySummary, FiguresOfARun) {
  IdleSeries idle;
  idle.url = "https://ping.test";
  // The first sample set up the connection; so did the fifth (the peer closed
  // the kept one): neither counts.
  for (const auto& [ms, fresh] : std::vector<std::pair<int, bool>>{
           {80, true}, {20, false}, {22, false}, {21, false}, {75, true}, {25, false}}) {
    idle.samples.push_back({milliseconds(ms), fresh});
  }
  // The last byte arrived at 1.02 s: the round trips of the first half (before
  // the buffer filled) do not count, nor the one after it (at 1.1 s).
  LoadRecord download =
      steadyRecord({0.020, 0.030, 0.060, 0.100, 0.150, 0.160, 0.150, 0.170, 0.160, 0.150, 0.021});
  // Readings count from when their round trip began: the upload's at 0.6 s
  // (120 ms) is of packets sent at 0.48 s, before half-way.
  LoadRecord upload = steadyRecord({0.02, 0.02, 0.03, 0.04, 0.05, 0.12, 0.05, 0.04, 0.06});
  // The requests on the latency connection give the jitter (the socket's
  // estimates are smoothed), over the same second half; the one sent at 1.0 s,
  // after the sender had stopped filling the queue, does not count.
  download.requestTrips = {{0.3, 0.050},  {0.6, 0.140}, {0.75, 0.180},
                           {0.85, 0.150}, {1.0, 0.030}, {1.1, 0.02}};
  upload.requestTrips = {{0.6, 0.030}, {0.8, 0.050}};

  const QualityResults q = SummariseQuality(idle, &download, &upload);
  EXPECT_DOUBLE_EQ(*q.idleLatency, 0.0215);
  EXPECT_NEAR(*q.idleJitter, (0.002 + 0.001 + 0.004) / 3, 1e-12);
  // The line through the readings by when their round trips began, from 0.51
  // s to the start of the last: the download's 150 170 160 150 (the reading at
  // 0.6 s began at 0.44 s) and the rise to them drawn in, the median of its
  // points 158.7 ms; the upload's 50 40 60 and the fall from 120 ms to them,
  // 52.3 ms. (Both computed apart from this code, on 200,000 points.)
  EXPECT_NEAR(*q.downloadLatency, 0.15867, 1e-4);
  EXPECT_NEAR(*q.uploadLatency, 0.05233, 1e-4);
  // Differences within each transfer only: 40 30, then 20.
  EXPECT_NEAR(*q.loadedJitter, 0.090 / 3, 1e-12);
  EXPECT_NEAR(q.downloadThroughput->bytesPerSecond, 1000, 1e-9);
  EXPECT_EQ(q.downloadThroughput->confidence, ThroughputConfidence::Settled);

  EXPECT_EQ(FormatQuality(q),
            "idle 21.5 ms (jitter 2.3 ms); loaded download 158.7 ms, upload 52.3 ms (jitter "
            "30.0 ms); sustained download 0.01 Mbps (confidence 2), upload 0.01 Mbps "
            "(confidence 2)");
}

TEST(QualitySummary, WhatARunCouldNotGiveStaysUnset) {
  // One idle sample (the first) and a failed upload.
  IdleSeries idle{.url = "https://ping.test", .samples = {{milliseconds(40), true}}};
  const LoadRecord download = steadyRecord({});
  const QualityResults q = SummariseQuality(idle, &download, nullptr);
  EXPECT_FALSE(q.idleLatency);
  EXPECT_FALSE(q.idleJitter);
  EXPECT_FALSE(q.downloadLatency);  // no round trip was taken
  EXPECT_FALSE(q.uploadLatency);
  EXPECT_FALSE(q.uploadThroughput);
  EXPECT_FALSE(q.loadedJitter);
  EXPECT_TRUE(q.downloadThroughput);
  EXPECT_EQ(SummariseQuality({}, nullptr, nullptr), QualityResults{});
  // A transfer over in a few round trips (1 MiB in 0.12 s, read every 10 ms):
  // the readings past half-way are its own start-up bursts and span 34 ms, no
  // loaded latency. Stretched to 0.2 s, they span 74 ms.
  LoadRecord brief;
  brief.method = LatencyMethod::TcpInfo;
  brief.progress = {{0, 0}, {0.05, 300000}, {0.1, 900000}, {0.12, 1048576}};
  for (int i = 1; i <= 12; ++i) brief.roundTrips.push_back({0.01 * i, 0.02 + 0.0005 * i});
  EXPECT_FALSE(SummariseQuality(idle, nullptr, &brief).uploadLatency);
  LoadRecord longer = brief;
  for (auto& p : longer.progress) p.at *= 0.2 / 0.12;
  for (auto& r : longer.roundTrips) r.at *= 0.2 / 0.12;
  EXPECT_TRUE(SummariseQuality(idle, nullptr, &longer).uploadLatency);

  // Without TCP timestamps the requests give the loaded latency as well.
  LoadRecord asked = steadyRecord({});
  asked.method = LatencyMethod::Requests;
  asked.requestTrips = {{0.6, 0.100}, {0.75, 0.120}, {0.85, 0.110}};
  const QualityResults r = SummariseQuality(idle, &asked, nullptr);
  EXPECT_DOUBLE_EQ(*r.downloadLatency, 0.110);
  EXPECT_NEAR(*r.loadedJitter, 0.015, 1e-12);
  EXPECT_EQ(FormatQuality(QualityResults{}),
            "idle - (jitter -); loaded download -, upload - (jitter -); sustained download -, "
            "upload -");
}

TEST(QualitySummary, TheLogSaysHowLoadedLatencyWasTaken) {
  // Readings until 0.7 s of a transfer that ends at 1 s: those of 0.6 and 0.7 s
  // began in its second half.
  LoadRecord r = steadyRecord(std::vector<double>(7, 0.05));
  EXPECT_EQ(DescribeLoadMethod(r, LoadDirection::Download, ""),
            "TCP_INFO of the transfer's socket (tcpi_rcv_rtt, TCP timestamps), 7 samples, 2 under "
            "load");
  EXPECT_EQ(DescribeLoadMethod(r, LoadDirection::Upload, ""),
            "TCP_INFO of the transfer's socket (tcpi_rtt), 7 samples, 2 under load");
  r.requests = 12;
  r.requestBytes = 4321;
  r.requestTrips = {{0.6, 0.1}, {0.7, 0.1}, {0.8, 0.1}};
  EXPECT_EQ(DescribeLoadMethod(r, LoadDirection::Upload, "https://ping.test"),
            "TCP_INFO of the transfer's socket (tcpi_rtt), 7 samples, 2 under load; jitter from 12 "
            "requests to https://ping.test on the latency connection, 4321 bytes of request and "
            "answer heads, 3 round trips, 3 under load");
  r.method = LatencyMethod::Requests;
  EXPECT_EQ(DescribeLoadMethod(r, LoadDirection::Download, "https://ping.test"),
            "12 requests to https://ping.test on the latency connection (no TCP timestamps), "
            "4321 bytes of request and answer heads, 3 round trips, 3 under load");
  r.method = LatencyMethod::None;
  EXPECT_EQ(DescribeLoadMethod(r, LoadDirection::Upload, ""),
            "none (no TCP_INFO and no latency connection)");
  EXPECT_EQ(DescribeLoadMethod(LoadRecord{}, LoadDirection::Download, ""),
            "none: the body did not move");
}

}  // namespace
}  // namespace vemora::measure
