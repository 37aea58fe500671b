// Runs with the quality series on against local HTTPS peers: what is sampled,
// what it costs in requests, and what stays as it was with the series off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "measure/client.hpp"
#include "support/https_peer.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace vemora::measure {
namespace {

using std::chrono::milliseconds;
using testing::HttpsPeer;
using testing::ReceivedRequest;
using testing::Reply;

// The download peer hands out 64 KiB every 10 ms at most: 6.55 MB/s is the
// most this "link" carries.
constexpr std::uint64_t kBody = 4'000'000;
constexpr double kPacedRate = 65536 / 0.010;

// The requests that the one line starting with `prefix` counts for the loaded
// jitter (none when it names none); a failure when there is no such line.
std::size_t jitterRequests(const std::vector<std::string>& lines, const std::string& prefix) {
  const auto found = testing::LinesStartingWith(lines, prefix);
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " lines start with " << prefix;
    return 0;
  }
  static const std::regex re(R"(; jitter from (\d+) requests to )");
  std::smatch m;
  return std::regex_search(found.front(), m, re) ? std::stoul(m[1]) : 0;
}

// The span that the debug line of one transfer gives its figures: its length
// and how long before the line it ended; a failure when there is no such line.
struct Span {
  double length = -1;
  double ago = -1;
};
Span sampledSpan(const std::vector<std::string>& lines, const std::string& direction) {
  const std::string prefix = "DEBUG Sampled the " + direction + " from its first body byte for ";
  const auto found = testing::LinesStartingWith(lines, prefix);
  Span span;
  if (found.size() != 1 || std::sscanf(found.front().c_str() + prefix.size(),
                                       "%lf s, until %lf s ago", &span.length, &span.ago) != 2) {
    ADD_FAILURE() << found.size() << " lines start with " << prefix;
  }
  return span;
}

class QualityRun : public ::testing::Test {
 protected:
  QualityRun()
      : ping(ca, [](const ReceivedRequest&) { return Reply{.delay = milliseconds(2)}; }),
        download(ca,
                 [](const ReceivedRequest&) {
                   return Reply{.generatedBytes = kBody, .pieceDelay = milliseconds(10)};
                 }),
        upload(ca, [](const ReceivedRequest&) { return Reply{.body = "ok"}; }) {}

  Settings settings(bool quality) {
    Settings s;
    s.pingServers = {ping.Url()};
    s.downloadServers = {download.Url("/10MB.bin")};
    s.uploadServers = {upload.Url("/post")};
    s.http.caBundle = ca.BundlePath();
    s.pingPause = milliseconds(5);
    s.qualityMetrics = quality;
    return s;
  }

  Client makeClient(bool quality) { return Client(settings(quality)); }

  testing::TestCa ca;
  HttpsPeer ping;
  HttpsPeer download;
  HttpsPeer upload;
};

