#pragma once

// Placeholder interface of the exposition registry; the exposition facility
// replaces this file and keeps these signatures.

#include <memory>

namespace vemora::prom {

// Gathers samples from registered collectors. Thread-safe.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
};

}  // namespace vemora::prom
