// Placeholder until the result cache lands: always the initial zeros.
#include "metrics/cache.hpp"

namespace vemora::metrics {

measure::ResultMap getNetworkMetrics() { return measure::ZeroResults(); }

}  // namespace vemora::metrics
