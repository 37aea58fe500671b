// Where a measurement's time goes, as the unmodified exporter reports it
// through emulated links: the request phases on a 40 ms round trip against
// curl's own timings of the same request in the same namespace, the upload's
// retransmissions on a lossy and a clean link against the loss the link
// applied, and the two address families on paths whose round trips differ by
// 30 ms, and on a namespace with no IPv6 route.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/link_emulator.hpp"
#include "support/process.hpp"
#include "support/simulated_internet.hpp"

namespace vemora::testing {
namespace {

using namespace std::chrono_literals;

Reply peer(const ReceivedRequest& r) {
  return MeasurementReply(r, 2'000'000);
}

double at(const std::map<std::string, double>& series, const std::string& name) {
  const auto it = series.find(name);
  if (it == series.end()) {
    ADD_FAILURE() << "no series " << name;
    return -1;
  }
  return it->second;
}

std::string phase(const char* probe, const char* name, const char* family = nullptr) {
  std::string s = "vemora_http_phase_duration_seconds{";
  if (family != nullptr) s += std::string("ip_family=\"") + family + "\",";
  return s + "phase=\"" + name + "\",probe=\"" + probe + "\"}";
}

LinkDirection direction(std::chrono::microseconds delay, double loss = 0) {
  LinkDirection d;
  d.delay = delay;
  d.rateBitsPerSecond = 20'000'000;
  d.bufferPackets = 0;  // no drop-tail: only the loss setting drops
  d.loss = loss;
  return d;
}

LinkSettings link(std::chrono::microseconds oneWay) {
  LinkSettings s;
  s.down = direction(oneWay);
  s.up = direction(oneWay);
  return s;
}

// curl's set-up phases of one request in seconds (-w figures).
struct CurlTimes {
  double connect = 0;  // time_connect - time_namelookup
  double tls = 0;      // time_appconnect - time_connect
  std::string tlsVersion;
};

// `count` requests to `url` from one curl process, each on a connection of
// its own without TLS session resumption, as the exporter's set-ups are: the
// first pays for the process's TLS start (OpenSSL fetching its algorithms),
// the later ones only for their handshakes.
std::vector<CurlTimes> curlTimes(const NetworkNamespace& ns, const std::string& url, int count,
                                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {
      "curl",       "-sS",
      "-v",         "--http1.1",
      "--max-time", "20",
      "-I",         "--no-sessionid",
      "-H",         "Connection: close",
      "-w",         "TIMES %{time_namelookup} %{time_connect} %{time_appconnect}\n"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (int i = 0; i < count; ++i) {
    argv.insert(argv.end(), {"-o", "/dev/null", url});
  }
  const CommandResult r = ns.Run(argv);
  if (r.exitCode != 0) throw std::runtime_error("curl: " + r.output);
  std::string version;
  if (const auto v = r.output.find("SSL connection using "); v != std::string::npos) {
    version = r.output.substr(v + 21, r.output.find(' ', v + 21) - v - 21);
  }
  std::vector<CurlTimes> out;
  for (std::size_t pos = r.output.find("TIMES "); pos != std::string::npos;
       pos = r.output.find("TIMES ", pos + 6)) {
    std::istringstream in(r.output.substr(pos + 6, r.output.find('\n', pos) - pos - 6));
    double lookup = 0;
    double connect = 0;
    double app = 0;
    in >> lookup >> connect >> app;
    out.push_back(
        CurlTimes{.connect = connect - lookup, .tls = app - connect, .tlsVersion = version});
  }
  if (out.size() != static_cast<std::size_t>(count)) {
    throw std::runtime_error("curl printed: " + r.output);
  }
  return out;
}

struct Scrape {
  std::map<std::string, double> series;
  std::vector<LogLine> log;
  std::vector<ReceivedRequest> requests;
  // Whether a forwarder of the link did not keep up meanwhile: the figures are
  // then the machine's, not the link's.
  bool overloaded = false;
  std::string link;
};

Scrape scrape(SimulatedInternet& internet, const std::string& config) {
  LinkEmulator& link = *internet.Link();
  const LinkStats before = link.Stats();
  const LinkStats before6 = link.Ipv6Stats();
  ExporterUnderTest exporter(internet.Namespace(), {}, 9119, config);
  if (!exporter.WaitUntilListening(60s)) throw std::runtime_error(exporter.Output());
  const RawResponse r = exporter.Request("GET", "/metrics");
  if (r.status != 200) throw std::runtime_error(r.raw + exporter.Output());
  const LinkStats d = link.Stats().Since(before);
  const LinkStats d6 = link.Ipv6Stats().Since(before6);
  return Scrape{SeriesOf(r.body), exporter.Log(), internet.Requests(),
                d.Overloaded() || d6.Overloaded(), d.Describe() + "\n  " + d6.Describe()};
}

std::size_t countLines(const std::vector<LogLine>& log, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const LogLine& l) {
    return l.message.find(part) != std::string::npos;
  }));
}

