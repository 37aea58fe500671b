#include "exporter/config.hpp"

#include "logger/logger.hpp"
#include "platform/flags/flags.hpp"
#include "platform/yaml/decoder.hpp"
#include "utils/file.hpp"

namespace vemora::exporter {

namespace {

std::string& configFile() {
  static std::string value;
  return value;
}

void decodeLog(yaml::Decoder& d, const yaml::Node& node, logger::Config& log) {
  d.Struct(node, "logger.Config", [&] { log = {}; },
           {
               {"level", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, log.Level); }},
               {"log_path", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, log.LogPath); }},
               {"max_size", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, log.MaxSize); }},
               {"max_age", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Duration(v, log.MaxAge); }},
           });
}

}  // namespace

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

void RegisterOptions(flags::Parser& parser) {
  parser.Add({.Long = "config.file",
              .Help = "Path to configuration file.",
              .Default = "/etc/zev-exporter/vemora-exporter.yaml",
              .Dest = &configFile()});
}

const std::string& ConfigFile() { return configFile(); }

Error DecodeConfig(std::string_view text, Config& config) {
  return yaml::Decode(text, [&](yaml::Decoder& d, const yaml::Node& root) {
    d.Struct(root, "exporter.Config", [&] { config = {}; },
             {
                 {"address", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, config.Address); }},
                 {"port", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Int(v, config.Port); }},
                 {"metricsPath",
                  [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, config.MetricsPath); }},
                 {"log", [&](yaml::Decoder& dd, const yaml::Node& v) { decodeLog(dd, v, config.Log); }},
             });
  });
}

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
