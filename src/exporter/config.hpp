#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "logger/config.hpp"
#include "platform/flags/parser.hpp"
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

// Registers --config.file.
void RegisterOptions(flags::Parser& parser);

// The value of --config.file after parsing (empty before).
const std::string& ConfigFile();

// Decodes a YAML document onto `config` (keys present override, the rest stays).
// On error `config` is partly filled and should be dropped.
Error DecodeConfig(std::string_view text, Config& config);

// Parses the command line again (changing nothing), then loads the file named by
// --config.file over a copy of the defaults. A missing file means the defaults.
std::pair<Config, Error> GetConfig();

}  // namespace vemora::exporter