TEST_F(QualityRun, TenIdleSamplesAndBothTransfersSampledFromTheirSockets) {
  Client c = makeClient(true);
  testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const ResultMap results = c.NetworkMetrics();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GT(results.at("download"), 0);
  ASSERT_GT(results.at("upload"), 0);

  // Five more HEADs on the kept-alive connection, and the few that the log
  // counts for the loaded jitter; the transfers' own sockets gave the loaded
  // latency.
  const auto lines = log.Lines();
  const std::size_t downloadAsked =
      jitterRequests(lines,
                     "DEBUG Loaded latency of the download: TCP_INFO of the transfer's socket "
                     "(tcpi_rcv_rtt, TCP timestamps)");
  const std::size_t uploadAsked = jitterRequests(
      lines, "DEBUG Loaded latency of the upload: TCP_INFO of the transfer's socket (tcpi_rtt)");
  // The paced download lasts about 0.6 s: its second half leaves room for two
  // requests at least, 100 ms apart.
  EXPECT_GE(downloadAsked, 2u);
  const auto heads = ping.Requests();
  ASSERT_EQ(heads.size(), 10u + downloadAsked + uploadAsked);
  for (const auto& r : heads) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.connection, 1);
  }
  EXPECT_EQ(download.Requests().size(), 1u);
  EXPECT_EQ(upload.Requests().size(), 1u);

  const QualityResults q = c.LatestQuality();
  std::printf("%s\n", FormatQuality(q).c_str());
  ASSERT_TRUE(q.idleLatency);
  EXPECT_GE(*q.idleLatency, 0.002) << "the peer waits 2 ms before each answer";
  EXPECT_LT(*q.idleLatency, 1.0);
  EXPECT_TRUE(q.idleJitter);
  // Loopback round trips lie below TCP's millisecond timestamps, but the paced
  // sender's pauses show in the receiver's estimate. (The upload crosses
  // loopback within one 50 ms tick: too short to fill a queue, it may give no
  // loaded figure.)
  ASSERT_TRUE(q.downloadLatency);
  EXPECT_GT(*q.downloadLatency, 0);
  EXPECT_LT(*q.downloadLatency, 0.5);
  EXPECT_TRUE(q.loadedJitter);

  // The paced download: its sustained rate is what the pacing let through,
  // never more, and at least its mean over the whole run.
  ASSERT_TRUE(q.downloadThroughput);
  const double mean = static_cast<double>(kBody) / seconds;
  std::printf("download sustained %.0f B/s (confidence %d), paced at most %.0f B/s\n",
              q.downloadThroughput->bytesPerSecond,
              static_cast<int>(q.downloadThroughput->confidence), kPacedRate);
  EXPECT_LE(q.downloadThroughput->bytesPerSecond, kPacedRate * 1.02);
  EXPECT_GE(q.downloadThroughput->bytesPerSecond, mean);
  // 1 MiB crosses loopback in far less than the windows that a settled rate
  // needs: the byte budget is too small for this "link".
  ASSERT_TRUE(q.uploadThroughput);
  EXPECT_EQ(q.uploadThroughput->confidence, ThroughputConfidence::Unsettled);

  EXPECT_EQ(testing::LinesStartingWith(lines, "DEBUG Quality: idle ").size(), 1u);
  // Each transfer tells the span of its figures, within the run; the paced
  // download's body cannot take less than the pacing allows.
  for (const std::string direction : {"download", "upload"}) {
    const Span span = sampledSpan(lines, direction);
    EXPECT_GT(span.length, 0) << direction;
    EXPECT_GE(span.ago, 0) << direction;
    EXPECT_LT(span.length + span.ago, seconds) << direction;
    if (direction == "download") {
      EXPECT_GT(span.length, 0.9 * static_cast<double>(kBody) / kPacedRate);
    }
  }
  EXPECT_TRUE(testing::LinesStartingWith(lines, "WARNING").empty());
  // The specified figure still comes from the first five samples only: the
  // info lines are those of a run without the series.
  EXPECT_EQ(testing::LinesStartingWith(lines, "INFO").size(), 4u);
}

TEST_F(QualityRun, OffMeansTheRequestsAndLinesOfBefore) {
  Client c = makeClient(false);
  testing::LogCapture log;
  c.NetworkMetrics();
  EXPECT_EQ(ping.Requests().size(), 5u);
  EXPECT_EQ(c.LatestQuality(), QualityResults{});
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("Quality"), std::string::npos) << line;
    EXPECT_EQ(line.find("Loaded latency"), std::string::npos) << line;
  }

  // Switched on and off again between runs (a reload), the client follows.
  c.SetQualityMetrics(true);
  c.NetworkMetrics();
  const std::size_t withSeries = ping.Requests().size();
  EXPECT_GE(withSeries, 15u);
  EXPECT_TRUE(c.LatestQuality().idleLatency);
  c.SetQualityMetrics(false);
  c.NetworkMetrics();
  EXPECT_EQ(ping.Requests().size(), withSeries + 5);
  EXPECT_EQ(c.LatestQuality(), QualityResults{}) << "no figure of an earlier run stays";
}

