#include "metrics/family_metrics.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "metrics/cache.hpp"

namespace vemora::metrics {
namespace {

void put(prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc, double value,
         const std::vector<std::string>& labelValues) {
  auto [sample, err] = prom::NewConstSample(desc, prom::ValueType::Gauge, value, labelValues);
  if (err) {
    // The descriptors and label values are fixed: a refusal is a broken invariant.
    logger::Log(logger::Level::Fatal, logger::SourceLocation::current(), {}, err.Message());
    std::abort();
  }
  sink.Put(std::move(sample));
}

}  // namespace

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
  const measure::Diagnostics d = source_();
  for (std::size_t probe = 0; probe < measure::kProbeNames.size(); ++probe) {
    if (d.probeFamily[probe] == 0) continue;
    put(sink, protocol_, d.probeFamily[probe], {measure::kProbeNames[probe]});
  }
  for (const int family : measure::kFamilies) {
    const auto& f = d.families[measure::FamilyIndex(family)];
    if (!f) continue;
    const std::string label = std::to_string(family);
    put(sink, latency_, f->pingSeconds, {label});
    put(sink, throughput_, f->downloadBytesPerSecond, {"download", label});
    put(sink, throughput_, f->uploadBytesPerSecond, {"upload", label});
  }
}

std::shared_ptr<FamilyMetrics> NewFamilyMetrics(DiagnosticsSource source) {
  return std::make_shared<FamilyMetrics>(std::move(source));
}

}  // namespace vemora::metrics
