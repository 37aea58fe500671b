// The emulated link checked against what it is set to: round trip, one-way
// delay per direction, rate (as curl sees it), loss, buffer depth and delay
// variation; and the simulated internet's HTTPS peers and the unmodified
// exporter on either side of it.

#include "support/link_emulator.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/datagrams.hpp"
#include "support/echo_probe.hpp"
#include "support/https_peer.hpp"
#include "support/process.hpp"
#include "support/simulated_internet.hpp"
#include "support/test_ca.hpp"

namespace vemora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMs = 1e-3;

LinkDirection delayOnly(std::chrono::microseconds delay) {
  LinkDirection d;
  d.delay = delay;
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double stddev(const std::vector<double>& v) {
  const double m = mean(v);
  double sum = 0;
  for (double x : v) sum += (x - m) * (x - m);
  return std::sqrt(sum / static_cast<double>(v.size() - 1));
}

sockaddr_in addressOf(const char* ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  return addr;
}

// Seconds for a TCP connect from the client namespace to `port` on the server.
double connectSeconds(LinkEmulator& link, std::uint16_t port) {
  const int fd = SocketIn(link.Client().Name(), SOCK_STREAM);
  const sockaddr_in dest = addressOf(LinkEmulator::kServerAddress, port);
  const auto start = Clock::now();
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  const auto end = Clock::now();
  const int error = errno;
  close(fd);
  if (rc != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  return std::chrono::duration<double>(end - start).count();
}

// Runs `measure` again (three times at most) while the link reports that it
// did not keep up meanwhile: such a run's figures are the machine's, not the
// link's (a virtual machine whose host throttles it stops for up to 100 ms).
// Fails the test when no run was clean. The result, and the link's counters
// over the run.
template <class F>
auto whileKeptUp(LinkEmulator& link, F measure) {
  for (int attempt = 1;; ++attempt) {
    const LinkStats before = link.Stats();
    auto result = measure();
    const LinkStats during = link.Stats().Since(before);
    if (!during.Overloaded()) return std::pair{result, during};
    std::printf("the link did not keep up: %s\n", during.Describe().c_str());
    if (attempt == 3) {
      ADD_FAILURE() << "the link did not keep up in three runs";
      return std::pair{result, during};
    }
  }
}

class LinkEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = LinkUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "link emulator unavailable: " << reason;
  }
};

TEST_F(LinkEmulatorTest, RoundTripAndOneWayDelaysAreTheSetOnes) {
  // Unequal directions, so that swapping them shows.
  LinkSettings settings;
  settings.down = delayOnly(12ms);
  settings.up = delayOnly(8ms);
  auto link = LinkEmulator::Create(settings);
  EchoServer echo(link->Server().Name());

  std::vector<double> connects;
  for (int i = 0; i < 15; ++i) connects.push_back(connectSeconds(*link, echo.Port()));
  const double rtt = median(connects);
  std::printf("connect round trip: median %.3f ms, min %.3f ms (set 20 ms)\n", rtt / kMs,
              *std::min_element(connects.begin(), connects.end()) / kMs);
  EXPECT_NEAR(rtt, 20 * kMs, 1 * kMs);
  EXPECT_GE(*std::min_element(connects.begin(), connects.end()), 20 * kMs) << "a packet came early";

  DatagramSocket client(link->Client().Name());
  DatagramSocket server(link->Server().Name());
  const DatagramPlan sparse{.count = 40, .pause = 5ms};
  const auto up =
      OneWaySeconds(SendDatagrams(client, server, LinkEmulator::kServerAddress, sparse));
  const auto down =
      OneWaySeconds(SendDatagrams(server, client, LinkEmulator::kClientAddress, sparse));
  ASSERT_EQ(up.size(), 40u);
  ASSERT_EQ(down.size(), 40u);
  std::printf("one way: up %.3f ms (set 8), down %.3f ms (set 12)\n", median(up) / kMs,
              median(down) / kMs);
  EXPECT_NEAR(median(up), 8 * kMs, 0.5 * kMs);
  EXPECT_NEAR(median(down), 12 * kMs, 0.5 * kMs);

  // The reference probe sees the same round trip.
  EchoProbe probe(link->Client().Name(), LinkEmulator::kServerAddress, echo.Port(), 20ms);
  std::this_thread::sleep_for(400ms);
  probe.Stop();
  const auto samples = probe.Samples();
  EXPECT_GE(samples.size(), 15u);
  EXPECT_NEAR(MedianSeconds(samples), 20 * kMs, 1 * kMs);
  const LinkStats stats = link->Stats();
  EXPECT_EQ(stats.down.lost + stats.up.lost + stats.down.bufferDrops + stats.up.bufferDrops, 0u);
  std::printf("%s\n", stats.Describe().c_str());
}

