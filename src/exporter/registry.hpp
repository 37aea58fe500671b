#pragma once

#include "metrics/registry.hpp"
#include "platform/prom/registry.hpp"

namespace vemora::exporter {

// The registry of the process, holding the three gauges (ping, download, upload,
// registered in this order on first use). Never destroyed: scrapes may still run
// while the process ends.
metrics::Registry& DefaultRegistry();

// Attaches DefaultRegistry to the exposition registry; a refusal is fatal.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace vemora::exporter
