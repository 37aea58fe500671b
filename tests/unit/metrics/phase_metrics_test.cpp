// The phase, retransmission and family series as a scrape shows them.
#include "metrics/phase_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "metrics/family_metrics.hpp"
#include "platform/prom/handler.hpp"

namespace vemora::metrics {
namespace {

// Marks a phase that has no value. Such a phase gives no line in the scrape, while a 0 gives a
// line that reads 0, so the two are not interchangeable in the tests below.
constexpr std::nullopt_t kNone = std::nullopt;

// Fills a Phases by position. The first four can be kNone, but transfer and redirect are plain
// numbers, so an entry built here brings at least those two lines, even when both are 0.
measure::Phases phases(std::optional<double> resolve, std::optional<double> connect,
                       std::optional<double> tls, std::optional<double> processing, double transfer,
                       double redirect) {
  measure::Phases p;
  p.resolve = resolve;
  p.connect = connect;
  p.tls = tls;
  p.processing = processing;
  p.transfer = transfer;
  p.redirect = redirect;
  return p;
}

// Takes one metric through the whole scrape path: into a collector registry of this namespace,
// that into a prom::Registry, and out through the handler. The empty arguments to Serve yield the
// text format.
std::string serve(const std::shared_ptr<Metric>& metric) {
  auto collectors = std::make_shared<Registry>();
  collectors->Register(metric);
  auto registry = std::make_shared<prom::Registry>();
  // A failed registration returns its message in place of the body, so the comparison in the
  // calling test fails and prints the reason.
  if (Error err = registry->Register(collectors)) return err.Message();
  return prom::Handler(registry).Serve("", "").body;
}

// The tests compare whole bodies, so a changed help text or type has to be changed in these three
// heads as well.
const std::string kPhaseHead =
    "# HELP vemora_http_phase_duration_seconds Seconds of each phase of the probe's latest "
    "successful request: resolve, connect and tls from the latest one that set up its "
    "connection, processing (to the first byte of the answer), transfer and redirect from the "
    "latest.\n# TYPE vemora_http_phase_duration_seconds gauge\n";
const std::string kRatioHead =
    "# HELP vemora_tcp_retransmit_ratio Bytes sent again over bytes sent by the latest "
    "successful upload's TCP connection.\n# TYPE vemora_tcp_retransmit_ratio gauge\n";
const std::string kRetransmittedHead =
    "# HELP vemora_tcp_retransmitted_bytes_total Bytes the upload's TCP connections sent again "
    "since start (tcpi_bytes_retrans).\n# TYPE vemora_tcp_retransmitted_bytes_total counter\n";

// Over one family: no family label; the upload's phases have no processing,
// the download has not set up a connection yet in this client's life (reused).
TEST(PhaseSeries, OneFamily) {
  measure::Diagnostics d;
  // The first index is the probe (0 ping, 1 download, 2 upload), the second the family (0 for
  // IPv4, 1 for IPv6). Here only IPv6 entries are filled, which matches the 6s in probeFamily
  // below.
  d.phases[0][1] = phases(0.001, 0.04, 0.041, 0.045, 0.0001, 0);
  d.phases[1][1] = phases(kNone, kNone, kNone, 0.05, 4.5, 0.09);
  d.phases[2][1] = phases(0, 0.04, 0.04, kNone, 1.25, 0);
  // The counter adds up both families, 100 + 10500 = 10600, even though no label tells them apart
  // here. The ratio is not a sum: only entry 1 is given one, and its 0.01 is shown as it is.
  d.uploadRetransmission[0].retransmittedBytes = 100;
  d.uploadRetransmission[1] = {.retransmittedBytes = 10'500, .ratio = 0.01};
  d.probeFamily = {6, 6, 6};
  // Series are sorted by phase and then by probe, whatever order the entries were filled in. Ping
  // has all six phases, upload five and download three, which makes 14 lines.
  EXPECT_EQ(serve(NewPhaseMetrics([d] { return d; })),
            kPhaseHead +
                "vemora_http_phase_duration_seconds{phase=\"connect\",probe=\"ping\"} 0.04\n"
                "vemora_http_phase_duration_seconds{phase=\"connect\",probe=\"upload\"} 0.04\n"
                "vemora_http_phase_duration_seconds{phase=\"processing\",probe=\"download\"} 0.05\n"
                "vemora_http_phase_duration_seconds{phase=\"processing\",probe=\"ping\"} 0.045\n"
                "vemora_http_phase_duration_seconds{phase=\"redirect\",probe=\"download\"} 0.09\n"
                "vemora_http_phase_duration_seconds{phase=\"redirect\",probe=\"ping\"} 0\n"
                "vemora_http_phase_duration_seconds{phase=\"redirect\",probe=\"upload\"} 0\n"
                "vemora_http_phase_duration_seconds{phase=\"resolve\",probe=\"ping\"} 0.001\n"
                "vemora_http_phase_duration_seconds{phase=\"resolve\",probe=\"upload\"} 0\n"
                "vemora_http_phase_duration_seconds{phase=\"tls\",probe=\"ping\"} 0.041\n"
                "vemora_http_phase_duration_seconds{phase=\"tls\",probe=\"upload\"} 0.04\n"
                "vemora_http_phase_duration_seconds{phase=\"transfer\",probe=\"download\"} 4.5\n"
                "vemora_http_phase_duration_seconds{phase=\"transfer\",probe=\"ping\"} 0.0001\n"
                "vemora_http_phase_duration_seconds{phase=\"transfer\",probe=\"upload\"} 1.25\n" +
                kRatioHead + "vemora_tcp_retransmit_ratio{direction=\"upload\"} 0.01\n" +
                kRetransmittedHead +
                "vemora_tcp_retransmitted_bytes_total{direction=\"upload\"} 10600\n");
}

// `both`: every series tells the family; a family that never uploaded shows no
// ratio and no counter.
TEST(PhaseSeries, ByFamily) {
  measure::Diagnostics d;
  // This switch adds the ip_family label. With it, both families' entries of the same probe appear
  // side by side, here ping over IPv4 at 0.02 and over IPv6 at 0.05.
  d.byFamily = true;
  d.phases[0][0] = phases(kNone, kNone, kNone, 0.02, 0, 0);
  d.phases[0][1] = phases(kNone, kNone, kNone, 0.05, 0, 0);
  // Zeros that are set explicitly count as known figures and appear as 0. Entry 1 is left
  // untouched, and that is what keeps IPv6 out of both retransmission series.
  d.uploadRetransmission[0] = {.retransmittedBytes = 0, .ratio = 0};
  EXPECT_EQ(serve(NewPhaseMetrics([d] { return d; })),
            kPhaseHead +
                "vemora_http_phase_duration_seconds{ip_family=\"4\",phase=\"processing\",probe="
                "\"ping\"} 0.02\n"
                "vemora_http_phase_duration_seconds{ip_family=\"4\",phase=\"redirect\",probe="
                "\"ping\"} 0\n"
                "vemora_http_phase_duration_seconds{ip_family=\"4\",phase=\"transfer\",probe="
                "\"ping\"} 0\n"
                "vemora_http_phase_duration_seconds{ip_family=\"6\",phase=\"processing\",probe="
                "\"ping\"} 0.05\n"
                "vemora_http_phase_duration_seconds{ip_family=\"6\",phase=\"redirect\",probe="
                "\"ping\"} 0\n"
                "vemora_http_phase_duration_seconds{ip_family=\"6\",phase=\"transfer\",probe="
                "\"ping\"} 0\n" +
                kRatioHead +
                "vemora_tcp_retransmit_ratio{direction=\"upload\",ip_family=\"4\"} 0\n" +
                kRetransmittedHead +
                "vemora_tcp_retransmitted_bytes_total{direction=\"upload\",ip_family=\"4\"} 0\n");
}

TEST(FamilySeries, ProtocolAndEachFamilysResults) {
  measure::Diagnostics d;
  // The order is ping, download, upload. A 0 means no family is known for that probe, so upload
  // gets no line rather than a line with the value 0.
  d.probeFamily = {6, 4, 0};
  // With d.families not yet set, the protocol family is the entire body: the per-family latency
  // and throughput series do not even show their HELP and TYPE lines.
  EXPECT_EQ(serve(NewFamilyMetrics([d] { return d; })),
            "# HELP vemora_probe_ip_protocol IP version (4 or 6) of the probe's latest successful "
            "measurement that its gauge shows.\n# TYPE vemora_probe_ip_protocol gauge\n"
            "vemora_probe_ip_protocol{probe=\"download\"} 4\n"
            "vemora_probe_ip_protocol{probe=\"ping\"} 6\n");
  d.families[0] = measure::FamilyResults{
      .pingSeconds = 0.0201, .downloadBytesPerSecond = 2.4e6, .uploadBytesPerSecond = 0};
  // A default FamilyResults is still a present entry: IPv6 then shows latency 0 and download 0
  // instead of being dropped.
  d.families[1] = measure::FamilyResults{};
  // The lambda holds its own copy of d, so the metric served above would not see the new families;
  // a second metric has to be built after the change.
  const std::string body = serve(NewFamilyMetrics([d] { return d; }));
  // Searching for neighbouring lines as one string also checks their order, with family 4 before
  // family 6.
  EXPECT_NE(body.find("vemora_ip_family_latency_seconds{ip_family=\"4\"} 0.0201\n"
                      "vemora_ip_family_latency_seconds{ip_family=\"6\"} 0\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("vemora_ip_family_throughput_bytes_per_second{direction=\"download\","
                      "ip_family=\"4\"} 2.4e+06\n"
                      "vemora_ip_family_throughput_bytes_per_second{direction=\"download\","
                      "ip_family=\"6\"} 0\n"
                      "vemora_ip_family_throughput_bytes_per_second{direction=\"upload\","
                      "ip_family=\"4\"} 0\n"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace vemora::metrics
