#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics.pb.h"
#include "platform/prom/collector.hpp"
#include "utils/error.hpp"

namespace vemora::prom {

using MetricFamilies = std::vector<io::prometheus::client::MetricFamily>;

// The exposition registry: holds collectors and gathers their samples into metric
// families.
//
// Shares its collectors (std::shared_ptr) with whoever registered them. Thread-safe:
// registration takes the writer lock; Gather takes the reader lock only to copy the
// collector list, then collects without any lock, so gatherings run in parallel and
// may take as long as their collectors do.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. A collector that announces no descriptor is accepted unchecked:
  // its samples are only validated against each other. Otherwise every announced
  // descriptor must be valid, new to the registry and consistent (help text and label
  // names) with descriptors of the same name; the samples of such a collector must
  // use announced descriptors.
  Error Register(std::shared_ptr<Collector> collector);

  // Collects from every collector, on the calling thread in registration order, and
  // returns the families sorted by name, their samples sorted by label values. Samples
  // that conflict (same name and labels twice, a second help text or type for a name,
  // an unannounced descriptor) are dropped and reported; the families hold the rest.
  std::pair<MetricFamilies, Error> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::set<std::string> descIds;  // empty: unchecked
  };

  mutable std::shared_mutex mu_;
  std::vector<Entry> collectors_;
  std::set<std::string> descIds_;
  std::map<std::string, std::string> dimensionKeys_;  // by metric name
};

}  // namespace vemora::prom
