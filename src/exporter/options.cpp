/*
 * Holds the option values in function-local statics and gives the parser their addresses to fill
 * in. The order is register, parse, then read through the getters, which return whatever the
 * storage holds at that moment.
 */
#include "exporter/options.hpp"

namespace vemora::exporter {
namespace {

// Built on first use, so the address is valid however early an option is registered.
std::string& scrapeUri() {
  static std::string value;
  return value;
}
bool& insecure() {
  static bool value = false;
  return value;
}
std::string& configFile() {
  static std::string value;
  return value;
}
bool& useRatelimit() {
  static bool value = false;
  return value;
}
// The default "1s" is text for the parser, not the initial value here: before parsing this reads
// 0.
std::chrono::nanoseconds& rateLimitInterval() {
  static std::chrono::nanoseconds value{0};
  return value;
}
std::int64_t& rateLimitSize() {
  static std::int64_t value = 0;
  return value;
}

}  // namespace

void RegisterScrapeOptions(flags::Parser& parser) {
  parser.Add({.Long = "scrape_uri", .Help = "Scrape URI", .Short = 's', .Dest = &scrapeUri()});
  parser.Add({.Long = "insecure",
              .Help = "Ignore server certificate if using https, Default: false.",
              .Dest = &insecure()});
}

// Refers to the live storage, so a reference taken before parsing shows the parsed value
// afterwards.
const std::string& ScrapeURI() {
  return scrapeUri();
}

bool Insecure() {
  return insecure();
}

void RegisterConfigFileOption(flags::Parser& parser) {
  parser.Add({.Long = "config.file",
              .Help = "Path to configuration file.",
              .Default = "/etc/zev-exporter/vemora-exporter.yaml",
              .Dest = &configFile(),
              .Completion = flags::Complete::Files});
}

const std::string& ConfigFile() {
  return configFile();
}

void RegisterRateLimitOptions(flags::Parser& parser) {
  parser.Add({.Long = "rate_limit_interval",
              .Help = "rate limit interval",
              .Default = "1s",
              .Dest = &rateLimitInterval()});
  parser.Add({.Long = "rate_limit_size",
              .Help = "rate limit size",
              .Default = "100",
              .Dest = &rateLimitSize()});
  // Has no default text, so it stays false unless given. The interval and size get their defaults
  // whether or not the limiter is on.
  parser.Add({.Long = "use_ratelimit", .Help = "use rate limit", .Dest = &useRatelimit()});
}

bool UseRatelimit() {
  return useRatelimit();
}

std::chrono::nanoseconds RateLimitInterval() {
  return rateLimitInterval();
}

std::int64_t RateLimitSize() {
  return rateLimitSize();
}

}  // namespace vemora::exporter
