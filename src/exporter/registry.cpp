// Placeholder until the collector registry lands.
#include "exporter/registry.hpp"

namespace vemora::exporter {

void RegisterPrometheus(prom::Registry&) {}

}  // namespace vemora::exporter
