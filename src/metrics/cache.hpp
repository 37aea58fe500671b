#pragma once

#include "vemora/result_map.hpp"

namespace vemora::metrics {

// The result map for a gauge: the cached one while fresh, else a new measurement
// cycle's. Never fails; the caller owns the returned map.
measure::ResultMap getNetworkMetrics();

}  // namespace vemora::metrics
