#pragma once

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

// Serves the exposition of a registry: gathers, negotiates format and encoding,
// encodes. A gathering error is answered with status 500 and the error text. The
// handler logs nothing and exposes no metrics of its own.
//
// Shares the registry. Thread-safe: Serve keeps no state, so any number of scrapes
// run at once; each blocks its caller for as long as gathering takes.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Registry> registry);
  // `accept` and `acceptEncoding` are the request's header values, empty when absent.
  Response Serve(std::string_view accept, std::string_view acceptEncoding) const;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace vemora::prom
