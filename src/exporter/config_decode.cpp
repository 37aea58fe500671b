// The configuration record's defaults, its option and its YAML decoding; kept apart
// from GetConfig so that they build without the logger (the fuzz targets use them).
#include "exporter/config.hpp"
#include "platform/yaml/decoder.hpp"

namespace vemora::exporter {

namespace {

std::string& configFile() {
  static std::string value;
  return value;
}

void decodeLog(yaml::Decoder& d, const yaml::Node& node, logger::Config& log) {
  d.Struct(
      node, "logger.Config", [&] { log = {}; },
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

const std::string& ConfigFile() {
  return configFile();
}

Error DecodeConfig(std::string_view text, Config& config) {
  return yaml::Decode(text, [&](yaml::Decoder& d, const yaml::Node& root) {
    d.Struct(
        root, "exporter.Config", [&] { config = {}; },
        {
            {"address",
             [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, config.Address); }},
            {"port", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Int(v, config.Port); }},
            {"metricsPath",
             [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, config.MetricsPath); }},
            {"log", [&](yaml::Decoder& dd, const yaml::Node& v) { decodeLog(dd, v, config.Log); }},
        });
  });
}

}  // namespace vemora::exporter
