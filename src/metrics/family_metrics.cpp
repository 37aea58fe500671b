/*
 * Turns one diagnostics snapshot per scrape into gauges: first the IP version behind each probe's
 * value, then latency and both transfer rates for each family that has figures. The constructor
 * fixes the three descriptors and Collect only reads them. Label values are matched to the
 * descriptor's label names by position, so the two lists must keep the same order.
 */
#include "metrics/family_metrics.hpp"

#include <string>
#include <vector>

#include "metrics/cache.hpp"
#include "metrics/metrics.hpp"

namespace vemora::metrics {
// An empty `source` falls back to cacheDiagnostics, so Collect can call source_ without testing
// it.
FamilyMetrics::FamilyMetrics(DiagnosticsSource source)
    : source_(source ? std::move(source) : DiagnosticsSource(cacheDiagnostics)),
      protocol_(prom::NewDesc("vemora_probe_ip_protocol",
                              "IP version (4 or 6) of the probe's latest successful measurement "
                              "that its gauge shows.",
                              {"probe"}, {})),
      latency_(prom::NewDesc("vemora_ip_family_latency_seconds",
                             "Median round trip of the latest latency probe's samples on a kept "
                             "connection over the address family (measurement.ip_family: both); "
                             "0 when it failed.",
                             {"ip_family"}, {})),
      throughput_(prom::NewDesc("vemora_ip_family_throughput_bytes_per_second",
                                "Rate of the latest transfer over the address family "
                                "(measurement.ip_family: both); 0 when it failed.",
                                {"direction", "ip_family"}, {})) {}

void FamilyMetrics::Collect(prom::SampleSink& sink) {
  // Read once per scrape, so that the samples below come from the same snapshot.
  const measure::Diagnostics d = source_();
  for (std::size_t probe = 0; probe < measure::kProbeNames.size(); ++probe) {
    // 0 stands for no family to show: the probe's series is then absent.
    if (d.probeFamily[probe] == 0) continue;
    PutSample(sink, protocol_, prom::ValueType::Gauge, d.probeFamily[probe],
              {measure::kProbeNames[probe]});
  }
  for (const int family : measure::kFamilies) {
    const auto& f = d.families[measure::FamilyIndex(family)];
    // A family without an entry gets none of its three samples, which keeps it apart from one that
    // was measured and failed, shown as 0.
    if (!f) continue;
    const std::string label = std::to_string(family);
    PutSample(sink, latency_, prom::ValueType::Gauge, f->pingSeconds, {label});
    PutSample(sink, throughput_, prom::ValueType::Gauge, f->downloadBytesPerSecond,
              {"download", label});
    PutSample(sink, throughput_, prom::ValueType::Gauge, f->uploadBytesPerSecond,
              {"upload", label});
  }
}

std::shared_ptr<FamilyMetrics> NewFamilyMetrics(DiagnosticsSource source) {
  return std::make_shared<FamilyMetrics>(std::move(source));
}

}  // namespace vemora::metrics
