/*
 * Keeps two command-line option values in function-local statics: registration hands the parser
 * their addresses to fill, and the public getters read the same objects.
 */
#include "config/options.hpp"

namespace vemora::config {

namespace {
// Built on first call and kept until exit, so the address stored as `Dest` outlives the
// registration call.
std::string& scrapeUri() {
  static std::string value;
  return value;
}
bool& insecure() {
  static bool value = false;
  return value;
}
}  // namespace

void RegisterOptions(flags::Parser& parser) {
  parser.Add({.Long = "scrape_uri", .Help = "Scrape URI", .Short = 's', .Dest = &scrapeUri()});
  parser.Add({.Long = "insecure",
              .Help = "Ignore server certificate if using https, Default: false.",
              .Dest = &insecure()});
}

const std::string& ScrapeURI() {
  return scrapeUri();
}
bool Insecure() {
  return insecure();
}

}  // namespace vemora::config
