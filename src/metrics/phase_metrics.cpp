/*
 * Exports one diagnostics snapshot as phase durations and upload retransmission figures. The
 * snapshot's byFamily flag picks, on each scrape, between two descriptors of the same metric name,
 * one with the label `ip_family` and one without. With the flag each family gets its own
 * retransmission samples and Collect returns early; without it the families are merged into one
 * set.
 */
#include "metrics/phase_metrics.hpp"

#include <optional>
#include <string>
#include <vector>

#include "metrics/cache.hpp"
#include "metrics/metrics.hpp"

namespace vemora::metrics {
namespace {

// Shared by both descriptors of the metric, so that its name carries the same help text whichever
// label set is in use.
constexpr const char* kPhaseHelp =
    "Seconds of each phase of the probe's latest successful request: resolve, connect and tls "
    "from the latest one that set up its connection, processing (to the first byte of the "
    "answer), transfer and redirect from the latest.";
constexpr const char* kRetransmittedHelp =
    "Bytes the upload's TCP connections sent again since start (tcpi_bytes_retrans).";
constexpr const char* kRatioHelp =
    "Bytes sent again over bytes sent by the latest successful upload's TCP connection.";

// Label values, with the family at the end where the series tell families apart.
std::vector<std::string> labels(std::vector<std::string> values, bool byFamily, int family) {
  // With family 6, {name, "tls"} becomes {name, "tls", "6"}; the family goes last because the
  // ByFamily descriptors name `ip_family` last.
  if (byFamily) values.push_back(std::to_string(family));
  return values;
}

}  // namespace

PhaseMetrics::PhaseMetrics(DiagnosticsSource source)
    : source_(source ? std::move(source) : DiagnosticsSource(cacheDiagnostics)),
      phase_(
          prom::NewDesc("vemora_http_phase_duration_seconds", kPhaseHelp, {"probe", "phase"}, {})),
      phaseByFamily_(prom::NewDesc("vemora_http_phase_duration_seconds", kPhaseHelp,
                                   {"probe", "phase", "ip_family"}, {})),
      retransmitted_(prom::NewDesc("vemora_tcp_retransmitted_bytes_total", kRetransmittedHelp,
                                   {"direction"}, {})),
      retransmittedByFamily_(prom::NewDesc("vemora_tcp_retransmitted_bytes_total",
                                           kRetransmittedHelp, {"direction", "ip_family"}, {})),
      ratio_(prom::NewDesc("vemora_tcp_retransmit_ratio", kRatioHelp, {"direction"}, {})),
      ratioByFamily_(prom::NewDesc("vemora_tcp_retransmit_ratio", kRatioHelp,
                                   {"direction", "ip_family"}, {})) {}

void PhaseMetrics::Collect(prom::SampleSink& sink) {
  const measure::Diagnostics d = source_();
  const bool byFamily = d.byFamily;
  // The descriptor and the label values must follow the same flag: phaseByFamily_ takes three
  // values, phase_ two.
  const auto& phase = byFamily ? phaseByFamily_ : phase_;
  for (std::size_t probe = 0; probe < measure::kProbeNames.size(); ++probe) {
    // Both families are visited in either mode. Without the family label, two filled entries of
    // one probe would carry equal labels, so that mode relies on at most one being filled.
    for (const int family : measure::kFamilies) {
      const auto& p = d.phases[probe][measure::FamilyIndex(family)];
      if (!p) continue;
      const std::string name = measure::kProbeNames[probe];
      // Passes the optional on to the PutSample overload that skips an empty one, so a request
      // without, say, a tls phase leaves out just that sample.
      const auto gauge = [&](const char* what, const std::optional<double>& value) {
        PutSample(sink, phase, prom::ValueType::Gauge, value,
                  labels({name, what}, byFamily, family));
      };
      gauge("resolve", p->resolve);
      gauge("connect", p->connect);
      gauge("tls", p->tls);
      gauge("processing", p->processing);
      gauge("transfer", p->transfer);
      gauge("redirect", p->redirect);
    }
  }

  if (byFamily) {
    for (const int family : measure::kFamilies) {
      const auto& r = d.uploadRetransmission[measure::FamilyIndex(family)];
      const std::vector<std::string> l = {"upload", std::to_string(family)};
      // Tested here because the count needs a cast to double before PutSample can take it; the
      // ratio below goes through the optional overload and may be present or absent on its own.
      if (r.retransmittedBytes) {
        PutSample(sink, retransmittedByFamily_, prom::ValueType::Counter,
                  static_cast<double>(*r.retransmittedBytes), l);
      }
      PutSample(sink, ratioByFamily_, prom::ValueType::Gauge, r.ratio, l);
    }
    return;
  }
  // One family at a time: the counter over both, the ratio of the latest upload.
  std::optional<double> total;
  // Counts of 1000 and 500 give 1500, and 1000 with an unset one gives 1000. With both unset
  // `total` stays empty and no sample is put. Adding both keeps the counter from falling when
  // uploads change from one family to the other.
  for (const auto& r : d.uploadRetransmission) {
    if (r.retransmittedBytes)
      total = total.value_or(0) + static_cast<double>(*r.retransmittedBytes);
  }
  PutSample(sink, retransmitted_, prom::ValueType::Counter, total, {"upload"});
  // Index 2 is the upload's place among the probes. Its family selects the one ratio to show,
  // since ratios, unlike counts, cannot be added; 0 means there is no family to look up.
  if (d.probeFamily[2] != 0) {
    PutSample(sink, ratio_, prom::ValueType::Gauge,
              d.uploadRetransmission[measure::FamilyIndex(d.probeFamily[2])].ratio, {"upload"});
  }
}

std::shared_ptr<PhaseMetrics> NewPhaseMetrics(DiagnosticsSource source) {
  return std::make_shared<PhaseMetrics>(std::move(source));
}

}  // namespace vemora::metrics