TEST_F(LinkEmulatorTest, LossOverTenThousandPacketsIsTheSetOne) {
  // Unequal directions, so that swapping them shows; the default seed.
  LinkSettings settings;
  settings.down = delayOnly(2ms);
  settings.down.loss = 0.005;
  settings.up = delayOnly(2ms);
  settings.up.loss = 0.01;
  auto link = LinkEmulator::Create(settings);
  DatagramSocket client(link->Client().Name());
  DatagramSocket server(link->Server().Name());

  constexpr std::uint64_t kPackets = 10'000;
  const DatagramPlan plan{.count = kPackets, .size = 200, .burst = 50, .pause = 1ms};
  const auto up = SendDatagrams(client, server, LinkEmulator::kServerAddress, plan);
  const auto down = SendDatagrams(server, client, LinkEmulator::kClientAddress, plan);
  const double upLoss = 1 - static_cast<double>(up.size()) / kPackets;
  const double downLoss = 1 - static_cast<double>(down.size()) / kPackets;
  std::printf("loss over %llu packets: up %.2f %% (set 1), down %.2f %% (set 0.5)\n",
              static_cast<unsigned long long>(kPackets), upLoss * 100, downLoss * 100);
  EXPECT_NEAR(upLoss, 0.01, 0.003);
  EXPECT_NEAR(downLoss, 0.005, 0.003);
  EXPECT_TRUE(InOrder(up));
  EXPECT_TRUE(InOrder(down));

  // Every missing datagram is one the loss setting dropped, none the emulator lost.
  const LinkStats stats = link->Stats();
  EXPECT_EQ(stats.up.lost, kPackets - up.size()) << stats.Describe();
  EXPECT_EQ(stats.down.lost, kPackets - down.size()) << stats.Describe();
  EXPECT_EQ(
      stats.up.ringDrops + stats.up.kernelDrops + stats.down.ringDrops + stats.down.kernelDrops, 0u)
      << stats.Describe();
}

TEST_F(LinkEmulatorTest, BufferDepthBoundsTheQueueingDelay) {
  // A burst far above the rate: the bottleneck fills to its depth and drops the
  // rest, so the last packet through waited for a full buffer ahead of it.
  for (const std::uint32_t depth : {kShallowBuffer, kDeepBuffer}) {
    SCOPED_TRACE(depth);
    LinkSettings settings;
    settings.down = delayOnly(5ms);
    settings.down.rateBitsPerSecond = 20'000'000;
    settings.down.bufferPackets = depth;
    settings.up = delayOnly(5ms);
    auto link = LinkEmulator::Create(settings);
    DatagramSocket client(link->Client().Name());
    DatagramSocket server(link->Server().Name());

    // 1500-byte IP packets: 600 us each at 20 Mbit/s. 600 of them leave the
    // server in well under the time the link needs for the buffer's worth.
    const auto [down, stats] = whileKeptUp(*link, [&] {
      return SendDatagrams(server, client, LinkEmulator::kClientAddress,
                           {.count = 600, .size = 1472, .burst = 600, .pause = 0us});
    });
    const std::vector<double> delays = OneWaySeconds(down);
    const double worst = *std::max_element(delays.begin(), delays.end());
    const double expected = 5 * kMs + depth * 0.6 * kMs;
    std::printf(
        "buffer %u packets at 20 Mbit/s: %zu of 600 through, worst one-way %.2f ms "
        "(delay plus a full buffer: %.2f ms)\n",
        depth, down.size(), worst / kMs, expected / kMs);
    // Less by up to one packet's time when the one on the wire was partly
    // sent; more when, timed from the sender, a packet of the burst also waited
    // for the forwarder to read its way through the ones before.
    EXPECT_GE(worst, expected - 0.6 * kMs);
    EXPECT_LE(worst, expected * 1.02 + 3 * kMs);
    EXPECT_EQ(stats.down.maxQueued, depth) << stats.Describe();
    EXPECT_EQ(stats.down.bufferDrops + down.size(), 600u) << stats.Describe();
    EXPECT_TRUE(InOrder(down));
  }
}

