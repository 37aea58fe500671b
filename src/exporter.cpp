#include "exporter.hpp"

#include "logger/logger.hpp"

namespace vemora {

const std::string_view Version = VEMORA_VERSION;

Error Run(std::string_view name, std::string_view version) {
  logger::InitDefaultLog();
  logger::Infof("{} version: {}\n", name, version.empty() ? "1.0.0" : version);
  return {};
}

}  // namespace vemora
