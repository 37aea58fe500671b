#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "logger/config.hpp"
#include "utils/error.hpp"

namespace vemora::exporter {

// The service configuration: built-in defaults, then the keys of the YAML file.
struct Config {
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  logger::Config Log;

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in defaults, one constant record.
const Config& DefaultConfig();

// Parses the command line again (changing nothing), then loads the file named by
// --config.file over a copy of the defaults. A missing file means the defaults.
std::pair<Config, Error> GetConfig();

}  // namespace vemora::exporter
