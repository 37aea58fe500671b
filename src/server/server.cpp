/*
 * Runs the exporter's HTTP service from set-up to shutdown. SetUp reads the flags and the
 * configuration, starts the log and builds the routes; Run then starts the signal watcher and
 * blocks in the listener. A request passes the middleware list and, unless one rejects it, reaches
 * the router. SetUp must succeed before Run, because serving uses the router and HTTP server it
 * leaves behind. A reload replaces the stored configuration from the signal thread, while Exit
 * merely fires an event and Stop closes the server.
 */
#include "server/server.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "exporter/command_line.hpp"
#include "exporter/measurement.hpp"
#include "exporter/options.hpp"
#include "exporter/registry.hpp"
#include "logger/file_rotator.hpp"
#include "logger/logger.hpp"
#include "metrics/cache.hpp"
#include "platform/prom/handler.hpp"
#include "ratelimit/ratelimit.hpp"
#include "server/favicon.hpp"
#include "server/landing_page.hpp"
#include "server/ratelimit_middleware.hpp"
#include "server/signal.hpp"
#include "utils/json.hpp"

namespace vemora::server {
namespace {

constexpr std::string_view kDefaultVersion = "1.0.0";
constexpr auto kShutdownGrace = std::chrono::seconds(1);

// A MetricsPath the router can hold beside the fixed routes.
Error checkMetricsPath(const std::string& path) {
  // The empty test comes first because front() and back() need at least one character. "/" belongs
  // to the landing page. A path that CleanPath would alter is refused, as are "metrics" (no
  // leading slash), "/metrics/" (trailing slash) and "/m?x" (query character).
  if (path.empty() || path.front() != '/' || path == "/" || http::CleanPath(path) != path ||
      path.back() == '/' || path.find_first_of("?#% \t\r\n") != std::string::npos) {
    return Errorf(
        "invalid metrics path \"{}\": it must be a plain path that begins with \"/\", such as "
        "\"/metrics\"",
        path);
  }
  // These two routes are registered by setupHttpServer itself, so the metrics path must not take
  // them.
  if (path == "/healthz" || path == "/favicon.ico") {
    return Errorf(R"(invalid metrics path "{}": it clashes with the route "{}")", path, path);
  }
  return {};
}

}  // namespace

// For status "ok" and message "up" the result is {"status":"ok","message":"up"} and a line feed.
// The error is always empty here; it is in the signature so that the function fits encodeHealthz_.
std::pair<std::string, Error> encodeHealthz(const healthzResponse& response) {
  std::string out = "{\"status\":";
  utils::AppendJSONString(out, response.Status);
  out += ",\"message\":";
  utils::AppendJSONString(out, response.Message);
  out += "}\n";
  return {std::move(out), Error()};
}

// The flag changes under the mutex, so a waiter cannot miss the wake-up between testing it and
// going to sleep. Nothing resets it, and a second Close is harmless.
void ExitEvent::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ExitEvent::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and an event that fired before the wait began.
  cv_.wait(lock, [this] { return closed_; });
}

bool ExitEvent::Fired() {
  std::lock_guard lock(mu_);
  return closed_;
}

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(exporter::DefaultConfig()),
      promReg(std::make_shared<prom::Registry>()) {}

std::unique_ptr<Server> NewServer(std::string_view name, std::string_view version) {
  return std::make_unique<Server>(std::string(name),
                                  std::string(version.empty() ? kDefaultVersion : version));
}

void Server::PrintVersion() const {
  logger::Infof("{} version: {}\n", Name, Version);
}

