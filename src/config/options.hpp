#pragma once

#include <string>

#include "platform/flags/parser.hpp"

namespace vemora::config {

// Registers --scrape_uri (-s) and --insecure. Both are accepted and converted;
// nothing in the service reads them.
void RegisterOptions(flags::Parser& parser);

// Values after parsing (empty and false before).
const std::string& ScrapeURI();
bool Insecure();

}  // namespace vemora::config
