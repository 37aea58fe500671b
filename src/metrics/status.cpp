/*
 * Exports the cache's status as samples: per probe its success, latest success time and run of
 * failures, then the cycle's duration, the renewal interval, the bytes moved and the build
 * version. Each scrape takes one status from the source and converts its times to seconds on the
 * way out. Apart from the time of the latest success, each figure is put on every scrape, also
 * when it is 0.
 */
#include "metrics/status.hpp"

#include "metrics/metrics.hpp"

namespace vemora::metrics {
namespace {

// The parameter type does the conversion: chrono durations turn implicitly into seconds held as a
// double, so 1500 ms arrives as 1.5.
double seconds(std::chrono::duration<double> d) {
  return d.count();
}

// Counts from the system clock's epoch, the Unix epoch, and keeps fractions of a second.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// An empty `source` falls back to cacheStatus. The version is kept as a string because it is
// exported as a label value, not as a number.
StatusMetrics::StatusMetrics(std::string version, StatusSource source)
    : version_(std::move(version)),
      source_(source ? std::move(source) : StatusSource(cacheStatus)),
      success_(prom::NewDesc("vemora_probe_success",
                             "Whether the probe gave a value in the latest measurement cycle (1) "
                             "or failed (0).",
                             {"probe"}, {})),
      lastSuccess_(prom::NewDesc("vemora_probe_last_success_timestamp_seconds",
                                 "Unix time of the probe's latest successful measurement.",
                                 {"probe"}, {})),
      failures_(prom::NewDesc("vemora_probe_consecutive_failures",
                              "Measurement cycles in a row, up to the latest, in which the probe "
                              "gave no value.",
                              {"probe"}, {})),
      duration_(prom::NewDesc("vemora_measurement_duration_seconds",
                              "Duration of the latest measurement cycle, retries included.", {},
                              {})),
      interval_(prom::NewDesc("vemora_measurement_interval_seconds",
                              "How often results are renewed: the background interval, or the "
                              "lifetime of a cached result when scrapes measure.",
                              {}, {})),
      bytes_(prom::NewDesc("vemora_measurement_bytes_total",
                           "Payload bytes the throughput probes have moved since start.",
                           {"direction"}, {})),
      buildInfo_(prom::NewDesc("vemora_build_info",
                               "A metric with a constant '1' value labelled by the version of "
                               "vemora_exporter.",
                               {"version"}, {})) {}

void StatusMetrics::Collect(prom::SampleSink& sink) {
  const CacheStatus status = source_();
  // One index serves the probe's name and its entries in the status arrays, so all of them must
  // keep the order of kProbes.
  for (std::size_t i = 0; i < CacheStatus::kProbes.size(); ++i) {
    const std::string probe = CacheStatus::kProbes[i];
    PutSample(sink, success_, prom::ValueType::Gauge, status.success[i] ? 1 : 0, {probe});
    // A probe that has not succeeded yet gets no timestamp; a 0 would read as a success in 1970.
    if (status.lastSuccess[i]) {
      PutSample(sink, lastSuccess_, prom::ValueType::Gauge, unixSeconds(*status.lastSuccess[i]),
                {probe});
    }
    PutSample(sink, failures_, prom::ValueType::Gauge, status.consecutiveFailures[i], {probe});
  }
  PutSample(sink, duration_, prom::ValueType::Gauge, seconds(status.lastDuration), {});
  PutSample(sink, interval_, prom::ValueType::Gauge, seconds(status.period), {});
  // Counters, unlike the gauges around them: the totals run since start, so a rate can be taken
  // over them. A double holds whole bytes exactly up to 2^53, about 9 PB.
  PutSample(sink, bytes_, prom::ValueType::Counter, static_cast<double>(status.downloadBytes),
            {"download"});
  PutSample(sink, bytes_, prom::ValueType::Counter, static_cast<double>(status.uploadBytes),
            {"upload"});
  // The value is a constant 1; the information is in the label, which queries can join to other
  // series.
  PutSample(sink, buildInfo_, prom::ValueType::Gauge, 1, {version_});
}

std::shared_ptr<StatusMetrics> NewStatusMetrics(std::string version, StatusSource source) {
  return std::make_shared<StatusMetrics>(std::move(version), std::move(source));
}

}  // namespace vemora::metrics
