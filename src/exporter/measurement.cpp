/*
 * Applies a measurement configuration at start and, on reload, only the settings that differ. Both
 * entry points go through the same helpers, which set up the measuring side first and then show or
 * hide the matching series. Each optional series sits behind a switch kept in a process-wide slot,
 * so a reload flips a flag instead of touching the registry again. The flag is atomic, but the
 * slots have no lock, so start and reload must not overlap.
 */
#include "exporter/measurement.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "exporter/registry.hpp"
#include "logger/logger.hpp"
#include "metrics/budget_metrics.hpp"
#include "metrics/cache.hpp"
#include "metrics/family_metrics.hpp"
#include "metrics/phase_metrics.hpp"
#include "metrics/quality.hpp"
#include "metrics/scheduler.hpp"
#include "metrics/status.hpp"

namespace vemora::exporter {

namespace {

// Opt-in series, registered once on first use and switched off and on again by
// a reload (the registry only appends).
class MetricSwitch final : public metrics::Metric {
 public:
  explicit MetricSwitch(std::shared_ptr<metrics::Metric> inner) : inner_(std::move(inner)) {}
  void Collect(prom::SampleSink& sink) override {
    // A collection that has already read true runs to its end even if the switch goes off
    // meanwhile; the inner metric stays alive either way.
    if (on_.load(std::memory_order_acquire)) inner_->Collect(sink);
  }
  void Set(bool on) { on_.store(on, std::memory_order_release); }

 private:
  std::shared_ptr<metrics::Metric> inner_;
  std::atomic<bool> on_{true};
};

// Registers the series that `make` builds on first use; switches them afterwards.
template <class Make>
void useSeries(std::shared_ptr<MetricSwitch>& slot, bool on, Make make) {
  // An empty slot means the series was never on, so switching it off builds and registers nothing.
  if (!slot) {
    if (!on) return;
    // The switch starts on, so no Set is needed here. The slot and the registry refer to the same
    // object, which is how a later Set reaches the registered series.
    slot = std::make_shared<MetricSwitch>(make());
    DefaultRegistry().Register(slot);
    return;
  }
  slot->Set(on);
}

std::shared_ptr<MetricSwitch>& statusSwitch() {
  // The pointer is never deleted, so the slot stays usable while other statics are destroyed at
  // exit.
  static auto* const status = new std::shared_ptr<MetricSwitch>();
  return *status;
}

std::shared_ptr<MetricSwitch>& qualitySwitch() {
  static auto* const quality = new std::shared_ptr<MetricSwitch>();
  return *quality;
}

std::shared_ptr<MetricSwitch>& budgetSwitch() {
  static auto* const budget = new std::shared_ptr<MetricSwitch>();
  return *budget;
}

// The budget series show only while there is a budget.
void useDataBudget(const std::optional<std::uint64_t>& bytesPerDay) {
  // The namespace is required: unqualified, this call would find the function itself and recurse.
  // Going from one budget to another changes only this value, as the series is already on.
  metrics::useDataBudget(bytesPerDay);
  useSeries(budgetSwitch(), bytesPerDay.has_value(), [] { return metrics::NewBudgetMetrics(); });
}

void useStatusMetrics(bool on, std::string_view version) {
  // Capturing by reference works because `make` runs, if at all, before useSeries returns. The
  // version is fixed when the series is first built; later calls do not change it.
  useSeries(statusSwitch(), on, [&] { return metrics::NewStatusMetrics(std::string(version)); });
}

std::shared_ptr<MetricSwitch>& phaseSwitch() {
  static auto* const phases = new std::shared_ptr<MetricSwitch>();
  return *phases;
}

std::shared_ptr<MetricSwitch>& familySwitch() {
  static auto* const families = new std::shared_ptr<MetricSwitch>();
  return *families;
}

// The client measures the quality figures only while their series are shown;
// the phases and retransmissions come with them.
void useQualityMetrics(bool on) {
  metrics::useQualityMetrics(on);
  useSeries(qualitySwitch(), on, [] { return metrics::NewQualityMetrics(); });
  useSeries(phaseSwitch(), on, [] { return metrics::NewPhaseMetrics(); });
}

// Unset measures as before, without the family series.
void useIpFamily(const std::optional<measure::IpFamily>& family) {
  // An explicit Any measures just like an unset family, but still shows the family series.
  metrics::useIpFamily(family.value_or(measure::IpFamily::Any));
  useSeries(familySwitch(), family.has_value(), [] { return metrics::NewFamilyMetrics(); });
}

Error useInterval(const std::optional<std::chrono::nanoseconds>& interval) {
  if (!interval) {
    metrics::endBackgroundMeasurement();
    return {};
  }
  // Converting to double keeps fractions: 1500 ms is logged as 1.5 s.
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
  if (config.QualityMetrics) useQualityMetrics(true);
  if (config.MaxBytesPerDay) useDataBudget(config.MaxBytesPerDay);
  if (config.IpFamily) useIpFamily(config.IpFamily);
  // Comes last, so that background measurement starts with the settings above already in place.
  if (config.Interval) return useInterval(config.Interval);
  return {};
}

// `running` must describe what is really in effect: a setting equal in both is skipped, so a stale
// value would lose a change.
Error ReloadMeasurement(const MeasurementConfig& running, const MeasurementConfig& next,
                        std::string_view version) {
  // One changed list is enough to hand over all three together.
  if (running.PingEndpoints != next.PingEndpoints ||
      running.DownloadEndpoints != next.DownloadEndpoints ||
      running.UploadEndpoints != next.UploadEndpoints) {
    metrics::replaceEndpoints(next.PingEndpoints, next.DownloadEndpoints, next.UploadEndpoints);
  }
  if (running.StatusMetrics != next.StatusMetrics) useStatusMetrics(next.StatusMetrics, version);
  if (running.QualityMetrics != next.QualityMetrics) useQualityMetrics(next.QualityMetrics);
  if (running.MaxBytesPerDay != next.MaxBytesPerDay) useDataBudget(next.MaxBytesPerDay);
  if (running.IpFamily != next.IpFamily) useIpFamily(next.IpFamily);
  // A failure here leaves the settings above already switched to `next`; nothing is rolled back.
  if (running.Interval != next.Interval) return useInterval(next.Interval);
  return {};
}

}  // namespace vemora::exporter