// An upload answered with a redirect keeps the figures of its POST, not those
// of the GET that follows it.
TEST_F(QualityRun, ARedirectedUploadKeepsTheFiguresOfItsBody) {
  HttpsPeer echo(ca, [](const ReceivedRequest& r) {
    if (r.method == "POST") return Reply{.status = 303, .headers = {{"Location", "/done"}}};
    return Reply{.body = "ok"};
  });
  Settings s = settings(true);
  s.uploadServers = {echo.Url("/post")};
  Client c(std::move(s));
  const ResultMap results = c.NetworkMetrics();
  ASSERT_GT(results.at("upload"), 0);
  ASSERT_EQ(echo.Requests().size(), 2u);
  EXPECT_EQ(echo.Requests()[1].method, "GET");
  const QualityResults q = c.LatestQuality();
  ASSERT_TRUE(q.uploadThroughput);
  EXPECT_GT(q.uploadThroughput->bytesPerSecond, 0);
}

// An upload whose peer holds the body back, then takes it at once and answers:
// almost all of it is acknowledged after the sampler's last tick, and the
// connection is closed before the transfer's end is seen (the answer's body is
// not read). The figures must still count the whole body, up to the answer.
TEST_F(QualityRun, AnUploadCountsWhatWasAcknowledgedUpToTheAnswer) {
  constexpr milliseconds kHold{400};
  HttpsPeer held(
      ca, [](const ReceivedRequest&) { return Reply{.body = "ok"}; },
      testing::PeerOptions{.receiveBuffer = 16384, .bodyDelay = kHold});
  Settings s = settings(true);
  s.uploadServers = {held.Url("/post")};
  Client c(std::move(s));
  testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_GT(c.NetworkMetrics().at("upload"), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The span ends with the answer, after the hold, not at the last tick that
  // saw the count move.
  const Span span = sampledSpan(log.Lines(), "upload");
  EXPECT_GT(span.length, 0.8 * std::chrono::duration<double>(kHold).count());
  // The body crossed within the run, so no rate from its span is below its
  // mean over the whole run.
  const QualityResults q = c.LatestQuality();
  ASSERT_TRUE(q.uploadThroughput);
  EXPECT_GE(q.uploadThroughput->bytesPerSecond, static_cast<double>(1 << 20) / seconds);
}

// A failed extra sample costs only its own figure: a debug line, no warning,
// and the mean of the five counted samples as before.
TEST_F(QualityRun, AFailedIdleSampleIsOnlyADebugLine) {
  int n = 0;
  std::mutex mu;
  HttpsPeer flaky(ca, [&](const ReceivedRequest&) {
    std::lock_guard lock(mu);
    // The seventh request outlasts the request limit below.
    return ++n == 7 ? Reply{.delay = milliseconds(3000)} : Reply{};
  });
  Settings s = settings(true);
  s.pingServers = {flaky.Url()};
  s.http.requestTimeout = milliseconds(2000);
  Client c(std::move(s));
  testing::LogCapture log;
  c.NetworkMetrics();
  const auto lines = log.Lines();
  // Ten idle samples, then those that took the loaded jitter.
  EXPECT_EQ(flaky.Requests().size(),
            10u + jitterRequests(lines, "DEBUG Loaded latency of the download: ") +
                jitterRequests(lines, "DEBUG Loaded latency of the upload: "));
  EXPECT_EQ(testing::LinesStartingWith(
                lines, "DEBUG Idle latency sample 7 to " + flaky.Url() + " failed: ")
                .size(),
            1u);
  EXPECT_TRUE(testing::LinesStartingWith(lines, "WARNING").empty());
  EXPECT_TRUE(c.LatestQuality().idleLatency);
}

}  // namespace
}  // namespace vemora::measure
