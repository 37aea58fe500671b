#include "exporter/config.hpp"

#include "logger/logger.hpp"
#include "platform/flags/flags.hpp"
#include "utils/file.hpp"

namespace vemora::exporter {

std::pair<Config, Error> GetConfig() {
  flags::Parse();
  Config config = DefaultConfig();
  const std::string& path = ConfigFile();
  if (!utils::FileExists(path)) {
    // The same words whatever made the lookup fail.
    logger::Errorf("Failed to read config file: {}",
                   fmt::format("open {}: no such file or directory", path));
    logger::Infof("Use default config");
    return {config, {}};
  }
  logger::Infof("Loading config file: {}", path);
  auto [content, read_error] = utils::ReadFile(path);
  if (read_error) {
    logger::Errorf("Failed to read config file: {}", read_error);
    return {Config{}, read_error};
  }
  if (Error err = DecodeConfig(content, config)) {
    logger::Errorf("Failed to parse config file: {}", err);
    return {Config{}, err};
  }
  return {config, {}};
}

}  // namespace vemora::exporter
