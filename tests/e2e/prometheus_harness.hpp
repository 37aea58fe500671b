#pragma once

// Fixtures for scraping with a real Prometheus server: the server itself in a
// temporary directory, a child process, a small HTTP client, a loopback stand-in
// for the exporter, and a private network namespace.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prom/handler.hpp"

namespace vemora::e2e {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string contentType;
  std::string body;
};
// GET over loopback with a 10 s time-out and the given request headers
// ("Name: value").
HttpAnswer HttpGet(const std::string& url, const std::vector<std::string>& headers = {});

// A child process with its standard output and error in `logPath`. Stopped (SIGTERM,
// then SIGKILL after 10 s) by Stop or the destructor.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running();
  // The exit status, or -1 when killed by a signal.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A Prometheus server on a free loopback port scraping one target every second,
// with its data in a temporary directory removed at the end.
class PrometheusServer {
 public:
  // Starts the server and waits (up to 60 s) until it is ready. On failure returns
  // nullptr and puts the reason, with the server's log, into `error`.
  static std::unique_ptr<PrometheusServer> Start(const std::string& target,
                                                 const std::vector<std::string>& extraArgs,
                                                 std::string& error);
  ~PrometheusServer();

  // The value of the single series an instant query returns, or nothing.
  std::optional<std::string> QueryValue(const std::string& expression) const;
  // Polls QueryValue until it returns `expected` (any value when empty), up to `seconds`.
  std::optional<std::string> WaitForValue(const std::string& expression,
                                          const std::string& expected, int seconds) const;
  std::string Log() const;
  int Port() const { return port_; }

 private:
  PrometheusServer() = default;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Serves a prom::Handler on 127.0.0.1, any path, one request per connection, and
// remembers the Accept headers it was sent. Owns its accept thread; requests are
// served on that thread.
class StandInExporter {
 public:
  explicit StandInExporter(std::shared_ptr<prom::Registry> registry);
  ~StandInExporter();
  StandInExporter(const StandInExporter&) = delete;
  StandInExporter& operator=(const StandInExporter&) = delete;

  int Port() const { return port_; }
  // Accept header and Content-Type answered, per request.
  std::vector<std::pair<std::string, std::string>> Exchanges() const;

 private:
  void serve();
  void handle(int fd);

  prom::Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> exchanges_;
  std::thread thread_;
};

// Moves the calling process into a new network namespace whose only interface is
// an up loopback, so nothing started from here reaches beyond this host. Must be
// called while the process has a single thread. Returns an empty string on success
// or the reason it is not possible.
std::string EnterPrivateNetwork();

}  // namespace vemora::e2e
