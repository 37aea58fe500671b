#pragma once

#include <string>

#include "platform/http/http.hpp"

namespace vemora::server {

// The built-in icon: one 32x32 32-bit image in an ICO file. Read-only after
// creation, so any number of threads may serve it at once.
class favicon {
 public:
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  std::string body;
};

favicon NewFavicon();

}  // namespace vemora::server