// The order is a dependency chain: setupLog and setupHttpServer both read CommonConfig, which
// loadConfig fills. The first failure ends set-up.
vemora::Error Server::SetUp() {
  if (vemora::Error err = parse()) return err;
  if (vemora::Error err = loadConfig()) {
    logger::Errorf("Loading config file failed: {}", err);
    return err;
  }
  if (vemora::Error err = setupLog()) return err;
  if (vemora::Error err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  return {};
}

vemora::Error Server::parse() {
  exporter::ParseCommandLine();
  return {};
}

vemora::Error Server::loadConfig() {
  auto [config, err] = exporter::GetConfig();
  if (err) {
    logger::Errorf("Failed to get config: {}", err);
    return err;
  }
  // Reached on success alone, so a failed load leaves the defaults from the constructor in place.
  CommonConfig = std::move(config);
  logger::Infof("CommonConfig file loaded");
  return {};
}

vemora::Error Server::setupLog() const {
  logger::Init(logger::NewLogWriter(CommonConfig.Log.LogPath), CommonConfig.Log.Level);
  return {};
}

// Router and HTTP server are built in locals and moved into the members at the very end, so a
// failed set-up leaves both members null. The middleware list and the registry are changed along
// the way and are not rolled back.
vemora::Error Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);
  auto router = std::make_unique<http::Router>();

  if (vemora::Error err = checkMetricsPath(CommonConfig.MetricsPath)) {
    logger::Errorf("Failed to register the metrics handler: {}", err);
    return err;
  }
  // Shared with the route's closure, which keeps the handler alive for as long as the route
  // exists.
  auto exposition = std::make_shared<prom::Handler>(promReg);
  vemora::Error err = router->Handle(
      CommonConfig.MetricsPath, [exposition](http::ResponseWriter& w, const http::Request& r) {
        auto serve = [exposition, &w, &r] {
          prom::Response response =
              exposition->Serve(r.Headers.Get("Accept"), r.Headers.Get("Accept-Encoding"));
          for (auto& [key, value] : response.headers) w.Headers().Set(key, value);
          w.WriteHeader(response.status);
          if (w.Write(response.body)) return;  // the client is gone
        };
        // A fresh result is answered here, on the I/O thread, from the map found
        // fresh (pinned, so it cannot age into a measurement meanwhile); a scrape that
        // must measure or wait for a cycle may take minutes and gets a pool thread.
        if (auto fresh = metrics::freshNetworkMetrics()) {
          // Its log lines (a few per probe) go out in one write.
          logger::LineBatch batch;
          metrics::PinnedResults pin(*fresh);
          serve();
        } else {
          w.RunBlocking(serve);
        }
      });
  // Runs if the metrics route was accepted; the check below then reports a failure of either
  // registration.
  if (!err) {
    err = router->Handle("/healthz", [this](http::ResponseWriter& w, const http::Request& r) {
      healthzHandler(w, r);
    });
  }
  if (err) {
    logger::Errorf("Failed to register the metrics handler: {}", err);
    return err;
  }

  // A limiter that cannot be created is logged and set-up continues without that middleware.
  if (exporter::UseRatelimit()) {
    auto [limiter, limitErr] =
        ratelimit::NewRateLimiter(exporter::RateLimitInterval(), exporter::RateLimitSize());
    if (limitErr) {
      logger::Errorf("ratelimit middleware init error: {}", limitErr);
    } else {
      Use(Ratelimit(std::move(limiter)));
    }
  }

  std::string addr = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  metrics::useOwnAddress(CommonConfig.Address, static_cast<int>(CommonConfig.Port));
  std::string line = fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", addr);
  // A lost console line must not stop the service: serving is what matters.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);

  http::ServerLimits limits;
  // The text is passed as an argument, not as the format, so braces inside it are printed as they
  // are.
  limits.errorSink = [](std::string_view text) { logger::Errorf("{}", text); };
  // The HTTP server refers to this object as its handler, so this Server must stay at its address
  // while requests are served.
  auto httpServer = std::make_unique<http::Server>(addr, *this, std::move(limits));

  std::vector<LandingPageLinks> links{{CommonConfig.MetricsPath, "Metrics"},
                                      {"/healthz", "Health Check"}};
  // Without background measurement a visit to the metrics path may cost a measurement.
  std::string note = CommonConfig.Measurement.Interval
                         ? std::string()
                         : MeasurementNote(!CommonConfig.Measurement.DownloadEndpoints);
  // The empty first argument selects the built-in stylesheet.
  auto [page, pageErr] = NewLandingPage("", Name, std::move(links), Version, std::move(note));
  if (pageErr) {
    logger::Errorf("Failed to create landing page: {}", pageErr);
    return pageErr;
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(page));
  err = router->Handle("/", [landing](http::ResponseWriter& w, const http::Request& r) {
    landing->ServeHTTP(w, r);
  });
  auto icon = std::make_shared<favicon>(NewFavicon());
  if (!err) {
    err = router->Handle("/favicon.ico", [icon](http::ResponseWriter& w, const http::Request& r) {
      icon->ServeHTTP(w, r);
    });
  }
  if (err) {
    logger::Errorf("Failed to register a route: {}", err);
    return err;
  }

  // From here on ServeHTTP has a router to call and Run has a server to start.
  router_ = std::move(router);
  server = std::move(httpServer);
  logger::Infof("Server is running on {}", addr);
  return {};
}

void Server::healthzHandler(http::ResponseWriter& w, const http::Request& r) const {
  std::string message = fmt::format("{} is running normally.", getName());
  w.Headers().Set("Content-Type", "application/json");
  // Built whole first, so that a failure can still be answered with 500.
  auto [body, err] = encodeHealthz_(healthzResponse{"ok", std::move(message)});
  if (err) {
    logger::WithFields({{"method", r.Method}, {"path", r.Path}, {"error", err}})
        .Errorf("Failed to encode healthz response");
    http::ReplyError(w, "Internal Server Error", 500);
    return;
  }
  w.WriteHeader(200);
  // The status line has been given by now, so a failed write can be logged but no longer turned
  // into an error reply.
  if (vemora::Error writeErr = w.Write(body)) {
    logger::WithFields({{"method", r.Method}, {"path", r.Path}, {"error", writeErr}})
        .Errorf("Failed to write healthz response to client");
  }
}

