// Hostile-load figures of the HTTP front: a child process serves a quick route
// (/healthz) and a blocking one (/metrics) that waits until told to answer, as a
// scrape waits for a measurement; the parent loads it over loopback and reads the
// child's /proc/PID/status. Prints a Markdown table.
//
// Usage: bench_hostile [HEADS [SCRAPES]]   (defaults 1000 and 2000)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(std::uint16_t port) {
  int fd = vemora::testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends what the peer takes of `data` within `ms`; returns the bytes sent.
std::size_t sendSome(int fd, const std::string& data, int ms) {
  std::size_t sent = 0;
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (sent < data.size() && Clock::now() < until) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 5);
  }
  return sent;
}

// Reads one answer (until the body of its Content-Length is in); true on 200.
bool readAnswer(int fd, int ms) {
  std::string got;
  char buf[4096];
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t cl = got.find("Content-Length: ");
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
    if (got.size() >= end + 4 + length) return got.rfind("HTTP/1.1 200", 0) == 0;
  }
  return false;
}

// `n` sequential /healthz requests on fresh connections; latencies in ms, sorted.
std::vector<double> probeHealthz(std::uint16_t port, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto begun = Clock::now();
    int fd = connectTo(port);
    bool ok = fd >= 0 && sendSome(fd, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 10000) > 0 &&
              readAnswer(fd, 30000);
    if (fd >= 0) close(fd);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    ms.push_back(ok ? took : 1e9);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

std::string fmtMs(double v) {
  if (v >= 1e9) return "failed";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The server side: runs until its standard input closes; a byte on it opens the gate
// that /metrics waits at.
[[noreturn]] void serve(int control, int report) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  vemora::http::Router router;
  if (router.Handle("/healthz", [](vemora::http::ResponseWriter& w, const vemora::http::Request&) {
        if (w.Write("{\"status\":\"ok\"}\n")) return;
      })) {
    std::_Exit(1);
  }
  if (router.Handle(
          "/metrics",
          [&](vemora::http::ResponseWriter& w, const vemora::http::Request&) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return open; });
            if (w.Write("vemora_up 1\n")) return;
          },
          true)) {
    std::_Exit(1);
  }
  vemora::http::Server server("127.0.0.1:0", router);
  std::thread([&] { (void)server.ListenAndServe(); }).detach();
  while (server.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::uint16_t port = server.BoundPort();
  if (write(report, &port, sizeof port) != sizeof port) std::_Exit(1);
  char c = 0;
  while (read(control, &c, 1) == 1) {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int heads = argc > 1 ? std::atoi(argv[1]) : 1000;
  int scrapes = argc > 2 ? std::atoi(argv[2]) : 2000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  signal(SIGPIPE, SIG_IGN);

  int control[2];
  int report[2];
  if (pipe(control) != 0 || pipe(report) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(control[1]);
    close(report[0]);
    serve(control[0], report[1]);
  }
  close(control[0]);
  close(report[1]);
  std::uint16_t port = 0;
  if (read(report[0], &port, sizeof port) != sizeof port) return 1;

  std::printf("| state | server RSS (KiB) | server threads | /healthz p50 / p99 / max (ms) |\n");
  std::printf("|---|---|---|---|\n");
  auto row = [&](const std::string& state) {
    std::vector<double> ms = probeHealthz(port, 200);
    std::printf("| %s | %ld | %ld | %s / %s / %s |\n", state.c_str(),
                vemora::testing::ProcStatusField("VmRSS", child),
                vemora::testing::ProcStatusField("Threads", child),
                fmtMs(percentile(ms, 0.5)).c_str(), fmtMs(percentile(ms, 0.99)).c_str(),
                fmtMs(ms.back()).c_str());
    std::fflush(stdout);
  };
  row("idle");

  // Half-sent heads: each connection sends up to 1 MiB of a head that never ends.
  std::string part = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(1 << 20, 'h');
  std::vector<int> held;
  std::size_t sentTotal = 0;
  for (int i = 0; i < heads; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    sentTotal += sendSome(fd, part, 5);
    held.push_back(fd);
  }
  row(std::to_string(held.size()) + " half-sent heads (" + std::to_string(sentTotal >> 20) +
      " MiB sent)");
  std::printf("| peak while heads were held (VmHWM) | %ld | | |\n",
              vemora::testing::ProcStatusField("VmHWM", child));
  for (int fd : held) close(fd);
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Waiting scrapes: each asks /metrics, which waits for the gate.
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < scrapes; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    sendSome(fd, get, 1000);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  row(std::to_string(held.size()) + " waiting scrapes");
  auto opened = Clock::now();
  char go = 1;
  if (write(control[1], &go, 1) != 1) return 1;
  int answered = 0;
  for (int fd : held) answered += readAnswer(fd, 60000) ? 1 : 0;
  double drain = std::chrono::duration<double>(Clock::now() - opened).count();
  std::printf("| after the gate opened: %d of %zu scrapes answered 200 in %.2f s | %ld | %ld | |\n",
              answered, held.size(), drain, vemora::testing::ProcStatusField("VmRSS", child),
              vemora::testing::ProcStatusField("Threads", child));
  for (int fd : held) close(fd);
  close(control[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
