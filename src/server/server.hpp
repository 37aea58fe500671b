#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/config.hpp"
#include "platform/http/http.hpp"
#include "platform/prom/registry.hpp"
#include "server/request.hpp"
#include "utils/error.hpp"

namespace vemora::server {

// A one-shot event without payload: closed once, then fired for good. Thread-safe.
class ExitEvent {
 public:
  void Close();
  // Returns once the event has fired (at once if it already has).
  void Wait();
  [[nodiscard]] bool Fired();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The body of the health check.
struct healthzResponse {
  std::string Status;
  std::string Message;
};

// Compact JSON of a health response, "status" first, then a line feed. Besides
// what JSON requires, "<", ">", "&", U+2028 and U+2029 are escaped.
std::pair<std::string, Error> encodeHealthz(const healthzResponse& response);

struct ServerPeer;  // tests' access to the internals

// The service record: identity, configuration, the HTTP front and its lifecycle.
//
// Ownership: owns the exposition registry, the router, the middleware list and the
// HTTP server. The service creates one and keeps it until the process ends (a
// scrape cut off at shutdown may still use it).
// Threading: set-up runs on the main flow before any other thread exists; after it,
// the handlers read only what set-up fixed, from any number of connection threads.
// Exit may be called from any thread; Error is written by the serving thread
// before it fires the exit signal and read by the main flow after it has fired.
class Server final : public http::Handler {
 public:
  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  ExitEvent ExitSignal;
  vemora::Error Error;

  Server(std::string name, std::string version);

  void PrintVersion() const;
  vemora::Error SetUp();
  // Listens and serves until shut down (then an empty error) or until serving fails.
  vemora::Error Run();
  // Graceful shutdown with a one-second deadline; logs its outcome.
  void Stop();
  // Fires the exit signal; any later call does nothing.
  void Exit();
  // Appends a middleware to the list run before routing.
  void Use(HandlerFunc handler);
  // The HTTP server's handler: the middleware list, then the router.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;

 private:
  friend struct ServerPeer;

  [[nodiscard]] const std::string& getName() const { return Name; }
  static vemora::Error parse();
  vemora::Error loadConfig();
  vemora::Error setupLog() const;
  vemora::Error setupHttpServer();
  // SIGHUP: re-reads the configuration file and applies its log and measurement keys.
  void reload();
  void healthzHandler(http::ResponseWriter& w, const http::Request& r) const;

  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  std::once_flag callback;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server;
  // Seam for tests of the failure path of the health check.
  std::function<std::pair<std::string, vemora::Error>(const healthzResponse&)> encodeHealthz_ =
      encodeHealthz;
};

std::unique_ptr<Server> NewServer(std::string_view name, std::string_view version);

}  // namespace vemora::server
