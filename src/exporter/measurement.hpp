#pragma once

#include <string_view>

#include "exporter/config.hpp"
#include "utils/error.hpp"

namespace vemora::exporter {

// Puts the opt-in measurement settings into effect: own endpoint lists for the
// client the cache creates, the status and quality series in DefaultRegistry (the
// latter with the client's sampling for them), and the background scheduler.
// With every setting unset it does nothing at all. Called
// once after set-up, before serving starts; fails only when the scheduler thread
// cannot be started.
Error StartMeasurement(const MeasurementConfig& config, std::string_view version);

// Moves the measurement settings in effect from `running` to `next` while serving:
// new endpoint lists take effect at the next cycle, the status and quality series
// are switched on or off, the scheduler starts, stops or takes the new period.
Error ReloadMeasurement(const MeasurementConfig& running, const MeasurementConfig& next,
                        std::string_view version);

}  // namespace vemora::exporter
