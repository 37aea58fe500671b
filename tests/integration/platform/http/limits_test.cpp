// The HTTP front under hostile input: oversized fields and heads, trailers,
// half-sent heads, silent and slow peers, a full connection table, many scrapes
// waiting for one slow answer, and faults thrown by handlers and reads. Every case
// ends with a quick route still answering and the process's memory and threads
// within generous bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "platform/http/http.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace vemora::http {
namespace {

using testing::Connection;
using testing::Get;
using testing::RawResponse;

// A gate that blocking handlers wait at until it opens.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++entered_;
    ++waiting_;
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // A handler that passed the gate is done with it.
  void Leave() {
    std::lock_guard lock(mu_);
    --inside_;
    cv_.notify_all();
  }
  // Waits until no handler is between Wait and Leave: blocking work whose client
  // left may still run after the server has shut down.
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return inside_ == 0; });
  }
  // Waits up to `seconds` until `n` handlers wait at the gate.
  bool WaitForWaiting(int n, int seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return waiting_ >= n; });
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  int inside_ = 0;
  int entered_ = 0;
};

// An http::Server on a loopback port with a quick route, a blocking route that
// waits at a gate, and a route that throws.
class Front {
 public:
  explicit Front(ServerLimits limits) {
    if (!limits.errorSink) {
      limits.errorSink = [](std::string_view line) { logger::Errorf("{}", line); };
    }
    EXPECT_FALSE(router_.Handle("/healthz", [](ResponseWriter& w, const Request&) {
      if (w.Write("ok")) return;
    }));
    EXPECT_FALSE(router_.Handle(
        "/wait",
        [this](ResponseWriter& w, const Request&) {
          gate.Wait();
          static_cast<void>(w.Write("measured"));
          gate.Leave();
        },
        /*blocking=*/true));
    EXPECT_FALSE(router_.Handle("/big", [](ResponseWriter& w, const Request&) {
      if (w.Write(std::string(16 * 1024, 'b'))) return;
    }));
    EXPECT_FALSE(router_.Handle("/throw", [](ResponseWriter&, const Request&) -> void {
      throw std::runtime_error("handler fault");
    }));
    EXPECT_FALSE(router_.Handle(
        "/throw-blocking",
        [](ResponseWriter&, const Request&) -> void {
          throw std::runtime_error("blocking handler fault");
        },
        /*blocking=*/true));
    server_ = std::make_unique<Server>("127.0.0.1:0", router_, std::move(limits));
    runner_ = std::thread([this] { err_ = server_->ListenAndServe(); });
    for (int i = 0; i < 3000 && server_->BoundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port = server_->BoundPort();
  }
  ~Front() {
    gate.Open();
    EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    runner_.join();
    gate.Drain();
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // True when a new connection gets "ok" from the quick route.
  [[nodiscard]] bool Healthy() const {
    RawResponse r = testing::Exchange(port, Get("GET", "/healthz"));
    return r.status == 200 && r.body == "ok";
  }

  std::uint16_t port = 0;
  Gate gate;

 private:
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  Error err_;
};

ServerLimits shortLimits() {
  ServerLimits limits;
  limits.headTimeout = std::chrono::seconds(2);
  limits.idleTimeout = std::chrono::seconds(3);
  // The rows open hundreds of connections from one address; the cap per peer has
  // rows of its own.
  limits.maxConnectionsPerPeer = 100000;
  return limits;
}

std::string withField(const std::string& name, const std::string& value) {
  return "GET /healthz HTTP/1.1\r\nHost: a\r\n" + name + ": " + value + "\r\n\r\n";
}

const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// True when the server closes `c` within `ms`, whatever it sent before.
bool closedWithin(Connection& c, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    ssize_t n = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// One request on its own connection; what came back until the server closed.
std::string sendAndReadAll(std::uint16_t port, const std::string& request) {
  Connection c(port);
  c.Send(request);  // the server may stop reading early: a short send is fine
  return c.ReadAll();
}

// Opens `n` connections and lets `each` act on every one; they stay open until
// the vector goes.
std::vector<std::unique_ptr<Connection>> openMany(std::uint16_t port, int n,
                                                  const std::function<void(Connection&)>& each) {
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Connection>(port);
    if (!c->ok()) break;
    if (each) each(*c);
    conns.push_back(std::move(c));
  }
  return conns;
}

struct Row {
  std::string name;
  ServerLimits limits;
  // Runs the hostile part; `front` keeps serving afterwards.
  std::function<void(Front& front)> run;
};

TEST(LimitsTest, HostileInputLeavesTheServiceAnswering) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string mib(std::size_t{1} << 20, 'a');
  ServerLimits capped = shortLimits();
  capped.maxConnections = 50;

  std::vector<Row> rows = {
      {"field value of 65,533 bytes is served", shortLimits(),
       [](Front& f) {
         RawResponse r = testing::Exchange(f.port, withField("X-A", std::string(65533, 'a')));
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "ok");
       }},
      {"field value or name of 65,534 bytes is 431", shortLimits(),
       [](Front& f) {
         EXPECT_EQ(sendAndReadAll(f.port, withField("X-A", std::string(65534, 'a'))), k431);
         EXPECT_EQ(sendAndReadAll(f.port, withField(std::string(65534, 'n'), "v")), k431);
       }},
      {"field of 1 MiB and of 1 MiB + 1 is 431", shortLimits(),
       [&mib](Front& f) {
         EXPECT_EQ(sendAndReadAll(f.port, withField("X-A", mib)), k431);
         EXPECT_EQ(sendAndReadAll(f.port, withField("X-A", mib + "a")), k431);
       }},
      {"request line over the head limit is 400", shortLimits(),
       [&mib](Front& f) {
         EXPECT_EQ(sendAndReadAll(f.port, "GET /" + mib + " HTTP/1.1\r\nHost: a\r\n\r\n"), k400);
       }},
      {"oversized trailer closes after the answer", shortLimits(),
       [](Front& f) {
         Connection c(f.port);
         ASSERT_TRUE(
             c.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\nX-T: " +
                    std::string(70000, 't') + "\r\n\r\n"));
         RawResponse r = c.Read();
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(closedWithin(c, 10000));
       }},
      {"many half-sent heads stay within the head budget", shortLimits(),
       [](Front& f) {
         [[maybe_unused]] long before = testing::ProcStatusField("VmRSS");
         // 400 heads of 256 KiB would hold 100 MiB; the budget allows 16 MiB.
         int refused = 0;
         std::string part = "GET /healthz HTTP/1.1\r\nX-A: " + std::string(256 * 1024, 'h');
         auto conns = openMany(f.port, 400, [&](Connection& c) { c.Send(part); });
         EXPECT_GE(conns.size(), 400U);
         EXPECT_TRUE(f.Healthy());
         [[maybe_unused]] long during = testing::ProcStatusField("VmRSS");
         for (auto& c : conns) {
           char head[12];
           if (recv(c->fd(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == sizeof head &&
               std::string_view(head, sizeof head) == "HTTP/1.1 503")
             ++refused;
         }
#if !defined(__SANITIZE_ADDRESS__)
         EXPECT_LT(during - before, 96 * 1024) << before << " -> " << during << " KiB";
#endif
         // The head deadline ends the others.
         for (auto& c : conns) EXPECT_TRUE(closedWithin(*c, 15000));
         EXPECT_GT(refused, 0);
       }},
      {"silent, slow and idle connections are dropped", shortLimits(),
       [](Front& f) {
         auto silent = openMany(f.port, 300, {});
         EXPECT_EQ(silent.size(), 300U);
         Connection slow(f.port);
         ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\n"));
         Connection idle(f.port);
         ASSERT_TRUE(idle.Send(Get("GET", "/healthz")));
         EXPECT_EQ(idle.Read().status, 200);
         EXPECT_TRUE(f.Healthy());
         // One byte every 200 ms never completes a head before its deadline.
         bool dropped = false;
         for (int i = 0; i < 100 && !dropped; ++i) {
           dropped = !slow.Send("X") || closedWithin(slow, 200);
         }
         EXPECT_TRUE(dropped);
         for (auto& c : silent) EXPECT_TRUE(closedWithin(*c, 15000));
         EXPECT_TRUE(closedWithin(idle, 15000));
       }},
      {"over the cap, the connections idle the longest give way", capped,
       [](Front& f) {
         testing::LogCapture log;
         auto held = openMany(f.port, 60, [](Connection& c) {
           c.Send("GET /");
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
         });
         // Well before the head deadline (2 s) closes the rest.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         std::vector<std::size_t> closed;
         for (std::size_t i = 0; i < held.size(); ++i) {
           if (closedWithin(*held[i], 1)) closed.push_back(i);
         }
         // Ten newcomers, ten of the oldest closed.
         EXPECT_EQ(closed.size(), 10U) << ::testing::PrintToString(closed);
         for (std::size_t i : closed) EXPECT_LT(i, 30U);
         bool logged = false;
         for (const auto& line : log.Lines()) {
           logged = logged || line.find(
                                  "http: connection limit reached; the connections idle the "
                                  "longest are closed") != std::string::npos;
         }
         EXPECT_TRUE(logged) << ::testing::PrintToString(log.Lines());
         EXPECT_TRUE(f.Healthy());
       }},
      {"a full table of busy connections closes newcomers at once", capped,
       [](Front& f) {
         testing::LogCapture log;
         const std::size_t queuedBefore = Server::QueuedBlockingWork();
         auto busy = openMany(f.port, 50, [](Connection& c) { c.Send(Get("GET", "/wait")); });
         ASSERT_TRUE(f.gate.WaitForWaiting(static_cast<int>(Server::kBlockingThreads), 30));
         // Every one of them has its answer pending once the rest are queued.
         for (int i = 0; i < 500 && Server::QueuedBlockingWork() < queuedBefore + 42; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         auto late = openMany(f.port, 5, [](Connection& c) { c.Send(Get("GET", "/healthz")); });
         for (auto& c : late) EXPECT_EQ(c->ReadAll(), "");
         EXPECT_TRUE(log.Contains(
             "ERROR http: connection limit reached; new connections are closed (1 refused since "
             "the last report)"))
             << ::testing::PrintToString(log.Lines());
         f.gate.Open();
         for (auto& c : busy) EXPECT_EQ(c->Read().body, "measured");
         busy.clear();
         // Room again once they are gone.
         bool healthy = false;
         for (int i = 0; i < 50 && !healthy; ++i) {
           healthy = f.Healthy();
           if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         EXPECT_TRUE(healthy);
       }},
      {"many waiting scrapes hold no thread each and outlive the time-outs", shortLimits(),
       [](Front& f) {
         long threadsBefore = testing::ProcStatusField("Threads");
         auto scrapes = openMany(f.port, 500, [](Connection& c) { c.Send(Get("GET", "/wait")); });
         EXPECT_EQ(scrapes.size(), 500U);
         ASSERT_TRUE(f.gate.WaitForWaiting(static_cast<int>(Server::kBlockingThreads), 30));
         EXPECT_TRUE(f.Healthy());
         long threadsDuring = testing::ProcStatusField("Threads");
         EXPECT_LE(threadsDuring, threadsBefore + static_cast<long>(Server::kBlockingThreads) + 4);
         EXPECT_LE(f.gate.Waiting(), static_cast<int>(Server::kBlockingThreads));
         // Longer than the head and idle time-outs: the waiting answers are not cut.
         std::this_thread::sleep_for(std::chrono::seconds(4));
         f.gate.Open();
         for (auto& c : scrapes) {
           RawResponse r = c->Read();
           EXPECT_EQ(r.status, 200);
           EXPECT_EQ(r.body, "measured");
         }
       }},
      {"scrapes whose client left are skipped", shortLimits(),
       [](Front& f) {
         auto scrapes = openMany(f.port, 200, [](Connection& c) { c.Send(Get("GET", "/wait")); });
         ASSERT_TRUE(f.gate.WaitForWaiting(static_cast<int>(Server::kBlockingThreads), 30));
         scrapes.clear();  // the clients give up
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         f.gate.Open();
         EXPECT_TRUE(f.Healthy());
         RawResponse r = testing::Exchange(f.port, Get("GET", "/wait"));
         EXPECT_EQ(r.body, "measured");
         // Only the ones that were running (and the last one) reached the handler.
         EXPECT_LE(f.gate.Entered(), static_cast<int>(Server::kBlockingThreads) + 1);
       }},
  };

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    [[maybe_unused]] long rssBefore = testing::ProcStatusField("VmRSS");
    {
      Front front(row.limits);
      ASSERT_NE(front.port, 0);
      row.run(front);
      EXPECT_TRUE(front.Healthy());
      long threads = testing::ProcStatusField("Threads");
      [[maybe_unused]] long rss = testing::ProcStatusField("VmRSS");
      EXPECT_LT(threads, 64) << threads << " threads";
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(rss - rssBefore, 200 * 1024) << rssBefore << " -> " << rss << " KiB";
#endif
    }
  }
}

TEST(LimitsTest, ThrowsEndOnlyTheirConnection) {
  testing::LogCapture log;
  ServerLimits limits = shortLimits();
  limits.onRead = [](std::string_view chunk) {
    if (chunk.find("X-Poison") != std::string_view::npos) throw std::runtime_error("read fault");
  };
  Front f(std::move(limits));
  Connection bystander(f.port);
  ASSERT_TRUE(bystander.Send(Get("GET", "/healthz")));
  ASSERT_EQ(bystander.Read().status, 200);

  struct Case {
    std::string request, line;
  } cases[] = {
      {Get("GET", "/throw"), "handler fault"},
      {Get("GET", "/throw-blocking"), "blocking handler fault"},
      {"GET /healthz HTTP/1.1\r\nX-Poison: 1\r\n\r\n", "read fault"},
  };
  for (const Case& c : cases) {
    Connection conn(f.port);
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadAll(), "") << c.line;
    // The address the server saw is the client's end of this connection.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    int matching = 0;
    for (const auto& line : log.Lines()) {
      if (line.rfind("ERROR ", 0) == 0 && line.find(peer) != std::string::npos &&
          line.find(c.line) != std::string::npos)
        ++matching;
    }
    EXPECT_EQ(matching, 1) << c.line << ": " << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(bystander.Send(Get("GET", "/healthz")));
    EXPECT_EQ(bystander.Read().body, "ok") << c.line;
  }
  EXPECT_TRUE(f.Healthy());
}

// A loopback connection from the source address `from` (127.0.0.2 and so on: the
// Sends GET /healthz on `fd` and reads its answer ("ok"); true when it came.
bool healthzOn(int fd) {
  std::string request = Get("GET", "/healthz");
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  std::string got;
  char buf[1024];
  while (got.size() < 6 || got.compare(got.size() - 6, 6, "\r\n\r\nok") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// The TCP state of our end of a connection: anything but established once the
// server has closed it (a FIN or a reset), seen without reading.
bool serverClosed(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state != TCP_ESTABLISHED;
}

// Waits up to `ms` until serverClosed.
bool serverClosedWithin(int fd, int ms) {
  for (int i = 0; i < ms / 20 && !serverClosed(fd); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return serverClosed(fd);
}

TEST(LimitsTest, OnePeerCannotHoldEverySlot) {
  testing::LogCapture log;
  ServerLimits limits = shortLimits();
  limits.idleTimeout = std::chrono::seconds(60);
  limits.maxConnectionsPerPeer = 4;
  limits.maxConnections = 6;
  Front f(std::move(limits));

  // Four idle keep-alive connections from 127.0.0.1 fill its share.
  std::vector<int> one;
  for (int i = 0; i < 4; ++i) {
    one.push_back(testing::ConnectFrom("127.0.0.1", f.port));
    ASSERT_TRUE(healthzOn(one.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A fifth from the same address: the one idle the longest gives way.
  int fifth = testing::ConnectFrom("127.0.0.1", f.port);
  ASSERT_TRUE(healthzOn(fifth));
  EXPECT_TRUE(serverClosedWithin(one[0], 2000));
  for (std::size_t i = 1; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(healthzOn(one[i])) << i;
  }
  EXPECT_TRUE(
      log.Contains("ERROR http: connection limit reached; the connections idle the longest "
                   "are closed (1 evicted since the last report)"))
      << ::testing::PrintToString(log.Lines());

  // Other addresses do not count against it; once the whole table (6) is full, the
  // connection idle the longest anywhere gives way: the fifth, whose answer is the
  // oldest.
  int other = testing::ConnectFrom("127.0.0.2", f.port);
  ASSERT_TRUE(healthzOn(other));
  int third = testing::ConnectFrom("127.0.0.3", f.port);
  ASSERT_TRUE(healthzOn(third));
  int fourth = testing::ConnectFrom("127.0.0.4", f.port);
  ASSERT_TRUE(healthzOn(fourth));
  EXPECT_TRUE(serverClosedWithin(fifth, 2000));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(healthzOn(one[i])) << i;
  EXPECT_TRUE(healthzOn(other));
  EXPECT_TRUE(healthzOn(third));
  for (int fd : one) close(fd);
  for (int fd : {fifth, other, third, fourth}) close(fd);
}

TEST(LimitsTest, AConnectionWithAnAnswerPendingIsNeverEvicted) {
  testing::LogCapture log;
  ServerLimits limits = shortLimits();
  limits.maxConnectionsPerPeer = 4;
  Front f(std::move(limits));
  auto waiting = openMany(f.port, 4, [](Connection& c) { c.Send(Get("GET", "/wait")); });
  ASSERT_TRUE(f.gate.WaitForWaiting(4, 30));
  // Every slot of 127.0.0.1 waits for an answer: the newcomer is closed at once.
  Connection late(f.port);
  late.Send(Get("GET", "/healthz"));
  EXPECT_EQ(late.ReadAll(), "");
  EXPECT_TRUE(log.Contains(
      "ERROR http: connection limit per peer address reached; new connections from it are closed "
      "(1 refused since the last report)"))
      << ::testing::PrintToString(log.Lines());
  // Another address is served meanwhile.
  int other = testing::ConnectFrom("127.0.0.2", f.port);
  EXPECT_TRUE(healthzOn(other));
  close(other);
  f.gate.Open();
  for (auto& c : waiting) EXPECT_EQ(c->Read().body, "measured");
}

// How a client may leave while its scrape waits.
struct Departure {
  std::string name;
  std::function<void(std::unique_ptr<Connection>&)> leave;
};

TEST(LimitsTest, ScrapesWhoseClientLeftLeaveTheQueueAtOnce) {
  Front f(shortLimits());
  const std::size_t queuedBefore = Server::QueuedBlockingWork();
  // Scrapes that hold every thread of the pool.
  auto running = openMany(f.port, static_cast<int>(Server::kBlockingThreads),
                          [](Connection& c) { c.Send(Get("GET", "/wait")); });
  ASSERT_TRUE(f.gate.WaitForWaiting(static_cast<int>(Server::kBlockingThreads), 30));

  Departure departures[] = {
      {"close", [](std::unique_ptr<Connection>& c) { c.reset(); }},
      {"reset",
       [](std::unique_ptr<Connection>& c) {
         linger hard{1, 0};
         setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         c.reset();
       }},
      {"half-close", [](std::unique_ptr<Connection>& c) { c->ShutdownWrite(); }},
      {"bytes, then close",
       [](std::unique_ptr<Connection>& c) {
         c->Send("GET /healthz HTTP/1.1\r\n");
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         c.reset();
       }},
  };
  for (Departure& d : departures) {
    SCOPED_TRACE(d.name);
    auto queued = openMany(f.port, 100, [](Connection& c) { c.Send(Get("GET", "/wait")); });
    for (int i = 0; i < 500 && Server::QueuedBlockingWork() < queuedBefore + 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Server::QueuedBlockingWork(), queuedBefore + 100);
    for (auto& c : queued) d.leave(c);
    for (int i = 0; i < 500 && Server::QueuedBlockingWork() > queuedBefore; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Server::QueuedBlockingWork(), queuedBefore);
    // A half-closed client gets no answer either: the connection closes.
    for (auto& c : queued) {
      if (c) {
        EXPECT_EQ(c->ReadAll(), "");
      }
    }
  }
  // A live scrape waits for the running ones and is answered.
  Connection live(f.port);
  ASSERT_TRUE(live.Send(Get("GET", "/wait")));
  f.gate.Open();
  EXPECT_EQ(live.Read().body, "measured");
  for (auto& c : running) EXPECT_EQ(c->Read().body, "measured");
  EXPECT_EQ(f.gate.Entered(), static_cast<int>(Server::kBlockingThreads) + 1);
}

TEST(LimitsTest, HalfCloseWhileWaitingDropsTheScrape) {
  Front f(shortLimits());
  // A quick route answers at once, before the end of the client's side is seen.
  Connection quick(f.port);
  ASSERT_TRUE(quick.Send(Get("GET", "/healthz")));
  quick.ShutdownWrite();
  EXPECT_EQ(quick.Read().status, 200);
  // A scrape that waits is dropped, every time, whether it runs or queues when its
  // client half-closes, or has not even started.
  const std::size_t queuedBefore = Server::QueuedBlockingWork();
  auto scrapes = openMany(f.port, 20, [](Connection& c) { c.Send(Get("GET", "/wait")); });
  ASSERT_TRUE(f.gate.WaitForWaiting(static_cast<int>(Server::kBlockingThreads), 30));
  for (int i = 0; i < 500 && Server::QueuedBlockingWork() < queuedBefore + 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Server::QueuedBlockingWork(), queuedBefore + 12);
  for (auto& c : scrapes) c->ShutdownWrite();
  auto early = openMany(f.port, 5, [](Connection& c) {
    c.Send(Get("GET", "/wait"));
    c.ShutdownWrite();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.gate.Open();
  for (auto& c : scrapes) EXPECT_EQ(c->ReadAll(), "");
  for (auto& c : early) EXPECT_EQ(c->ReadAll(), "");
  EXPECT_EQ(f.gate.Entered(), static_cast<int>(Server::kBlockingThreads));
}

// The server's send queue for the connection whose client end is `fd`
// (tx_queue in /proc/net/tcp), or -1.
long serverSendQueue(std::uint16_t serverPort, int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  char want[64];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", serverPort,
                ntohs(local.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::size_t at = line.find(want);
    if (at == std::string::npos) continue;
    // "local rem st tx_queue:rx_queue"
    std::size_t queues = line.find(' ', at + std::strlen(want) + 1);
    return std::stol(line.substr(queues + 1, 8), nullptr, 16);
  }
  return -1;
}

TEST(LimitsTest, ClientsThatDoNotReadHoldLittleAndAreClosedInTime) {
  ServerLimits limits = shortLimits();
  limits.writeTimeout = std::chrono::seconds(2);
  Front f(std::move(limits));
  std::string pipeline;
  for (int i = 0; i < 2000; ++i) pipeline += Get("GET", "/big");

  struct Reader {
    std::string name;
    int readEveryMs;  // 0: never reads
  } readers[] = {{"never reads", 0}, {"reads 512 bytes every 100 ms", 100}};
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    Connection c(f.port);
    ASSERT_TRUE(c.ok());
    std::size_t sent = 0;
    auto begun = std::chrono::steady_clock::now();
    long most = 0;
    char buf[512];
    while (!serverClosed(c.fd()) &&
           std::chrono::steady_clock::now() - begun < std::chrono::seconds(8)) {
      if (sent < pipeline.size()) {
        ssize_t n = send(c.fd(), pipeline.data() + sent, pipeline.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      most = std::max(most, serverSendQueue(f.port, c.fd()));
      if (r.readEveryMs > 0) (void)recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(r.readEveryMs > 0 ? r.readEveryMs : 20));
    }
    // Closed within the time for one answer (with room for a slow machine), and
    // never more than 64 KiB waiting in the server's send queue.
    EXPECT_TRUE(serverClosed(c.fd()));
    EXPECT_LE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(7));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 64 * 1024);
  }
}

std::string k505() {
  return "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported";
}

TEST(LimitsTest, FramingAndVersionFaultsAreRefused) {
  Front f(shortLimits());
  // What a smuggler sends after the head: parsed as a request of its own, it would
  // get an answer (404) of its own.
  const std::string smuggled = "0\r\n\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n";
  auto post = [&](const std::string& fields) {
    return "POST /healthz HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + smuggled;
  };
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"gzip", post("Transfer-Encoding: gzip\r\n"), k400},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n"), k400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), k400},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), k400},
      {"chunked, chunked", post("Transfer-Encoding: chunked, chunked\r\n"), k400},
      {"two fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), k400},
      {"with a length", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), k400},
      {"HTTP/1.0 chunked",
       "POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, k400},
      {"HTTP/1.2", "GET /healthz HTTP/1.2\r\nHost: a\r\n\r\n", k505()},
      {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: a\r\n\r\n", k505()},
      {"HTTP/0.9", "GET /healthz HTTP/0.9\r\nHost: a\r\n\r\n", k505()},
      {"HTTP/1.1x", "GET /healthz HTTP/1.1x\r\nHost: a\r\n\r\n", k400},
      {"HTTP/11", "GET /healthz HTTP/11\r\nHost: a\r\n\r\n", k400},
      {"HTTP/a.b", "GET /healthz HTTP/a.b\r\nHost: a\r\n\r\n", k400},
      {"no target", "GET  HTTP/1.2\r\nHost: a\r\n\r\n", k400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendAndReadAll(f.port, c.request), c.answer) << c.name;
  }
  // One final chunked coding frames the body, and the connection goes on.
  Connection c(f.port);
  ASSERT_TRUE(c.Send(post("Transfer-Encoding: chunked\r\n")));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().status, 404);
}

// A head of exactly `size` bytes: the request line, Host and fields of about 100
// bytes.
std::string headOfSize(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: a\r\n";
  std::size_t left = size - head.size() - 2;
  while (left >= 200) {
    head += "X-F: " + std::string(93, 'v') + "\r\n";
    left -= 100;
  }
  head += "X-F: " + std::string(left - 7, 'v') + "\r\n\r\n";
  return head;
}

TEST(LimitsTest, TheHeadLimitCountsEveryByte) {
  for (std::size_t limit : {std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    ServerLimits limits = shortLimits();
    limits.maxHeaderBytes = limit;
    Front f(std::move(limits));
    ASSERT_EQ(headOfSize(limit).size(), limit);
    EXPECT_EQ(testing::Exchange(f.port, headOfSize(limit)).status, 200);
    EXPECT_EQ(sendAndReadAll(f.port, headOfSize(limit + 1)), k431);
  }
}

TEST(LimitsTest, ASlowBodyDoesNotHoldTheHeadBudget) {
  ServerLimits limits = shortLimits();
  limits.headBudgetBytes = 700 * 1024;
  Front f(std::move(limits));
  // A head of 150 KiB is charged about three times over while it is served (its
  // read buffer, the parser's and the handler's copies); its body then trickles
  // for as long as the body time-out allows.
  std::string head = headOfSize(150 * 1024);
  head.insert(head.size() - 2, "Content-Length: 1000000\r\n");
  Connection slow(f.port);
  ASSERT_TRUE(slow.Send(head + "x"));
  EXPECT_EQ(slow.Read().status, 200);
  // A second head of that size is served while the body is still awaited.
  Connection next(f.port);
  ASSERT_TRUE(next.Send(headOfSize(150 * 1024)));
  EXPECT_EQ(next.Read().status, 200);
}

}  // namespace
}  // namespace vemora::http
