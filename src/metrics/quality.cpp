#include "metrics/quality.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "metrics/cache.hpp"

namespace vemora::metrics {
namespace {

void put(prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
         const std::optional<double>& value, const std::vector<std::string>& labelValues) {
  if (!value) return;
  auto [sample, err] = prom::NewConstSample(desc, prom::ValueType::Gauge, *value, labelValues);
  if (err) {
    // The descriptors and label values are fixed: a refusal is a broken invariant.
    logger::Log(logger::Level::Fatal, logger::SourceLocation::current(), {}, err.Message());
    std::abort();
  }
  sink.Put(std::move(sample));
}

std::optional<double> rateOf(const std::optional<measure::SustainedThroughput>& t) {
  if (!t) return std::nullopt;
  return t->bytesPerSecond;
}

std::optional<double> confidenceOf(const std::optional<measure::SustainedThroughput>& t) {
  if (!t) return std::nullopt;
  return static_cast<double>(static_cast<int>(t->confidence));
}

}  // namespace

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
                                "How far the transfer's rate had settled: 0 it ended first, 2 the "
                                "last five windows agree within 5 %, 1 in between.",
                                {"direction"}, {})) {}

void QualityMetrics::Collect(prom::SampleSink& sink) {
  const measure::QualityResults q = source_();
  put(sink, idle_, q.idleLatency, {});
  put(sink, loaded_, q.downloadLatency, {"download"});
  put(sink, loaded_, q.uploadLatency, {"upload"});
  put(sink, jitter_, q.idleJitter, {"idle"});
  put(sink, jitter_, q.loadedJitter, {"loaded"});
  put(sink, sustained_, rateOf(q.downloadThroughput), {"download"});
  put(sink, sustained_, rateOf(q.uploadThroughput), {"upload"});
  put(sink, confidence_, confidenceOf(q.downloadThroughput), {"download"});
  put(sink, confidence_, confidenceOf(q.uploadThroughput), {"upload"});
}

std::shared_ptr<QualityMetrics> NewQualityMetrics(QualitySource source) {
  return std::make_shared<QualityMetrics>(std::move(source));
}

}  // namespace vemora::metrics
