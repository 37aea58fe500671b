/*
 * Exports one snapshot of quality results as gauges: latency and jitter straight from the results,
 * sustained rate and confidence through two small helpers that unpack a transfer's throughput. The
 * figures travel as optionals up to PutSample, which drops the empty ones, so Collect needs no
 * tests of its own. Each scrape calls the source once and keeps nothing between scrapes.
 */
#include "metrics/quality.hpp"

#include <optional>
#include <string>
#include <vector>

#include "metrics/cache.hpp"
#include "metrics/metrics.hpp"

namespace vemora::metrics {
namespace {

// Carries a missing throughput on as a missing rate, so that no 0 is exported for a transfer that
// gave none.
std::optional<double> rateOf(const std::optional<measure::SustainedThroughput>& t) {
  if (!t) return std::nullopt;
  return t->bytesPerSecond;
}

// The enumerator's own number becomes the sample's value. The metric's help text promises 0, 1 and
// 2 with fixed meanings, so renumbering or reordering the enumeration would change what dashboards
// and alerts read.
std::optional<double> confidenceOf(const std::optional<measure::SustainedThroughput>& t) {
  if (!t) return std::nullopt;
  return static_cast<double>(static_cast<int>(t->confidence));
}

}  // namespace

// An empty `source` falls back to cacheQuality, so Collect can call source_ unchecked. The label
// names given here set how many label values each PutSample call must pass: none for idle latency,
// one for the others.
QualityMetrics::QualityMetrics(QualitySource source)
    : source_(source ? std::move(source) : QualitySource(cacheQuality)),
      idle_(prom::NewDesc("vemora_idle_latency_seconds",
                          "Median round trip of the idle latency samples of the latest "
                          "measurement, connection set-up excluded.",
                          {}, {})),
      loaded_(prom::NewDesc("vemora_loaded_latency_seconds",
                            "Median round trip during the second half of the transfer in that "
                            "direction.",
                            {"direction"}, {})),
      jitter_(prom::NewDesc("vemora_latency_jitter_seconds",
                            "Mean absolute difference of consecutive round-trip samples, idle or "
                            "while a transfer runs.",
                            {"state"}, {})),
      sustained_(prom::NewDesc("vemora_sustained_throughput_bytes_per_second",
                               "Rate the transfer held once ramped up: its goodput from the end "
                               "of slow start to the last byte.",
                               {"direction"}, {})),
      confidence_(prom::NewDesc("vemora_throughput_confidence",
                                "How far the sustained rate is the link's: 2 the last five windows "
                                "agree within 5 %, 1 settled but varying, 0 a lower bound (it "
                                "ended before the rate settled, or losses held it down).",
                                {"direction"}, {})) {}

void QualityMetrics::Collect(prom::SampleSink& sink) {
  // A single read, so that a rate and its confidence describe the same transfer.
  const measure::QualityResults q = source_();
  PutSample(sink, idle_, prom::ValueType::Gauge, q.idleLatency, {});
  PutSample(sink, loaded_, prom::ValueType::Gauge, q.downloadLatency, {"download"});
  PutSample(sink, loaded_, prom::ValueType::Gauge, q.uploadLatency, {"upload"});
  // The label here is `state`, not `direction`: loaded jitter is one figure, not split into
  // download and upload.
  PutSample(sink, jitter_, prom::ValueType::Gauge, q.idleJitter, {"idle"});
  PutSample(sink, jitter_, prom::ValueType::Gauge, q.loadedJitter, {"loaded"});
  PutSample(sink, sustained_, prom::ValueType::Gauge, rateOf(q.downloadThroughput), {"download"});
  PutSample(sink, sustained_, prom::ValueType::Gauge, rateOf(q.uploadThroughput), {"upload"});
  // Tests the same optional as the rate above, so a direction without a throughput result shows no
  // confidence either, rather than a 0 that would read as a lower bound.
  PutSample(sink, confidence_, prom::ValueType::Gauge, confidenceOf(q.downloadThroughput),
            {"download"});
  PutSample(sink, confidence_, prom::ValueType::Gauge, confidenceOf(q.uploadThroughput),
            {"upload"});
}

std::shared_ptr<QualityMetrics> NewQualityMetrics(QualitySource source) {
  return std::make_shared<QualityMetrics>(std::move(source));
}

}  // namespace vemora::metrics
