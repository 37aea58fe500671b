#pragma once

// Placeholder interface of the exposition HTTP handler; the exposition facility
// replaces this file and keeps these signatures.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/prom/registry.hpp"

namespace vemora::prom {

// One complete HTTP answer, independent of any HTTP server.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves the exposition of a registry with content and encoding negotiation.
// Thread-safe; Serve blocks for as long as gathering takes.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Registry> registry);
  Response Serve(std::string_view accept, std::string_view acceptEncoding) const;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace vemora::prom
