// Runs against local HTTPS peers that show where a request's time went: the
// phases each probe's requests report, the upload's retransmissions, the
// families the probes used, and a run whose transfers the budget skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
using testing::PeerOptions;
using testing::ReceivedRequest;
using testing::Reply;

constexpr std::size_t kPing = 0;
constexpr std::size_t kDownload = 1;
constexpr std::size_t kUpload = 2;
constexpr std::size_t kV4 = 0;
constexpr std::size_t kV6 = 1;

// The TLS handshake of the latency peer waits this long, its answers this long.
constexpr milliseconds kHandshakeDelay{40};
constexpr milliseconds kAnswerDelay{20};

std::string show(const std::optional<Phases>& p) {
  if (!p) return "-";
  const auto v = [](const std::optional<double>& x) {
    return x ? std::to_string(*x * 1e3) : std::string("-");
  };
  return "resolve " + v(p->resolve) + " connect " + v(p->connect) + " tls " + v(p->tls) +
         " processing " + v(p->processing) + " transfer " + std::to_string(p->transfer * 1e3) +
         " redirect " + std::to_string(p->redirect * 1e3) + " (ms)";
}

class DiagnosticsRun : public ::testing::Test {
 protected:
  // Peers listen on "::", so that they answer over both families; the tests
  // use 127.0.0.1 unless they say otherwise.
  DiagnosticsRun()
      : ping(
            ca, [](const ReceivedRequest&) { return Reply{.delay = kAnswerDelay}; },
            PeerOptions{.names = {"localhost", "127.0.0.1", "::1"},
                        .address = "::",
                        .handshakeDelay = kHandshakeDelay}),
        files(
            ca, [](const ReceivedRequest&) { return Reply{.generatedBytes = 2'000'000}; },
            PeerOptions{.names = {"localhost", "127.0.0.1", "::1"}, .address = "::"}),
        redirector(
            ca,
            [this](const ReceivedRequest&) {
              return Reply{.status = 302, .headers = {{"Location", files.Url("/2MB.bin")}}};
            },
            PeerOptions{.names = {"localhost", "127.0.0.1", "::1"}, .address = "::"}),
        upload(
            ca, [](const ReceivedRequest&) { return Reply{.body = "ok"}; },
            PeerOptions{.names = {"localhost", "127.0.0.1", "::1"}, .address = "::"}) {}

  Settings settings(bool quality) {
    Settings s;
    s.pingServers = {ping.Url()};
    s.downloadServers = {redirector.Url("/10MB.bin")};
    s.uploadServers = {upload.Url("/post")};
    s.http.caBundle = ca.BundlePath();
    s.pingPause = milliseconds(5);
    s.qualityMetrics = quality;
    return s;
  }

  testing::TestCa ca;
  HttpsPeer ping;
  HttpsPeer files;
  HttpsPeer redirector;
  HttpsPeer upload;
};

TEST_F(DiagnosticsRun, EachProbesPhasesFromItsRequests) {
  Client c(settings(true));
  const ResultMap first = c.NetworkMetrics();
  ASSERT_GT(first.at("ping"), 0);
  ASSERT_GT(first.at("download"), 0);
  ASSERT_GT(first.at("upload"), 0);
  const Diagnostics d = c.LatestDiagnostics();
  for (std::size_t probe = 0; probe < 3; ++probe) {
    std::printf("%-8s %s\n", kProbeNames[probe], show(d.phases[probe][kV4]).c_str());
    EXPECT_FALSE(d.phases[probe][kV6]) << kProbeNames[probe];
    EXPECT_EQ(d.probeFamily[probe], 4) << kProbeNames[probe];
  }
  EXPECT_FALSE(d.byFamily);

  // The latency peer's handshake wait is the TLS phase of the sample that
  // connected. Its answer wait lies in the processing of the last sample, but
  // libcurl stamps the request's start once the request has gone out: a busy
  // machine that holds the client up in between shortens the figure.
  const auto& ping1 = d.phases[kPing][kV4];
  ASSERT_TRUE(ping1 && ping1->connect && ping1->tls && ping1->resolve);
  // curl may notice the TCP connect late on a busy machine, which moves time
  // from the TLS phase into the connect phase, never out of both.
  EXPECT_GE(*ping1->connect + *ping1->tls, 0.040);
  EXPECT_GE(*ping1->tls, 0.020);
  ASSERT_TRUE(ping1->processing);
  EXPECT_GT(*ping1->processing, 0);
  EXPECT_EQ(ping1->redirect, 0);

  // The download followed a redirect to another peer: the redirect is its own
  // phase, and the final request set up the connection to the second peer.
  const auto& download = d.phases[kDownload][kV4];
  ASSERT_TRUE(download && download->tls && download->processing);
  EXPECT_GT(download->redirect, 0);
  EXPECT_GT(download->transfer, 0);
  EXPECT_EQ(redirector.Requests().size(), 1u);
  EXPECT_EQ(files.Requests().size(), 1u);

  // The upload has no processing of its own: the body and the answer are its transfer.
  const auto& up = d.phases[kUpload][kV4];
  ASSERT_TRUE(up && up->tls);
  EXPECT_FALSE(up->processing);
  EXPECT_GT(up->transfer, 0);

  // Loopback loses nothing, but a peer thread that a busy machine holds up for
  // a few milliseconds gets a tail-loss probe: a little may be sent again.
  ASSERT_TRUE(d.uploadRetransmission[kV4].retransmittedBytes);
  ASSERT_TRUE(d.uploadRetransmission[kV4].ratio);
  std::printf("upload: %llu bytes sent again, ratio %.4f\n",
              static_cast<unsigned long long>(*d.uploadRetransmission[kV4].retransmittedBytes),
              *d.uploadRetransmission[kV4].ratio);
  EXPECT_GE(*d.uploadRetransmission[kV4].ratio, 0.0);
  EXPECT_LT(*d.uploadRetransmission[kV4].ratio, 0.1);
  EXPECT_EQ(*d.uploadRetransmission[kV4].ratio == 0,
            *d.uploadRetransmission[kV4].retransmittedBytes == 0);
  EXPECT_FALSE(d.uploadRetransmission[kV6].retransmittedBytes);

  // A second run reuses every connection: the set-up phases stay those of the
  // requests that connected, the others are the new requests'.
  c.NetworkMetrics();
  const Diagnostics again = c.LatestDiagnostics();
  const auto& ping2 = again.phases[kPing][kV4];
  ASSERT_TRUE(ping2);
  EXPECT_EQ(ping2->tls, ping1->tls);
  EXPECT_EQ(ping2->connect, ping1->connect);
  EXPECT_NE(ping2->processing, ping1->processing);
  EXPECT_EQ(ping.Connections(), 1);
}

