// The quality series as the unmodified exporter measures them through an
// emulated 20 Mbit/s link with a 20 ms round trip: idle latency, the queueing
// delay that a deep bottleneck buffer adds under load and a shallow one does
// not, the sustained rate and its confidence, and the fallback to requests on
// the latency connection where the peer does not negotiate TCP timestamps.
//
// The peers send with cubic, set per socket (TCP_CONGESTION): the namespaces
// default to bbr, which keeps its queue near one round trip and would not fill
// a deep buffer the way most senders on the internet do.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/link_emulator.hpp"
#include "support/simulated_internet.hpp"

namespace vemora::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kRate = 20'000'000;
constexpr auto kOneWay = 10ms;  // each way: a round trip of 20 ms
// The most the link carries: IP packets at the set rate.
constexpr double kLinkBytesPerSecond = kRate / 8.0;
constexpr const char* kQualityOn = "measurement:\n  quality_metrics: true\n";

LinkSettings linkWithBuffer(std::uint32_t packets) {
  LinkSettings s;
  s.down.delay = kOneWay;
  s.down.rateBitsPerSecond = kRate;
  s.down.bufferPackets = packets;
  s.up = s.down;
  return s;
}

Reply peer(const ReceivedRequest& r) {
  return MeasurementReply(r, 10'000'000);
}

struct Cycle {
  std::map<std::string, double> series;
  std::vector<LogLine> log;
  std::vector<ReceivedRequest> requests;
  LinkStats link;

  [[nodiscard]] double at(const std::string& name) const {
    const auto it = series.find(name);
    if (it == series.end()) {
      ADD_FAILURE() << "no series " << name;
      return -1;
    }
    return it->second;
  }
  static std::string ofDirection(const char* family, const char* direction) {
    return std::string(family) + "{direction=\"" + direction + "\"}";
  }
  [[nodiscard]] double idle() const { return at("vemora_idle_latency_seconds"); }
  [[nodiscard]] double loaded(const char* direction) const {
    return at(ofDirection("vemora_loaded_latency_seconds", direction));
  }
  [[nodiscard]] double sustained(const char* direction) const {
    return at(ofDirection("vemora_sustained_throughput_bytes_per_second", direction));
  }
  [[nodiscard]] double confidence(const char* direction) const {
    return at(ofDirection("vemora_throughput_confidence", direction));
  }
  [[nodiscard]] std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : requests) {
      if (r.method == method) ++n;
    }
    return n;
  }
  // The requests on the latency connection that a transfer's debug line counts.
  [[nodiscard]] std::size_t asked(const char* direction) const {
    static const std::regex re(R"((?:: |jitter from )(\d+) requests to )");
    const std::string l = line(std::string("Loaded latency of the ") + direction + ": ");
    std::smatch m;
    return std::regex_search(l, m, re) ? std::stoul(m[1]) : 0;
  }
  // The message of the debug line that starts with `prefix`, or "".
  [[nodiscard]] std::string line(const std::string& prefix) const {
    for (const auto& l : log) {
      if (l.level == "DEBUG" && l.message.rfind(prefix, 0) == 0) return l.message;
    }
    return "";
  }
  // A series scaled for the log, "-" where the cycle gave none: the print
  // must not fail a test whose assertions expect a figure to be absent.
  [[nodiscard]] std::string shown(const std::string& name, double scale, int digits = 2) const {
    const auto it = series.find(name);
    if (it == series.end()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, it->second * scale);
    return text;
  }
  void print(const char* what) const {
    std::printf(
        "%s: idle %s ms (jitter %s), loaded download %s ms, upload %s ms (jitter %s); sustained "
        "download %s Mbit/s (confidence %s), upload %s Mbit/s (confidence %s); vemora_download "
        "%s Mbit/s\n  %s\n  %s\n  %s\n",
        what, shown("vemora_idle_latency_seconds", 1e3).c_str(),
        shown("vemora_latency_jitter_seconds{state=\"idle\"}", 1e3).c_str(),
        shown(ofDirection("vemora_loaded_latency_seconds", "download"), 1e3).c_str(),
        shown(ofDirection("vemora_loaded_latency_seconds", "upload"), 1e3).c_str(),
        shown("vemora_latency_jitter_seconds{state=\"loaded\"}", 1e3).c_str(),
        shown(ofDirection("vemora_sustained_throughput_bytes_per_second", "download"), 8e-6)
            .c_str(),
        shown(ofDirection("vemora_throughput_confidence", "download"), 1, 0).c_str(),
        shown(ofDirection("vemora_sustained_throughput_bytes_per_second", "upload"), 8e-6).c_str(),
        shown(ofDirection("vemora_throughput_confidence", "upload"), 1, 0).c_str(),
        shown("vemora_download", 1).c_str(), line("Loaded latency of the download").c_str(),
        line("Loaded latency of the upload").c_str(), link.Describe().c_str());
  }
};

