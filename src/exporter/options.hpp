#pragma once

// The service's command-line options other than the parser's own, each group in the
// order of the help listing: the two accepted-and-ignored scrape options, the
// configuration file, the request rate limiter. Values are read after parsing;
// before it they hold zero values.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/flags/parser.hpp"

namespace vemora::exporter {

// Registers --scrape_uri (-s) and --insecure; nothing reads them.
void RegisterScrapeOptions(flags::Parser& parser);
const std::string& ScrapeURI();
bool Insecure();

// Registers --config.file.
void RegisterConfigFileOption(flags::Parser& parser);
const std::string& ConfigFile();

// Registers --rate_limit_interval, --rate_limit_size and --use_ratelimit.
void RegisterRateLimitOptions(flags::Parser& parser);
bool UseRatelimit();
std::chrono::nanoseconds RateLimitInterval();
std::int64_t RateLimitSize();

}  // namespace vemora::exporter