// Middlewares run in the order they were added. The list has no lock and connection threads
// iterate over it, so additions must be finished before serving starts.
void Server::Use(HandlerFunc handler) {
  handlers.push_back(std::move(handler));
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  // Every request passes the middleware list before routing; a middleware that
  // rejects it has answered it, and it goes no further. With no middleware (the
  // rate limiter off) this costs one test.
  if (!handlers.empty()) {
    // A fresh record per request keeps one request's Error from leaking into another. Its own
    // handler list stays empty, since the loop below walks the server's list.
    Request request{r, w, {}, {}};
    for (const HandlerFunc& handler : handlers) {
      handler(request);
      // Error is the sole stop signal: a middleware that answers without setting it would let the
      // router answer the same request again.
      if (request.Error) return;
    }
  }
  router_->ServeHTTP(w, r);
}

// Blocks the calling thread for as long as the server listens.
vemora::Error Server::Run() {
  // Listening starts only once signals are handled, so that a client that sees the
  // port open can count on a clean stop.
  auto subscribed = std::make_shared<std::promise<void>>();
  auto ready = subscribed->get_future();
  // The detached thread keeps using `this`, so the Server must live until the process ends. The
  // promise is shared because wait() may return while set_value is still finishing over there; on
  // this stack it could be destroyed too early.
  std::thread([this, subscribed] {
    HandleSignals([this] { Exit(); }, [subscribed] { subscribed->set_value(); },
                  [this] { reload(); });
  }).detach();
  ready.wait();

  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  vemora::Error err = server->ListenAndServe();
  // This error marks a shutdown on request, which counts as success; other errors are logged and
  // returned.
  if (err == http::ErrServerClosed) return {};
  logger::Errorf("ListenAndServe Error: {}\n", err);
  return err;
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // A steady clock keeps the grace period at one second even if the wall clock is changed
  // meanwhile.
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  // Without a server, as after a failed SetUp, there is nothing to close and the result is an
  // empty error.
  vemora::Error err = server ? server->Shutdown(deadline) : vemora::Error();
  if (!err) {
    logger::Infof("Server gracefully stopped");
  } else if (std::chrono::steady_clock::now() >= deadline) {
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", err);
  }
}

void Server::reload() {
  // On the signal watcher's thread, the only one that touches CommonConfig once
  // serving has started. Nothing may leave: the watcher must go on watching.
  try {
    logger::Infof("Reloading configuration from {}", exporter::ConfigFile());
    auto [next, err] = exporter::LoadConfigFile(exporter::ConfigFile());
    if (err) {
      logger::Errorf("Reloading configuration failed, keeping the running one: {}", err);
      return;
    }
    // These three are fixed in the listener and the routes, so the running values are copied back.
    // If the service runs on port 8080 and the file now says 9090, CommonConfig keeps 8080, and
    // the next reload compares against the port really in use and warns again.
    if (next.Address != CommonConfig.Address || next.Port != CommonConfig.Port ||
        next.MetricsPath != CommonConfig.MetricsPath) {
      logger::Warnf("A new address, port or metricsPath takes effect only after a restart");
      next.Address = CommonConfig.Address;
      next.Port = CommonConfig.Port;
      next.MetricsPath = CommonConfig.MetricsPath;
    }
    // Unchanged log settings keep the current writer instead of opening a new one.
    if (!(next.Log == CommonConfig.Log)) {
      logger::Init(logger::NewLogWriter(next.Log.LogPath), next.Log.Level);
    }
    // Gets the old and the new settings, so CommonConfig must not be replaced before this call.
    if (vemora::Error measureErr =
            exporter::ReloadMeasurement(CommonConfig.Measurement, next.Measurement, Version)) {
      logger::Errorf("Reloading configuration failed, keeping the running one: {}", measureErr);
      return;
    }
    // Comes last, so the comparisons above see the old values and an early return leaves
    // CommonConfig as it was.
    CommonConfig = std::move(next);
    logger::Infof("Configuration reloaded");
  } catch (const std::exception& e) {
    logger::Errorf("Reloading configuration failed, keeping the running one: {}", e.what());
  } catch (...) {
    logger::Errorf("Reloading configuration failed, keeping the running one: unknown error");
  }
}

// Wakes whoever waits on ExitSignal and returns; it does not close the HTTP server, which is the
// work of Stop.
void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

}  // namespace vemora::server
