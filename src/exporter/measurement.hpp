#pragma once

#include <string_view>

#include "exporter/config.hpp"
#include "utils/error.hpp"

namespace vemora::exporter {

// Puts the opt-in measurement settings into effect: own endpoint lists for the
// client the cache creates, the status series in DefaultRegistry, and the
// background scheduler. With every setting unset it does nothing at all. Called
// once after set-up, before serving starts; fails only when the scheduler thread
// cannot be started.
Error StartMeasurement(const MeasurementConfig& config, std::string_view version);

}  // namespace vemora::exporter