class DiagnosticsOverALink : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = LinkUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "link emulator unavailable: " << reason;
    if (RunCommand({"sh", "-c", "command -v curl"}).exitCode != 0) {
      GTEST_SKIP() << "curl is not installed";
    }
  }
};

// 20 ms each way: a TCP connect and a TLS 1.3 handshake take one round trip
// each. Each cycle of a fresh exporter sets up one connection per probe, each
// to an endpoint of its own; curl sets up its own to the latency endpoint in
// the same namespace in between. Both phases hold the client's own work too
// (key exchange, certificate checks), which on a machine shared by several
// builds adds anything from 2 to 20 ms; the least of several set-ups is the
// link's figure (with the least of that work), for the exporter as for curl.
// The namespace trusts the test CA alone: with the system's roots as well,
// OpenSSL parses some 140 certificates for each new connection, which the TLS
// phase rightly includes.
TEST_F(DiagnosticsOverALink, PhasesOnA40MsRoundTripAgreeWithCurl) {
  SimulatedInternet internet(peer,
                             SimulatedInternetOptions{.link = link(20ms), .trustTestCaOnly = true});
  const std::string url = internet.Endpoints().ping.front().url;
  std::vector<double> connects;
  std::vector<double> tlss;
  std::vector<double> curlConnects;
  std::vector<double> curlTlss;
  std::string tlsVersion;
  Scrape s;
  for (int round = 0; round < 3; ++round) {
    s = scrape(internet, "measurement:\n  quality_metrics: true\n");
    for (const char* probe : {"ping", "download", "upload"}) {
      connects.push_back(at(s.series, phase(probe, "connect")));
      tlss.push_back(at(s.series, phase(probe, "tls")));
      std::printf(
          "%-8s resolve %6.2f  connect %6.2f  tls %6.2f  processing %6.2f  transfer "
          "%7.2f ms\n",
          probe, at(s.series, phase(probe, "resolve")) * 1e3, connects.back() * 1e3,
          tlss.back() * 1e3,
          s.series.count(phase(probe, "processing")) != 0
              ? at(s.series, phase(probe, "processing")) * 1e3
              : -1.0,
          at(s.series, phase(probe, "transfer")) * 1e3);
    }
    for (const CurlTimes& t : curlTimes(internet.Namespace(), url, 4)) {
      curlConnects.push_back(t.connect);
      curlTlss.push_back(t.tls);
      tlsVersion = t.tlsVersion;
      std::printf("curl     connect %6.2f  tls %6.2f ms (%s)\n", t.connect * 1e3, t.tls * 1e3,
                  t.tlsVersion.c_str());
    }
  }
  const auto least = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  std::printf("least: exporter connect %.2f ms, tls %.2f ms; curl connect %.2f ms, tls %.2f ms\n",
              least(connects) * 1e3, least(tlss) * 1e3, least(curlConnects) * 1e3,
              least(curlTlss) * 1e3);
  EXPECT_EQ(tlsVersion, "TLSv1.3");
  EXPECT_NEAR(least(connects), 0.040, 0.003);
  // A TLS 1.3 handshake is one round trip plus both ends' work (contexts, key
  // exchange, signature), a few milliseconds on this shared machine: curl,
  // alongside, shows the same (below).
  EXPECT_GE(least(tlss), 0.037);
  EXPECT_LE(least(tlss), 0.047);
  EXPECT_NEAR(least(connects), least(curlConnects), 0.002);
  EXPECT_NEAR(least(tlss), least(curlTlss), 0.002);
  // Every set-up took its round trips and no phase is missing.
  for (const double c : connects) EXPECT_GE(c, 0.039);
  for (const double t : tlss) EXPECT_GE(t, 0.039);
  // A HEAD answered at once: a round trip to its first byte.
  EXPECT_GE(at(s.series, phase("ping", "processing")), 0.039);
  EXPECT_EQ(s.series.count(phase("upload", "processing")), 0u);
  // 2 MB at 20 Mbit/s: most of a second.
  EXPECT_GT(at(s.series, phase("download", "transfer")), 0.7);
}

