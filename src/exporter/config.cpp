// Placeholder until the configuration loader lands: the defaults, no file.
#include "exporter/config.hpp"

namespace vemora::exporter {

const Config& DefaultConfig() {
  static const Config defaults{
      .Address = "127.0.0.1",
      .Port = 9119,
      .MetricsPath = "/metrics",
      .Log = {.Level = "info",
              .LogPath = "/var/log/zev-exporter/vemora_exporter.log",
              .MaxSize = "",
              .MaxAge = std::chrono::nanoseconds{0}},
  };
  return defaults;
}

std::pair<Config, Error> GetConfig() { return {DefaultConfig(), {}}; }

}  // namespace vemora::exporter
