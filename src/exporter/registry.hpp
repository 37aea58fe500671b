#pragma once

#include "platform/prom/registry.hpp"

namespace vemora::exporter {

// Attaches the program's collector registry to the exposition registry.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace vemora::exporter