TEST_F(LinkEmulatorTest, DelayVariationHasTheSetSpreadAndKeepsOrder) {
  LinkSettings settings;
  settings.down = delayOnly(20ms);
  settings.down.jitter = 4ms;
  settings.up = delayOnly(20ms);
  settings.up.jitter = 4ms;
  settings.seed = 3;
  auto link = LinkEmulator::Create(settings);
  EchoServer echo(link->Server().Name());
  DatagramSocket client(link->Client().Name());
  DatagramSocket server(link->Server().Name());
  const auto [run, stats] = whileKeptUp(*link, [&] {
    // 50 ms apart, two periods of the variation: independent samples.
    EchoProbe probe(link->Client().Name(), LinkEmulator::kServerAddress, echo.Port(), 50ms);
    auto arrivals =
        SendDatagrams(client, server, LinkEmulator::kServerAddress, {.count = 1500, .pause = 2ms});
    probe.Stop();
    return std::pair{arrivals, probe.Samples()};
  });
  const auto& [up, samples] = run;
  ASSERT_EQ(up.size(), 1500u);
  EXPECT_TRUE(InOrder(up));
  const std::vector<double> delays = OneWaySeconds(up);
  std::printf("one-way delay with 4 ms variation: mean %.2f ms, standard deviation %.2f ms\n",
              mean(delays) / kMs, stddev(delays) / kMs);
  EXPECT_NEAR(mean(delays), 20 * kMs, 1 * kMs);
  EXPECT_NEAR(stddev(delays), 4 * kMs, 1 * kMs);

  // Round trips of independent samples: the sum of two directions' variation,
  // so consecutive ones differ by 2σ·sqrt(2/π) ≈ 6.4 ms on average.
  ASSERT_GE(samples.size(), 50u);
  const double jitter = JitterSeconds(samples);
  std::printf("probe: %zu round trips, median %.2f ms, jitter %.2f ms (about 6.4 expected)\n",
              samples.size(), MedianSeconds(samples) / kMs, jitter / kMs);
  EXPECT_NEAR(MedianSeconds(samples), 40 * kMs, 2 * kMs);
  EXPECT_NEAR(jitter, 6.4 * kMs, 2 * kMs);
}

class LinkWithPeersTest : public LinkEmulatorTest {
 protected:
  void SetUp() override {
    LinkEmulatorTest::SetUp();
    if (IsSkipped()) return;
    if (RunCommand({"sh", "-c", "command -v curl"}).exitCode != 0) {
      GTEST_SKIP() << "curl is not installed";
    }
  }
};

// curl's own figures for one transfer.
struct CurlFigures {
  double bytes = 0;
  double start = 0;  // seconds from the start: first byte received, or upload begun
  double total = 0;
};

CurlFigures runCurl(NetworkNamespace& ns, const std::vector<std::string>& args,
                    const std::string& format) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail",    "--http1.1", "--max-time",
                                   "60",   "-o",  "/dev/null", "-w",        format};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = ns.Run(argv, 90s);
  if (r.exitCode != 0) throw std::runtime_error("curl: " + r.output);
  CurlFigures f;
  if (std::sscanf(r.output.c_str(), "%lf %lf %lf", &f.bytes, &f.start, &f.total) != 3) {
    throw std::runtime_error("curl printed: " + r.output);
  }
  return f;
}

TEST_F(LinkWithPeersTest, CurlThroughAnHttpsPeerGetsTheSetRate) {
  constexpr const char* kHost = "rate.vemora-link.test";
  LinkSettings settings;
  settings.down = delayOnly(5ms);
  settings.down.rateBitsPerSecond = 40'000'000;
  settings.down.bufferPackets = kDeepBuffer;
  settings.up = delayOnly(5ms);
  settings.up.rateBitsPerSecond = 10'000'000;
  settings.up.bufferPackets = kDeepBuffer;
  auto link = LinkEmulator::Create(settings, {kHost});
  TestCa ca;
  link->Client().TrustCa(ca.BundlePath());
  auto peer = InNetworkNamespace(link->Server().Name(), [&] {
    return std::make_unique<HttpsPeer>(
        ca,
        [](const ReceivedRequest& r) {
          if (r.method == "GET") return Reply{.generatedBytes = 10'000'000};
          return Reply{.body = "ok"};
        },
        PeerOptions{.names = {kHost}});
  });
  const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(peer->Port());

  // The rate over the body, from its first byte on: the set-up round trips are
  // the link's delay, not its rate. IP and TCP headers take 52 of every 1500
  // bytes, so the payload can reach 96.5 % of the set rate.
  const auto [get, down] = whileKeptUp(*link, [&] {
    return runCurl(link->Client(), {url + "/10MB"},
                   "%{size_download} %{time_starttransfer} %{time_total}");
  });
  const double downMbit = get.bytes * 8 / (get.total - get.start) / 1e6;

  const std::string body = link->Client().TempDir() / "upload.bin";
  WriteFile(body, std::string(2'500'000, 'u'));
  const auto [post, up] = whileKeptUp(*link, [&] {
    return runCurl(link->Client(),
                   {"-H", "Content-Type: application/octet-stream", "-H",
                    "Expect:", "--data-binary", "@" + body, url + "/post"},
                   "%{size_upload} %{time_pretransfer} %{time_total}");
  });
  const double upMbit = post.bytes * 8 / (post.total - post.start) / 1e6;
  std::printf("curl: download %.2f Mbit/s (set 40), upload %.2f Mbit/s (set 10)\n", downMbit,
              upMbit);
  EXPECT_NEAR(downMbit, 40, 40 * 0.05);
  EXPECT_NEAR(upMbit, 10, 10 * 0.05);
  std::printf("download: %s\nupload: %s\n", down.Describe().c_str(), up.Describe().c_str());
}

