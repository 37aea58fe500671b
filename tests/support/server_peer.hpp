#pragma once

#include <string>
#include <utility>

#include "server/server.hpp"

namespace vemora::server {

// Tests' access to the parts of Server that the service keeps to itself.
struct ServerPeer {
  static vemora::Error SetupHttpServer(Server& s) { return s.setupHttpServer(); }
  static void Healthz(const Server& s, http::ResponseWriter& w, const http::Request& r) {
    s.healthzHandler(w, r);
  }
  static void SetHealthzEncoder(
      Server& s, std::function<std::pair<std::string, vemora::Error>(const healthzResponse&)> f) {
    s.encodeHealthz_ = std::move(f);
  }
  static std::size_t MiddlewareCount(const Server& s) { return s.handlers.size(); }
  static http::Router* Router(Server& s) { return s.router_.get(); }
  static http::Server* HttpServer(Server& s) { return s.server.get(); }
};

}  // namespace vemora::server
