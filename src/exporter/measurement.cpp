#include "exporter/measurement.hpp"

#include <string>

#include "exporter/registry.hpp"
#include "logger/logger.hpp"
#include "metrics/cache.hpp"
#include "metrics/scheduler.hpp"
#include "metrics/status.hpp"

namespace vemora::exporter {

Error StartMeasurement(const MeasurementConfig& config, std::string_view version) {
  metrics::useEndpoints(config.PingEndpoints, config.DownloadEndpoints, config.UploadEndpoints);
  if (config.StatusMetrics) {
    DefaultRegistry().Register(metrics::NewStatusMetrics(std::string(version)));
  }
  if (config.Interval) {
    logger::Infof("Measuring in the background every {} s",
                  std::chrono::duration<double>(*config.Interval).count());
    if (Error err = metrics::startBackgroundMeasurement(*config.Interval)) {
      logger::Errorf("Failed to start background measurement: {}", err);
      return err;
    }
  }
  return {};
}

}  // namespace vemora::exporter