TEST_F(LinkEmulatorTest, AForwarderThatStandsStillIsReported) {
  // Nothing lost, but packets held up for 60 ms: the figures of that moment
  // are not the link's, and the counters say so.
  LinkSettings settings;
  settings.down = delayOnly(5ms);
  settings.up = delayOnly(5ms);
  auto link = LinkEmulator::Create(settings);
  DatagramSocket client(link->Client().Name());
  DatagramSocket server(link->Server().Name());
  const LinkStats before = link->Stats();
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    kill(link->ForwarderPid(), SIGSTOP);
    std::this_thread::sleep_for(60ms);
    kill(link->ForwarderPid(), SIGCONT);
  });
  const auto arrivals =
      SendDatagrams(client, server, LinkEmulator::kServerAddress, {.count = 200, .pause = 2ms});
  stopper.join();
  const LinkStats during = link->Stats().Since(before);
  EXPECT_EQ(arrivals.size(), 200u) << "held up, not lost";
  EXPECT_GT(during.up.stalled, 0u) << during.Describe();
  EXPECT_GE(during.up.maxLate, 40ms) << during.Describe();
  EXPECT_TRUE(during.Overloaded()) << during.Describe();
}

// The exporter's figures from the "Vemora results" line: download, ping, upload.
bool resultsOf(const std::vector<LogLine>& log, double& download, double& ping, double& upload) {
  static const std::regex re(R"(Vemora results: map\[download:(\S+) ping:(\S+) upload:(\S+)\])");
  for (const LogLine& line : log) {
    std::smatch m;
    if (std::regex_match(line.message, m, re)) {
      download = std::stod(m[1]);
      ping = std::stod(m[2]);
      upload = std::stod(m[3]);
      return true;
    }
  }
  return false;
}

TEST_F(LinkWithPeersTest, TheExporterMeasuresTheLinkToTheSimulatedInternetsPeers) {
  // The simulated internet's peers, unchanged, in the server namespace; the
  // exporter, unchanged, in the client namespace, where the built-in hosts
  // resolve to the far side of the link.
  const BuiltInEndpoints endpoints = ReadBuiltInEndpoints();
  const std::vector<std::string> hosts = endpoints.Hosts();
  LinkSettings settings;
  settings.down = delayOnly(10ms);
  settings.down.rateBitsPerSecond = 50'000'000;
  settings.down.bufferPackets = kDeepBuffer;
  settings.up = delayOnly(10ms);
  settings.up.rateBitsPerSecond = 20'000'000;
  settings.up.bufferPackets = kDeepBuffer;
  auto link = LinkEmulator::Create(settings, hosts);
  TestCa ca;
  link->Client().TrustCa(ca.BundlePath());
  std::vector<std::unique_ptr<HttpsPeer>> peers;
  for (const std::uint16_t port : endpoints.Ports()) {
    peers.push_back(InNetworkNamespace(link->Server().Name(), [&] {
      return std::make_unique<HttpsPeer>(
          ca,
          [](const ReceivedRequest& r) {
            if (r.method == "GET") return Reply{.generatedBytes = 10'000'000};
            return Reply{.headers = {{"Content-Type", "application/json"}}, .body = "{}"};
          },
          PeerOptions{.names = hosts, .port = port});
    }));
  }
  ExporterUnderTest exporter(link->Client());
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();
  const RawResponse scrape = exporter.Request("GET", "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.raw << "\n" << exporter.Output();

  double download = 0, ping = 0, upload = 0;
  ASSERT_TRUE(resultsOf(exporter.Log(), download, ping, upload)) << exporter.LogText();
  std::printf(
      "exporter through 50/20 Mbit/s, 20 ms: download %.2f, upload %.2f Mbit/s, "
      "ping %.0f ms\n",
      download, upload, ping);
  // A HEAD round trip crosses the link once each way: at least the set 20 ms.
  // The first sample also carries the TCP and TLS set-up, three round trips more.
  EXPECT_GE(ping, 20);
  EXPECT_LT(ping, 20 + 3 * 20);
  // The link bounds the transfers from above; slow start and the set-up round
  // trips keep them below it.
  EXPECT_LE(download, 50);
  EXPECT_GE(download, 50.0 / 3);
  EXPECT_LE(upload, 20);
  EXPECT_GE(upload, 20.0 / 4);
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
  const LinkStats stats = link->Stats();
  EXPECT_GT(stats.down.deliveredBytes, 10'000'000u) << "the download crossed the link";
  EXPECT_GT(stats.up.deliveredBytes, 1'000'000u) << "the upload crossed the link";
}

}  // namespace
}  // namespace vemora::testing