// The upload's retransmissions against the loss the link applied to the
// upload direction at the same time: 1 % on one link, none on the other.
TEST_F(DiagnosticsOverALink, UploadRetransmissionsFollowTheLinksLoss) {
  struct Case {
    const char* name;
    double loss;
    double low;
    double high;
  };
  for (const Case& c :
       {Case{"1 % loss on the upload", 0.01, 0.005, 0.02}, Case{"clean link", 0, 0, 0.001}}) {
    LinkSettings settings = link(10ms);
    settings.up.loss = c.loss;
    // Again (three runs at most) when the forwarder fell behind: a busy machine's
    // late packets make the sender retransmit what the link did not lose.
    std::optional<SimulatedInternet> internet;
    std::optional<Scrape> scraped;
    LinkStats d;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      internet.emplace(peer, SimulatedInternetOptions{.link = settings});
      const LinkStats before = internet->Link()->Stats();
      scraped = scrape(*internet, "measurement:\n  quality_metrics: true\n");
      d = internet->Link()->Stats().Since(before);
      if (!d.Overloaded()) break;
      std::printf("the link did not keep up: %s\n", d.Describe().c_str());
    }
    const Scrape& s = *scraped;
    const double ratio = at(s.series, "vemora_tcp_retransmit_ratio{direction=\"upload\"}");
    const double bytes = at(s.series, "vemora_tcp_retransmitted_bytes_total{direction=\"upload\"}");
    std::printf(
        "%s: retransmit ratio %.3f %% (%.0f bytes sent again); the link lost %.3f %% of "
        "%llu packets upstream\n  %s\n",
        c.name, ratio * 100, bytes,
        100.0 * static_cast<double>(d.up.lost) /
            static_cast<double>(std::max<std::uint64_t>(1, d.up.packets)),
        static_cast<unsigned long long>(d.up.packets), d.Describe().c_str());
    EXPECT_GE(ratio, c.low) << c.name;
    EXPECT_LE(ratio, c.high) << c.name;
    EXPECT_FALSE(d.Overloaded()) << c.name << ": " << d.Describe();
  }
}

// IPv4 over a link with a 20 ms round trip, IPv6 over one with 50 ms: each
// probe runs over each family, the gauges show IPv6's results (the family
// `any` would have chosen), and the families' own series show the 30 ms.
TEST_F(DiagnosticsOverALink, BothFamiliesOnPathsThirtyMillisecondsApart) {
  LinkSettings settings = link(10ms);
  settings.ipv6 = LinkSettings::Ipv6::kOwnLink;
  settings.ipv6Down = direction(25ms);
  settings.ipv6Up = direction(25ms);
  // Again (three runs at most) when a forwarder did not keep up.
  std::unique_ptr<SimulatedInternet> internet;
  Scrape s;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    internet =
        std::make_unique<SimulatedInternet>(peer, SimulatedInternetOptions{.link = settings});
    s = scrape(*internet, "measurement:\n  quality_metrics: true\n  ip_family: both\n");
    if (!s.overloaded) break;
    std::printf("the links did not keep up: %s\n", s.link.c_str());
  }
  EXPECT_FALSE(s.overloaded) << s.link;
  const std::string url = internet->Endpoints().ping.front().url;
  const CurlTimes four = curlTimes(internet->Namespace(), url, 1, {"-4"}).front();
  const CurlTimes six = curlTimes(internet->Namespace(), url, 1, {"-6"}).front();

  const double v4 = at(s.series, "vemora_ip_family_latency_seconds{ip_family=\"4\"}");
  const double v6 = at(s.series, "vemora_ip_family_latency_seconds{ip_family=\"6\"}");
  std::printf(
      "latency IPv4 %.2f ms, IPv6 %.2f ms (difference %.2f ms); curl connect IPv4 %.2f "
      "ms, IPv6 %.2f ms (difference %.2f ms); vemora_ping %.0f\n",
      v4 * 1e3, v6 * 1e3, (v6 - v4) * 1e3, four.connect * 1e3, six.connect * 1e3,
      (six.connect - four.connect) * 1e3, at(s.series, "vemora_ping"));
  EXPECT_NEAR(v6 - v4, 0.030, 0.003);
  EXPECT_NEAR(v6 - v4, six.connect - four.connect, 0.003);
  // Every probe connected over each family: the least connect of each is its
  // path's round trip (the others hold the client's own work on a busy machine).
  std::vector<double> connect4;
  std::vector<double> connect6;
  for (const char* probe : {"ping", "download", "upload"}) {
    EXPECT_EQ(at(s.series, std::string("vemora_probe_ip_protocol{probe=\"") + probe + "\"}"), 6)
        << probe;
    connect4.push_back(at(s.series, phase(probe, "connect", "4")));
    connect6.push_back(at(s.series, phase(probe, "connect", "6")));
  }
  EXPECT_NEAR(*std::min_element(connect4.begin(), connect4.end()), 0.020, 0.003);
  EXPECT_NEAR(*std::min_element(connect6.begin(), connect6.end()), 0.050, 0.003);
  // The gauge shows IPv6's result.
  EXPECT_TRUE(LogInOrder(
      s.log, {Matching("INFO", "IPv6 results: map\\[download:[0-9.e+]+ ping:" +
                                   std::to_string(static_cast<int>(at(s.series, "vemora_ping"))) +
                                   " upload:[0-9.e+]+\\]"),
              Matching("INFO", "IPv4 results: map\\[.*\\]")}));
  for (const char* family : {"4", "6"}) {
    EXPECT_GT(at(s.series, std::string("vemora_ip_family_throughput_bytes_per_second{direction="
                                       "\"download\",ip_family=\"") +
                               family + "\"}"),
              0)
        << family;
  }
  // Each family's requests reached the peers over it.
  std::size_t overSix = 0;
  std::size_t overFour = 0;
  for (const auto& r : s.requests) {
    if (r.address == LinkEmulator::kServerAddress6) ++overSix;
    if (r.address == "::ffff:127.0.0.1") ++overFour;
  }
  EXPECT_EQ(overSix + overFour, s.requests.size());
  EXPECT_GE(overSix, 7u);  // 5 latency samples at least, a download, an upload
  EXPECT_GE(overFour, 7u);
  EXPECT_EQ(countLines(s.log, "Measuring over IPv6"), 1u);
  EXPECT_EQ(countLines(s.log, "Measuring over IPv4"), 1u);
}

