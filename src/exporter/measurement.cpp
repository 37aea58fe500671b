#include "exporter/measurement.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "exporter/registry.hpp"
#include "logger/logger.hpp"
#include "metrics/cache.hpp"
#include "metrics/scheduler.hpp"
#include "metrics/status.hpp"

namespace vemora::exporter {

namespace {

// The status series, registered once on first use and switched off and on again
// by a reload (the registry only appends).
class StatusSwitch final : public metrics::Metric {
 public:
  explicit StatusSwitch(std::shared_ptr<metrics::Metric> inner) : inner_(std::move(inner)) {}
  void Collect(prom::SampleSink& sink) override {
    if (on_.load(std::memory_order_acquire)) inner_->Collect(sink);
  }
  void Set(bool on) { on_.store(on, std::memory_order_release); }

 private:
  std::shared_ptr<metrics::Metric> inner_;
  std::atomic<bool> on_{true};
};

std::shared_ptr<StatusSwitch>& statusSwitch() {
  static auto* const status = new std::shared_ptr<StatusSwitch>();
  return *status;
}

void useStatusMetrics(bool on, std::string_view version) {
  auto& status = statusSwitch();
  if (!status) {
    if (!on) return;
    status = std::make_shared<StatusSwitch>(metrics::NewStatusMetrics(std::string(version)));
    DefaultRegistry().Register(status);
    return;
  }
  status->Set(on);
}

Error useInterval(const std::optional<std::chrono::nanoseconds>& interval) {
  if (!interval) {
    metrics::endBackgroundMeasurement();
    return {};
  }
  logger::Infof("Measuring in the background every {} s",
                std::chrono::duration<double>(*interval).count());
  if (Error err = metrics::startBackgroundMeasurement(*interval)) {
    logger::Errorf("Failed to start background measurement: {}", err);
    return err;
  }
  return {};
}

}  // namespace

Error StartMeasurement(const MeasurementConfig& config, std::string_view version) {
  metrics::useEndpoints(config.PingEndpoints, config.DownloadEndpoints, config.UploadEndpoints);
  if (config.StatusMetrics) useStatusMetrics(true, version);
  if (config.Interval) return useInterval(config.Interval);
  return {};
}

Error ReloadMeasurement(const MeasurementConfig& running, const MeasurementConfig& next,
                        std::string_view version) {
  if (running.PingEndpoints != next.PingEndpoints ||
      running.DownloadEndpoints != next.DownloadEndpoints ||
      running.UploadEndpoints != next.UploadEndpoints) {
    metrics::replaceEndpoints(next.PingEndpoints, next.DownloadEndpoints, next.UploadEndpoints);
  }
  if (running.StatusMetrics != next.StatusMetrics) useStatusMetrics(next.StatusMetrics, version);
  if (running.Interval != next.Interval) return useInterval(next.Interval);
  return {};
}

}  // namespace vemora::exporter
