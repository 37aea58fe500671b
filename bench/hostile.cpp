// Hostile-load figures of the HTTP front: a child process serves a quick route
// (/healthz), a page of 3 KiB (/page) and a blocking route (/metrics) that waits
// while the parent holds it, as a scrape waits for a measurement cycle; the parent
// loads it over loopback, from several loopback addresses (the whole of 127/8 is
// local), and reads the child's /proc/PID/status and /proc/PID/net/tcp. Prints a
// Markdown table and the figures of each load.
//
// Usage: bench_hostile [HEADS [SCRAPES [HOLD [DEPARTED [NONREADERS]]]]]
//        (defaults 1000 2000 4200 6000 1000)
#include <arpa/inet.h>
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection from loopback address `from`, without Nagle's delay, or -1.
int connectFrom(const std::string& from, std::uint16_t port) {
  int fd = vemora::testing::ConnectFrom(from, port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The `i`th of a load spread over addresses PREFIX.1, PREFIX.2, ..., `per` each,
// below the server's cap per address.
std::string spread(const std::string& prefix, std::size_t i, std::size_t per) {
  return prefix + std::to_string(1 + i / per);
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Closes with a reset, as a client that gives up abruptly.
void resetClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Sends what the peer takes of `data` within `ms`; returns the bytes sent.
std::size_t sendSome(int fd, const std::string& data, int ms) {
  std::size_t sent = 0;
  auto until = Clock::now() + milliseconds(ms);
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

// Reads one answer (until the body of its Content-Length is in); its status, or 0.
int readAnswer(int fd, int ms) {
  std::string got;
  char buf[4096];
  auto until = Clock::now() + milliseconds(ms);
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t cl = got.find("Content-Length: ");
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
    if (got.size() >= end + 4 + length && got.size() > 12) return std::atoi(got.c_str() + 9);
  }
  return 0;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// `n` sequential requests for `path` from `from` on fresh connections, 10 ms apart:
// latencies in ms (1e9 for a failure), sorted.
std::vector<double> probe(std::uint16_t port, const std::string& path, const std::string& from,
                          int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto begun = Clock::now();
    int fd = connectFrom(from, port);
    bool ok = fd >= 0 && sendSome(fd, get(path), 10000) > 0 && readAnswer(fd, 30000) == 200;
    if (fd >= 0) close(fd);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    ms.push_back(ok ? took : 1e9);
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

std::size_t succeeded(const std::vector<double>& ms) {
  return static_cast<std::size_t>(
      std::count_if(ms.begin(), ms.end(), [](double v) { return v < 1e9; }));
}

std::string fmtMs(double v) {
  if (v >= 1e9) return "failed";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The child's server sockets: their send (tx) and receive (rx) queues.
struct Queues {
  std::size_t sockets = 0;
  long txTotal = 0;
  long txMost = 0;
  long rxTotal = 0;
};

Queues serverQueues(pid_t child, std::uint16_t port) {
  Queues q;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X ", port);
  std::ifstream tcp("/proc/" + std::to_string(child) + "/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    // "sl: local rem st tx_queue:rx_queue ..."; the listener's remote port is 0.
    std::size_t at = line.find(local);
    std::size_t queues = at + std::strlen(local) + 14 + 3;
    // Established connections only (state 01), not the listener or closed ones.
    if (at == std::string::npos || at > 12 || line.compare(queues - 3, 2, "01") != 0) continue;
    long tx = std::stol(line.substr(queues, 8), nullptr, 16);
    long rx = std::stol(line.substr(queues + 9, 8), nullptr, 16);
    ++q.sockets;
    q.txTotal += tx;
    q.txMost = std::max(q.txMost, tx);
    q.rxTotal += rx;
  }
  return q;
}

bool closedByServer(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state != TCP_ESTABLISHED;
}

// The server side: runs until its control pipe closes. Commands: 'h' holds /metrics
// (a hanging cycle), 'r' releases it, 'q' reports the blocking queue's depth.
[[noreturn]] void serve(int control, int report) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  vemora::http::Router router;
  auto check = [](const vemora::Error& err) {
    if (err) std::_Exit(1);
  };
  check(
      router.Handle("/healthz", [](vemora::http::ResponseWriter& w, const vemora::http::Request&) {
        if (w.Write("{\"status\":\"ok\"}\n")) return;
      }));
  check(router.Handle("/page", [](vemora::http::ResponseWriter& w, const vemora::http::Request&) {
    if (w.Write(std::string(3 * 1024, 'p'))) return;
  }));
  check(router.Handle(
      "/metrics",
      [&](vemora::http::ResponseWriter& w, const vemora::http::Request&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !held; });
        if (w.Write("vemora_up 1\n")) return;
      },
      true));
  vemora::http::Server server("127.0.0.1:0", router);
  std::thread([&] { (void)server.ListenAndServe(); }).detach();
  while (server.BoundPort() == 0) std::this_thread::sleep_for(milliseconds(5));
  std::uint16_t port = server.BoundPort();
  if (write(report, &port, sizeof port) != sizeof port) std::_Exit(1);
  char c = 0;
  while (read(control, &c, 1) == 1) {
    if (c == 'q') {
      std::uint64_t depth = vemora::http::Server::QueuedBlockingWork();
      if (write(report, &depth, sizeof depth) != sizeof depth) std::_Exit(1);
      continue;
    }
    std::lock_guard lock(mu);
    held = c == 'h';
    cv.notify_all();
  }
  std::_Exit(0);
}

class Bench {
 public:
  Bench(pid_t child, int control, int report, std::uint16_t port)
      : child_(child), control_(control), report_(report), port_(port) {}

  void Row(const std::string& state) {
    std::vector<double> ms = probe(port_, "/healthz", "127.0.0.1", 200);
    std::printf("| %s | %ld | %ld | %s / %s / %s |\n", state.c_str(), Field("VmRSS"),
                Field("Threads"), fmtMs(percentile(ms, 0.5)).c_str(),
                fmtMs(percentile(ms, 0.99)).c_str(), fmtMs(ms.back()).c_str());
    std::fflush(stdout);
  }
  long Field(const char* name) const { return vemora::testing::ProcStatusField(name, child_); }
  void Send(char command) const {
    if (write(control_, &command, 1) != 1) std::exit(1);
  }
  std::uint64_t QueueDepth() const {
    Send('q');
    std::uint64_t depth = 0;
    if (read(report_, &depth, sizeof depth) != sizeof depth) std::exit(1);
    return depth;
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t child() const { return child_; }

  // Scrapes of /metrics that wait: each on its own connection.
  std::vector<int> Scrapes(std::size_t n, const std::string& prefix, std::size_t first = 0) const {
    std::vector<int> fds;
    for (std::size_t i = 0; i < n; ++i) {
      int fd = connectFrom(spread(prefix, first + i, 200), port_);
      if (fd < 0) break;
      sendSome(fd, get("/metrics"), 1000);
      fds.push_back(fd);
    }
    return fds;
  }

 private:
  pid_t child_;
  int control_;
  int report_;
  std::uint16_t port_;
};

// 1,000 connections from four addresses that each send up to 1 MiB of a head that
// never ends.
void halfSentHeads(Bench& b, std::size_t heads) {
  std::string part = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(1 << 20, 'h');
  std::vector<int> held;
  std::size_t sentTotal = 0;
  for (std::size_t i = 0; i < heads; ++i) {
    int fd = connectFrom(spread("127.0.3.", i, 250), b.port());
    if (fd < 0) break;
    sentTotal += sendSome(fd, part, 5);
    held.push_back(fd);
  }
  b.Row(std::to_string(held.size()) + " half-sent heads (" + std::to_string(sentTotal >> 20) +
        " MiB sent)");
  std::printf("| peak while heads were held (VmHWM) | %ld | | |\n", b.Field("VmHWM"));
  closeAll(held);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

void waitingScrapes(Bench& b, std::size_t scrapes) {
  b.Send('h');
  std::vector<int> held = b.Scrapes(scrapes, "127.0.4.");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  b.Row(std::to_string(held.size()) + " waiting scrapes");
  auto released = Clock::now();
  b.Send('r');
  int answered = 0;
  for (int fd : held) answered += readAnswer(fd, 60000) == 200 ? 1 : 0;
  double drain = std::chrono::duration<double>(Clock::now() - released).count();
  std::printf("| after the release: %d of %zu scrapes answered 200 in %.2f s | %ld | %ld | |\n",
              answered, held.size(), drain, b.Field("VmRSS"), b.Field("Threads"));
  closeAll(held);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// One address holds keep-alive connections (each asked /healthz once; a client
// that repeats every 100 s), as many as it likes.
void lockout(Bench& b, std::size_t hold) {
  std::vector<int> held;
  for (std::size_t i = 0; i < hold; ++i) {
    int fd = connectFrom("127.0.0.2", b.port());
    if (fd < 0) break;
    sendSome(fd, get("/healthz"), 1000);
    readAnswer(fd, 1000);
    held.push_back(fd);
  }
  std::size_t open = static_cast<std::size_t>(
      std::count_if(held.begin(), held.end(), [](int fd) { return !closedByServer(fd); }));
  b.Row(std::to_string(held.size()) + " keep-alive connections from one address (" +
        std::to_string(open) + " still open)");
  std::vector<double> health = probe(b.port(), "/healthz", "127.0.0.1", 200);
  std::vector<double> metrics = probe(b.port(), "/metrics", "127.0.0.1", 50);
  std::vector<double> same = probe(b.port(), "/healthz", "127.0.0.2", 50);
  std::printf(
      "| during the hold: fresh /healthz from another address %zu of %zu, /metrics %zu of %zu, "
      "/healthz from the holding address %zu of %zu (p99 %s ms) | | | |\n",
      succeeded(health), health.size(), succeeded(metrics), metrics.size(), succeeded(same),
      same.size(), fmtMs(percentile(same, 0.99)).c_str());
  std::fflush(stdout);
  closeAll(held);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// During a hanging cycle, scrapes arrive and leave with a reset, in batches from
// many addresses; then live scrapes wait for the end of the cycle.
void queueFill(Bench& b, std::size_t departed) {
  b.Send('h');
  std::vector<int> running = b.Scrapes(vemora::http::Server::kBlockingThreads, "127.0.5.");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::uint64_t deepest = 0;
  std::size_t left = 0;
  for (std::size_t batch = 0; left < departed; ++batch) {
    // Batches of 500 from addresses of their own (200 each); each batch leaves once
    // it is queued.
    std::vector<int> fds =
        b.Scrapes(std::min<std::size_t>(500, departed - left), "127.0.1.", batch * 600);
    auto until = Clock::now() + std::chrono::seconds(5);
    std::uint64_t depth = b.QueueDepth();
    while (depth < fds.size() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
      depth = b.QueueDepth();
    }
    deepest = std::max(deepest, depth);
    for (int fd : fds) resetClose(fd);
    left += std::max<std::size_t>(fds.size(), 1);
  }
  auto departedAt = Clock::now();
  std::uint64_t depth = b.QueueDepth();
  while (depth > 0 && Clock::now() - departedAt < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(milliseconds(10));
    depth = b.QueueDepth();
  }
  double emptied = std::chrono::duration<double>(Clock::now() - departedAt).count();
  std::vector<int> live = b.Scrapes(20, "127.0.6.");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  b.Row(std::to_string(departed) + " departed scrapes, 20 live ones waiting");
  b.Send('r');
  int ok = 0;
  int refused = 0;
  for (int fd : live) {
    int status = readAnswer(fd, 60000);
    ok += status == 200 ? 1 : 0;
    refused += status == 503 ? 1 : 0;
  }
  for (int fd : running) readAnswer(fd, 60000);
  std::printf(
      "| queue depth at most %llu while they came, %llu %.2f s after the last left; live "
      "scrapes: %d of %zu answered 200, %d answered 503 | | | |\n",
      static_cast<unsigned long long>(deepest), static_cast<unsigned long long>(depth), emptied, ok,
      live.size(), refused);
  std::fflush(stdout);
  closeAll(live);
  closeAll(running);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Clients that pipeline requests for a page of 3 KiB and never read an answer.
void nonReaders(Bench& b, std::size_t clients) {
  std::string pipeline;
  for (int i = 0; i < 5000; ++i) pipeline += get("/page");
  std::vector<int> fds;
  for (std::size_t i = 0; i < clients; ++i) {
    int fd = connectFrom(spread("127.0.2.", i, 250), b.port());
    if (fd < 0) break;
    sendSome(fd, pipeline, 2);
    fds.push_back(fd);
  }
  auto sent = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Queues q = serverQueues(b.child(), b.port());
  b.Row(std::to_string(fds.size()) + " non-reading pipelining clients");
  std::printf(
      "| their established server sockets: %zu, send queues %.1f MiB in all, at most %ld KiB each; "
      "receive "
      "queues %.1f MiB | | | |\n",
      q.sockets, static_cast<double>(q.txTotal) / (1 << 20), q.txMost / 1024,
      static_cast<double>(q.rxTotal) / (1 << 20));
  std::fflush(stdout);
  double last = 0;
  std::size_t closed = 0;
  std::vector<bool> seen(fds.size(), false);
  while (closed < fds.size() && Clock::now() - sent < std::chrono::seconds(120)) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (seen[i] || !closedByServer(fds[i])) continue;
      seen[i] = true;
      ++closed;
      last = std::chrono::duration<double>(Clock::now() - sent).count();
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::printf("| closed by the server: %zu of %zu, the last %.1f s after its requests | | | |\n",
              closed, fds.size(), last);
  std::fflush(stdout);
  closeAll(fds);
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, std::size_t fallback) {
    return argc > i ? static_cast<std::size_t>(std::atol(argv[i])) : fallback;
  };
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
  Bench b(child, control[1], report[0], port);

  std::printf("| state | server RSS (KiB) | server threads | /healthz p50 / p99 / max (ms) |\n");
  std::printf("|---|---|---|---|\n");
  b.Row("idle");
  halfSentHeads(b, arg(1, 1000));
  waitingScrapes(b, arg(2, 2000));
  lockout(b, arg(3, 4200));
  queueFill(b, arg(4, 6000));
  nonReaders(b, arg(5, 1000));
  close(control[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
