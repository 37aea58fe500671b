#pragma once

// Placeholder interface of the measurement client; the measurement module
// replaces this file and keeps these signatures.

#include <memory>
#include <utility>

#include "utils/error.hpp"
#include "vemora/result_map.hpp"

namespace vemora::measure {

class Client {
 public:
  // One measurement run: latency, download, upload. Never fails as a whole.
  ResultMap NetworkMetrics();
};

// A client with the built-in endpoints and settings.
std::pair<std::shared_ptr<Client>, Error> NewClient();

}  // namespace vemora::measure
