/*
 * Builds in-process metric expositions for tests, with lambdas that return canned data in place of
 * real measurements. Each class registers ping, download and upload gauges in a collector
 * registry, puts that in a Prometheus registry and hands it to a handler; Serve then passes the
 * two request headers to that handler. Exposition keeps its results mutable and counts source
 * calls, sharing both under one mutex, while the other two freeze their inputs at construction.
 * The free functions supply sample inputs and look up a response header.
 */
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "metrics/quality.hpp"
#include "metrics/status.hpp"
#include "metrics/vemora.hpp"
#include "platform/prom/handler.hpp"

namespace vemora::metrics::testing {

// The service's exposition path (exposition registry -> collector registry -> the
// three gauges -> handler), wired as at start-up but with a fake result source.
class Exposition {
 public:
  // The source lambda captures this, so the object has to stay where it was built; the mutex
  // member already rules out copying and moving.
  explicit Exposition(measure::ResultMap results) : results_(std::move(results)) {
    auto source = [this] {
      // The returned copy is made before the lock is released, so SetResults cannot change the map
      // halfway through it.
      std::lock_guard lock(mu_);
      ++calls_;
      return results_;
    };
    collectors_ = std::make_shared<metrics::Registry>();
    collectors_->Register(NewVemoraPing("vemora_ping", "Latency (ms)", {}, source));
    collectors_->Register(
        NewVemoraDownload("vemora_download", "Download bandwidth (Mbps).", {}, source));
    collectors_->Register(NewVemoraUpload("vemora_upload", "Upload bandwidth (Mbps).", {}, source));
    registry_ = std::make_shared<prom::Registry>();
    // An Error that tests true means failure. A constructor has no return value to carry it, so it
    // becomes an exception and the test stops before serving.
    if (Error err = registry_->Register(collectors_)) throw std::runtime_error(err.Message());
    handler_ = std::make_unique<prom::Handler>(registry_);
  }

  prom::Response Serve(std::string_view accept = "", std::string_view acceptEncoding = "") const {
    return handler_->Serve(accept, acceptEncoding);
  }
  // Use the registry only while this Exposition lives, since the source behind its gauges captures
  // this.
  const std::shared_ptr<prom::Registry>& Registry() const { return registry_; }
  // Counts source calls, not scrapes: one scrape asks three gauges and adds 3.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The lock covers one source call, not a whole scrape, so a swap during a concurrent Serve could
  // give gauges from both maps.
  void SetResults(measure::ResultMap results) {
    std::lock_guard lock(mu_);
    results_ = std::move(results);
  }

 private:
  mutable std::mutex mu_;
  measure::ResultMap results_;
  int calls_ = 0;
  // Members are destroyed in reverse order, so the handler and registries go before the results
  // and mutex that the source reads. The metrics:: qualifier is needed because plain Registry
  // names the accessor here.
  std::shared_ptr<metrics::Registry> collectors_;
  std::shared_ptr<prom::Registry> registry_;
  std::unique_ptr<prom::Handler> handler_;
};

// The exposition with the status series registered after the gauges, as the
// service does with `measurement.status_metrics: true`; fixed gauge values and
// status.
class StatusExposition {
 public:
  StatusExposition(measure::ResultMap results, CacheStatus status, std::string version = "1.0.0") {
    // Capturing by value leaves no tie to the constructor's parameter or to this, so the source
    // stays valid after the constructor returns.
    auto source = [results] { return results; };
    auto collectors = std::make_shared<metrics::Registry>();
    collectors->Register(NewVemoraPing("vemora_ping", "Latency (ms)", {}, source));
    collectors->Register(
        NewVemoraDownload("vemora_download", "Download bandwidth (Mbps).", {}, source));
    collectors->Register(NewVemoraUpload("vemora_upload", "Upload bandwidth (Mbps).", {}, source));
    collectors->Register(NewStatusMetrics(std::move(version), [status] { return status; }));
    auto registry = std::make_shared<prom::Registry>();
    if (Error err = registry->Register(collectors)) throw std::runtime_error(err.Message());
    handler_ = std::make_unique<prom::Handler>(registry);
  }
  prom::Response Serve(std::string_view accept = "", std::string_view acceptEncoding = "") const {
    return handler_->Serve(accept, acceptEncoding);
  }

 private:
  std::unique_ptr<prom::Handler> handler_;
};

// The exposition with the quality series registered after the gauges, as the
// service does with `measurement.quality_metrics: true`; fixed figures.
class QualityExposition {
 public:
  QualityExposition(measure::ResultMap results, measure::QualityResults quality) {
    auto source = [results] { return results; };
    auto collectors = std::make_shared<metrics::Registry>();
    collectors->Register(NewVemoraPing("vemora_ping", "Latency (ms)", {}, source));
    collectors->Register(
        NewVemoraDownload("vemora_download", "Download bandwidth (Mbps).", {}, source));
    collectors->Register(NewVemoraUpload("vemora_upload", "Upload bandwidth (Mbps).", {}, source));
    // The figures are copied into the lambda, so each call hands out the same values.
    collectors->Register(NewQualityMetrics([quality] { return quality; }));
    auto registry = std::make_shared<prom::Registry>();
    if (Error err = registry->Register(collectors)) throw std::runtime_error(err.Message());
    handler_ = std::make_unique<prom::Handler>(registry);
  }
  prom::Response Serve(std::string_view accept = "", std::string_view acceptEncoding = "") const {
    return handler_->Serve(accept, acceptEncoding);
  }

 private:
  std::unique_ptr<prom::Handler> handler_;
};

// The figures of a cycle on a bloated 20 Mbit/s link whose upload never settled.
inline measure::QualityResults ExampleQuality() {
  measure::QualityResults q;
  // Loading the link raises latency from 0.0205 to 0.1625 on download, about eight times, and to
  // 0.048 on upload, a little over twice.
  q.idleLatency = 0.0205;
  q.idleJitter = 0.00025;
  q.downloadLatency = 0.1625;
  q.uploadLatency = 0.048;
  q.loadedJitter = 0.0031;
  // Read as bytes per second, 2412500 is 19.3 Mbit/s and the upload's 2250000 is 18 Mbit/s, both
  // just under the link rate.
  q.downloadThroughput = {2412500, measure::ThroughputConfidence::Settled};
  q.uploadThroughput = {2250000, measure::ThroughputConfidence::Unsettled};
  return q;
}

// A status after some cycles: ping and upload succeeded in the latest one,
// download failed and has never succeeded.
inline CacheStatus ExampleStatus() {
  CacheStatus status;
  // Array positions are ping, download, upload. Position 1 of lastSuccess is deliberately not
  // assigned below, which is how a download that never succeeded is represented.
  status.success = {true, false, true};
  status.lastSuccess[0] = std::chrono::system_clock::time_point(std::chrono::seconds(1700000100));
  // Given in milliseconds to carry a half second: 1700000050.5, which is 49.5 s before the ping's
  // time.
  status.lastSuccess[2] =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000050500));
  status.consecutiveFailures = {0, 2, 0};
  status.lastDuration = std::chrono::milliseconds(12500);
  status.period = std::chrono::minutes(15);
  status.downloadBytes = 10000000;
  status.uploadBytes = 1048576;
  return status;
}

// The worked example's values.
inline measure::ResultMap ExampleResults() {
  return {{"download", 93.51234}, {"ping", 42}, {"upload", 11.87}};
}

// Returns the first header whose name matches exactly, including case. The "<absent>" marker keeps
// a missing header distinct from one with an empty value, and test tables can expect it like any
// other value.
inline std::string Header(const prom::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

}  // namespace vemora::metrics::testing