// One measurement cycle of the exporter, with the series on, through a fresh
// link; again (three runs at most) when the emulator reports that it did not
// keep up, since such a run's figures are the machine's and not the link's.
Cycle measure(const LinkSettings& settings, bool serverTimestamps = true,
              const Handler& handler = peer) {
  for (int attempt = 1;; ++attempt) {
    SimulatedInternet internet(
        handler, SimulatedInternetOptions{.link = settings, .peerCongestion = "cubic"});
    if (!serverTimestamps) {
      const CommandResult off =
          internet.Link()->Server().Run({"sysctl", "-qw", "net.ipv4.tcp_timestamps=0"});
      if (off.exitCode != 0) throw std::runtime_error("sysctl: " + off.output);
    }
    ExporterUnderTest exporter(internet.Namespace(), {}, 9119, kQualityOn);
    if (!exporter.WaitUntilListening(60s)) throw std::runtime_error(exporter.Output());
    const LinkStats before = internet.Link()->Stats();
    const RawResponse scrape = exporter.Request("GET", "/metrics");
    Cycle c;
    c.link = internet.Link()->Stats().Since(before);
    if (scrape.status != 200) throw std::runtime_error(scrape.raw + exporter.Output());
    c.series = SeriesOf(scrape.body);
    c.log = exporter.Log();
    c.requests = internet.Requests();
    // A clean stop, and nothing a sanitizer would have said.
    EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
    EXPECT_EQ(exporter.Output().find("runtime error"), std::string::npos) << exporter.Output();
    EXPECT_EQ(exporter.Output().find("Sanitizer"), std::string::npos) << exporter.Output();
    if (!c.link.Overloaded() || attempt == 3) {
      if (c.link.Overloaded()) ADD_FAILURE() << "the link did not keep up in three runs";
      return c;
    }
    std::printf("the link did not keep up: %s\n", c.link.Describe().c_str());
  }
}

class QualityOverALink : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = LinkUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "link emulator unavailable: " << reason;
  }
};

TEST_F(QualityOverALink, ADeepBufferBloatsTheDownloadAndAShallowOneDoesNot) {
  const Cycle deep = measure(linkWithBuffer(kDeepBuffer));
  deep.print("deep buffer (256 packets)");
  const Cycle shallow = measure(linkWithBuffer(kShallowBuffer));
  shallow.print("shallow buffer (20 packets)");

  for (const Cycle* c : {&deep, &shallow}) {
    // A HEAD on the kept-alive connection: one round trip of the link, and
    // the little that a busy machine (or a sanitizer build) adds.
    EXPECT_GE(c->idle(), 0.020);
    EXPECT_LE(c->idle(), 0.030);
    // The transfers' own sockets gave the loaded latency; the only requests
    // added are the five further idle samples and the few that take the
    // loaded jitter (20 a transfer at most).
    EXPECT_NE(c->line("Loaded latency of the download: TCP_INFO of the transfer's socket "
                      "(tcpi_rcv_rtt, TCP timestamps)"),
              "");
    EXPECT_NE(c->line("Loaded latency of the upload: TCP_INFO of the transfer's socket "
                      "(tcpi_rtt)"),
              "");
    EXPECT_GE(c->asked("download"), 2u);
    EXPECT_LE(c->asked("download") + c->asked("upload"), 40u);
    EXPECT_EQ(c->count("HEAD"), 10u + c->asked("download") + c->asked("upload"));
    EXPECT_GT(c->at("vemora_latency_jitter_seconds{state=\"loaded\"}"), 0);
    EXPECT_EQ(c->count("GET"), 1u);
    EXPECT_EQ(c->count("POST"), 1u);
    // No more than the link carried, and most of it once ramped up.
    EXPECT_LE(c->sustained("download"), kLinkBytesPerSecond);
    EXPECT_GE(c->sustained("download"), 0.7 * kLinkBytesPerSecond);
    EXPECT_LE(c->sustained("upload"), kLinkBytesPerSecond);
  }
  // 10 MB take four seconds at 20 Mbit/s: well beyond slow start. The shallow
  // buffer loses packets every few hundred milliseconds, so one window that a
  // busy machine delays among its last five may leave it a lower bound (0).
  EXPECT_GE(deep.confidence("download"), 1);
  // A full deep buffer holds 256 packets of 0.6 ms each.
  EXPECT_GE(deep.loaded("download") - deep.idle(), 0.100);
  EXPECT_LE(shallow.loaded("download") - shallow.idle(), 0.020);
}

