#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/config.hpp"
#include "measure/ip_family.hpp"
#include "platform/flags/parser.hpp"
#include "utils/error.hpp"

namespace vemora::exporter {

// The opt-in measurement settings (`measurement:` in the file). Every field unset
// means the service measures as it always has: on a scrape, against the built-in
// endpoints, with the three gauges only.
struct MeasurementConfig {
  // Measure in the background on this period; scrapes only read the latest result.
  std::optional<std::chrono::nanoseconds> Interval;
  // Replace the built-in endpoint lists; each list holds https URLs, at least one.
  std::optional<std::vector<std::string>> PingEndpoints;
  std::optional<std::vector<std::string>> DownloadEndpoints;
  std::optional<std::vector<std::string>> UploadEndpoints;
  // Add the status series to the exposition.
  bool StatusMetrics = false;
  // Measure idle and loaded latency, jitter and sustained throughput, and add
  // their series to the exposition.
  bool QualityMetrics = false;
  // The address family of the probes; unset measures as `any` does, without
  // the series that tell the family.
  std::optional<measure::IpFamily> IpFamily;
  // Payload bytes the throughput probes may move per UTC day; unset: no limit.
  std::optional<std::uint64_t> MaxBytesPerDay;

  friend bool operator==(const MeasurementConfig&, const MeasurementConfig&) = default;
};

// The shortest background interval: below it a plain number (which counts
// nanoseconds) was almost surely meant in seconds.
inline constexpr std::chrono::seconds kMinInterval{1};

// The service configuration: built-in defaults, then the keys of the YAML file.
struct Config {
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  logger::Config Log;
  MeasurementConfig Measurement;

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in defaults, one constant record.
const Config& DefaultConfig();

// Decodes a YAML document onto `config` (keys present override, the rest stays).
// On error `config` is partly filled and should be dropped.
Error DecodeConfig(std::string_view text, Config& config);

// Parses the command line again (changing nothing), then loads the file named by
// --config.file over a copy of the defaults. A missing file means the defaults.
std::pair<Config, Error> GetConfig();

// GetConfig's reading of the file at `path`, without parsing the command line:
// a missing file gives the defaults, an unreadable or invalid one an error.
std::pair<Config, Error> LoadConfigFile(const std::string& path);

}  // namespace vemora::exporter