TEST_F(DiagnosticsRun, WithoutTheQualitySeriesNoPhasesAreKept) {
  Client c(settings(false));
  c.NetworkMetrics();
  const Diagnostics d = c.LatestDiagnostics();
  for (std::size_t probe = 0; probe < 3; ++probe) {
    EXPECT_FALSE(d.phases[probe][kV4]) << kProbeNames[probe];
    EXPECT_EQ(d.probeFamily[probe], 4) << kProbeNames[probe];
  }
  EXPECT_FALSE(d.uploadRetransmission[kV4].retransmittedBytes);
  EXPECT_FALSE(d.uploadRetransmission[kV4].ratio);
}

// The budget's skip: no download or upload request, no byte counted, the held
// values in the map.
TEST_F(DiagnosticsRun, SkippedTransfersMoveNothing) {
  Client c(settings(true));
  testing::LogCapture log(logger::Level::Info);
  const ResultMap results =
      c.NetworkMetrics(RunPlan{.transfers = false, .heldDownload = 95.5, .heldUpload = 11.5});
  EXPECT_GT(results.at("ping"), 0);
  EXPECT_EQ(results.at("download"), 95.5);
  EXPECT_EQ(results.at("upload"), 11.5);
  EXPECT_EQ(redirector.Requests().size(), 0u);
  EXPECT_EQ(upload.Requests().size(), 0u);
  EXPECT_EQ(c.TrafficTotals().downloadBytes, 0u);
  EXPECT_EQ(c.TrafficTotals().uploadBytes, 0u);
  EXPECT_TRUE(log.Contains("INFO Download and upload skipped: the daily data budget is spent"));
  EXPECT_TRUE(log.Contains("INFO Vemora results: map[download:95.5 ping:" +
                           std::to_string(static_cast<int>(results.at("ping"))) + " upload:11.5]"));
}

// IPv6 only, against addresses that are IPv4: every probe fails and says why.
TEST_F(DiagnosticsRun, Ipv6OnlyAgainstIpv4AddressesFailsClearly) {
  Settings s = settings(true);
  s.ipFamily = IpFamily::V6;
  Client c(std::move(s));
  testing::LogCapture log(logger::Level::Info);
  const ResultMap results = c.NetworkMetrics();
  EXPECT_EQ(results, ZeroResults());
  const auto lines = log.Lines();
  const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("(IPv6 addresses only)") != std::string::npos ||
           l.find("(no IPv6 route)") != std::string::npos;
  });
  for (const auto& l : lines) {
    if (l.rfind("ERROR", 0) == 0) std::printf("%s\n", l.c_str());
  }
  EXPECT_GE(failed, 3) << "each probe's failure names the family";
  EXPECT_EQ(ping.Requests().size(), 0u);
}

// IPv6 only, over ::1: the phases and the family are IPv6's.
TEST_F(DiagnosticsRun, Ipv6OnlyOverIpv6Loopback) {
  Settings s = settings(true);
  const auto local = [](const HttpsPeer& p, const std::string& target) {
    return "https://[::1]:" + std::to_string(p.Port()) + target;
  };
  s.pingServers = {local(ping, "")};
  s.downloadServers = {local(files, "/2MB.bin")};
  s.uploadServers = {local(upload, "/post")};
  s.ipFamily = IpFamily::V6;
  Client c(std::move(s));
  const ResultMap results = c.NetworkMetrics();
  EXPECT_GT(results.at("ping"), 0);
  EXPECT_GT(results.at("download"), 0);
  EXPECT_GT(results.at("upload"), 0);
  const Diagnostics d = c.LatestDiagnostics();
  for (std::size_t probe = 0; probe < 3; ++probe) {
    EXPECT_EQ(d.probeFamily[probe], 6) << kProbeNames[probe];
    EXPECT_TRUE(d.phases[probe][kV6]) << kProbeNames[probe];
    EXPECT_FALSE(d.phases[probe][kV4]) << kProbeNames[probe];
  }
  for (const auto& r : ping.Requests()) EXPECT_EQ(r.address, "::1");
  EXPECT_TRUE(d.uploadRetransmission[kV6].ratio);
}

}  // namespace
}  // namespace vemora::measure