// The host names resolve over IPv6 too, but the namespace has no IPv6 route:
// with `both` the IPv6 probes fail and say so, their figures read 0 and the
// gauges show IPv4; with `ipv6` every probe fails the same way.
TEST_F(DiagnosticsOverALink, NoIpv6RouteFailsThatFamilyOnly) {
  SimulatedInternet internet(peer, SimulatedInternetOptions{.link = link(5ms)});
  const std::string hostsFile = "/etc/netns/" + internet.Namespace().Name() + "/hosts";
  std::string hosts = ReadFile(hostsFile);
  for (const std::string& host : internet.Endpoints().Hosts()) {
    hosts += std::string(LinkEmulator::kServerAddress6) + "\t" + host + "\n";
  }
  WriteFile(hostsFile, hosts);

  const Scrape both = scrape(internet, "measurement:\n  ip_family: both\n");
  EXPECT_GT(at(both.series, "vemora_ping"), 0);
  EXPECT_GT(at(both.series, "vemora_download"), 0);
  EXPECT_GT(at(both.series, "vemora_upload"), 0);
  EXPECT_EQ(at(both.series, "vemora_probe_ip_protocol{probe=\"ping\"}"), 4);
  EXPECT_GT(at(both.series, "vemora_ip_family_latency_seconds{ip_family=\"4\"}"), 0);
  EXPECT_EQ(at(both.series, "vemora_ip_family_latency_seconds{ip_family=\"6\"}"), 0);
  EXPECT_EQ(at(both.series,
               "vemora_ip_family_throughput_bytes_per_second{direction=\"upload\","
               "ip_family=\"6\"}"),
            0);
  const std::size_t noRoute = countLines(both.log, "(no IPv6 route)");
  for (const auto& l : both.log) {
    if (l.message.find("(no IPv6 route)") != std::string::npos) {
      std::printf("%s %s\n", l.level.c_str(), l.message.c_str());
      break;
    }
  }
  EXPECT_GE(noRoute, 3u);
  EXPECT_TRUE(LogInOrder(
      both.log, {Exactly("INFO", "Measuring over IPv6"),
                 Matching("ERROR", "Download test failed: .*\\(no IPv6 route\\)"),
                 Exactly("INFO", "Measuring over IPv4"), Matching("INFO", "Download: .* Mbps")}));

  const Scrape only6 = scrape(internet, "measurement:\n  ip_family: ipv6\n");
  EXPECT_EQ(at(only6.series, "vemora_ping"), 0);
  EXPECT_EQ(at(only6.series, "vemora_download"), 0);
  EXPECT_EQ(at(only6.series, "vemora_upload"), 0);
  EXPECT_EQ(only6.series.count("vemora_probe_ip_protocol{probe=\"ping\"}"), 0u);
  EXPECT_TRUE(
      LogInOrder(only6.log, {Matching("ERROR", "Download test failed: .*\\(no IPv6 route\\)"),
                             Matching("ERROR", "Upload test failed: .*\\(no IPv6 route\\)")}));
}

}  // namespace
}  // namespace vemora::testing
