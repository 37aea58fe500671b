#include "exporter/config.hpp"

#include "exporter/command_line.hpp"
#include "exporter/options.hpp"
#include "logger/logger.hpp"
#include "utils/file.hpp"

namespace vemora::exporter {

namespace {

// Far above any real configuration, far below what could hurt the host: the
// bound keeps /dev/zero or an endless pipe from growing the process until it dies.
constexpr std::size_t kMaxConfigBytes = std::size_t{4} * 1024 * 1024;

}  // namespace

std::pair<Config, Error> GetConfig() {
  ParseCommandLine();
  return LoadConfigFile(ConfigFile());
}

std::pair<Config, Error> LoadConfigFile(const std::string& path) {
  Config config = DefaultConfig();
  if (!utils::FileExists(path)) {
    // The same words whatever made the lookup fail.
    logger::Errorf("Failed to read config file: {}",
                   fmt::format("open {}: no such file or directory", path));
    logger::Infof("Use default config");
    return {config, {}};
  }
  logger::Infof("Loading config file: {}", path);
  auto [content, read_error] = utils::ReadFile(path, kMaxConfigBytes);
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
