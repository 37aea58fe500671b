// Placeholder: an empty text exposition.
#include "platform/prom/handler.hpp"

namespace vemora::prom {

Handler::Handler(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

Response Handler::Serve(std::string_view, std::string_view) const {
  return {200,
          {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}},
          ""};
}

}  // namespace vemora::prom