// 1 % of the packets lost each way: cubic backs off again and again and holds
// the download near a third of the link. The figure is what the transfer held,
// and the confidence must not claim that it is the link's rate.
TEST_F(QualityOverALink, LastingLossMakesTheRateALowerBound) {
  LinkSettings lossy = linkWithBuffer(kDeepBuffer);
  lossy.down.loss = 0.01;
  lossy.up.loss = 0.01;
  const Cycle c = measure(lossy);
  c.print("deep buffer, 1 % loss each way");
  EXPECT_GT(c.link.down.lost, 0u);
  EXPECT_LE(c.sustained("download"), kLinkBytesPerSecond);
  EXPECT_EQ(c.confidence("download"), 0);
}

// A body far too small for the link: 400 kB cross 20 Mbit/s in a fifth of a
// second, slow start included, and the rate never settles before it ends.
TEST_F(QualityOverALink, ABodyTooSmallForTheLinkLeavesTheRateUnsettled) {
  const Cycle c = measure(linkWithBuffer(kDeepBuffer), true, [](const ReceivedRequest& r) {
    if (r.method == "GET") return Reply{.generatedBytes = 400'000};
    return peer(r);
  });
  c.print("deep buffer, a body of 400 kB");
  EXPECT_EQ(c.confidence("download"), 0);
  EXPECT_LE(c.sustained("download"), kLinkBytesPerSecond);
  // A lower bound, but above the mean over the whole request, whose round
  // trips before the first byte and slow start it leaves out.
  EXPECT_GE(c.sustained("download") * 8 / 1e6, c.at("vemora_download"));
}

TEST_F(QualityOverALink, WithoutTimestampsTheDownloadAsksOnTheLatencyConnection) {
  const Cycle c = measure(linkWithBuffer(kDeepBuffer), /*serverTimestamps=*/false);
  c.print("deep buffer, no TCP timestamps");
  const std::string method = c.line("Loaded latency of the download: ");
  static const std::regex re(
      R"(Loaded latency of the download: (\d+) requests to (\S+) on the latency connection )"
      R"(\(no TCP timestamps\), (\d+) bytes of request and answer heads, (\d+) round trips, \d+ under load)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(method, m, re)) << method;
  const int requests = std::stoi(m[1]);
  const int bytes = std::stoi(m[3]);
  std::printf("fallback: %d requests, %d bytes of heads (%.0f per request), %s round trips\n",
              requests, bytes, static_cast<double>(bytes) / requests, m[4].str().c_str());
  EXPECT_GE(requests, 3);
  EXPECT_LE(requests, 20);
  EXPECT_LE(bytes, 20 * 1000) << "a few tens of kB per cycle at most";
  // The requests went to the latency endpoint, on top of its ten samples and
  // those that took the upload's jitter.
  EXPECT_EQ(c.asked("download"), static_cast<std::size_t>(requests));
  EXPECT_EQ(c.count("HEAD"), 10u + c.asked("download") + c.asked("upload"));
  // The upload needs no timestamps: the exporter sends it.
  EXPECT_NE(c.line("Loaded latency of the upload: TCP_INFO of the transfer's socket (tcpi_rtt)"),
            "");
  EXPECT_GE(c.loaded("download") - c.idle(), 0.100);
}

}  // namespace
}  // namespace vemora::testing
