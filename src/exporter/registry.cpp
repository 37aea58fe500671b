#include "exporter/registry.hpp"

#include <cstdlib>

#include "logger/logger.hpp"
#include "metrics/vemora.hpp"

namespace vemora::exporter {
namespace {

const std::shared_ptr<metrics::Registry>& defaultRegistry() {
  // Built on first use rather than by a static initialiser: this library is static,
  // and the linker drops object files that hold nothing but an initialiser.
  static const auto* registry = new std::shared_ptr<metrics::Registry>([] {
    auto r = std::make_shared<metrics::Registry>();
    r->Register(metrics::NewVemoraPing("vemora_ping", "Latency (ms)", {}));
    r->Register(metrics::NewVemoraDownload("vemora_download", "Download bandwidth (Mbps).", {}));
    r->Register(metrics::NewVemoraUpload("vemora_upload", "Upload bandwidth (Mbps).", {}));
    return r;
  }());
  return *registry;
}

}  // namespace

metrics::Registry& DefaultRegistry() {
  return *defaultRegistry();
}

void RegisterPrometheus(prom::Registry& registry) {
  if (Error err = registry.Register(defaultRegistry())) {
    logger::Log(logger::Level::Fatal, logger::SourceLocation::current(), {},
                fmt::format("Failed to register the collector registry: {}", err));
    std::abort();
  }
}

}  // namespace vemora::exporter
