// The HTTP front under hostile input: oversized fields and heads, trailers,
// half-sent heads, silent and slow peers, a full connection table, many scrapes
// waiting for one slow answer, and faults thrown by handlers and reads. Every case
// ends with a quick route still answering and the process's memory and threads
// within generous bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Counts the caller before blocking and wakes WaitForWaiting, which sleeps on the same condition
  // variable. With two kinds of waiters on it, notify_all is needed: notify_one might wake the
  // wrong one.
  void Wait() {
    std::unique_lock lock(mu_);
    ++entered_;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  // The gate never closes again, so handlers that arrive later pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits up to `seconds` until `n` handlers wait at the gate.
  bool WaitForWaiting(int n, int seconds) {
    std::unique_lock lock(mu_);
    // Returns false if the time runs out with fewer than `n` waiting.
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
  // Grows with each arrival and never falls, unlike waiting_, so it tells how many requests
  // reached the handler in total.
  int entered_ = 0;
};

// An http::Server on a loopback port with a quick route, a blocking route that
// waits at a gate, and a route that throws.
class Front {
 public:
  // Registers the routes, starts the server on its own thread and returns once the port is known
  // or the wait has run out.
  explicit Front(ServerLimits limits) {
    EXPECT_FALSE(router_.Handle("/healthz", [](ResponseWriter& w, const Request&) {
      if (w.Write("ok")) return;
    }));
    EXPECT_FALSE(router_.Handle(
        "/wait",
        [this](ResponseWriter& w, const Request&) {
          gate.Wait();
          if (w.Write("measured")) return;
        },
        /*blocking=*/true));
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
    // ListenAndServe blocks until shutdown, so it needs a thread of its own.
    runner_ = std::thread([this] { err_ = server_->ListenAndServe(); });
    // Port 0 in the address lets the system choose, and BoundPort stays 0 until then. 3000 rounds
    // of 10 ms allow about 30 s; after that `port` remains 0 and the caller has to check it.
    for (int i = 0; i < 3000 && server_->BoundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port = server_->BoundPort();
  }
  ~Front() {
    // The gate opens first, since handlers still blocked there could not finish and would hold up
    // the shutdown. The join comes last because the thread runs until ListenAndServe returns.
    gate.Open();
    EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    runner_.join();
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // True when a new connection gets "ok" from the quick route.
  [[nodiscard]] bool Healthy() const {
    // Uses a new connection, so this checks accepting as well as answering.
    RawResponse r = testing::Exchange(port, Get("GET", "/healthz"));
    return r.status == 200 && r.body == "ok";
  }

  std::uint16_t port = 0;
  Gate gate;

 private:
  // Declared before server_, and so destroyed after it: the server is built on this router, whose
  // handlers also use `gate`.
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  Error err_;
};

// Time-outs of a few seconds let the cases below see connections dropped without long waits.
ServerLimits shortLimits() {
  ServerLimits limits;
  limits.headTimeout = std::chrono::seconds(2);
  limits.idleTimeout = std::chrono::seconds(3);
  return limits;
}

std::string withField(const std::string& name, const std::string& value) {
  return "GET /healthz HTTP/1.1\r\nHost: a\r\n" + name + ": " + value + "\r\n\r\n";
}

// Compared byte for byte with all that arrives until the close, so an extra header or a second
// answer would fail.
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// True when the server closes `c` within `ms`, whatever it sent before.
bool closedWithin(Connection& c, int ms) {
  // A fixed end time, so a peer that keeps sending cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{c.fd(), POLLIN, 0};
    // A negative time-out would make poll wait forever, so time already used up counts as 0.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    ssize_t n = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    // Zero bytes mean an orderly close, and an error such as a reset counts as closed too. Data is
    // thrown away and the loop goes on.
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
    // Stops at the first failed connection, so the result can be shorter than `n`; callers that
    // need the full number check the size.
    if (!c->ok()) break;
    // An empty function is allowed and leaves the connections silent.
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
  // Client and server ends live in this one process, so 500 connections take 1000 descriptors. The
  // soft limit is raised to at most 8192, or to the hard limit if that is lower.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // 1 << 20 = 1,048,576 bytes. The rows capture it by reference, so it has to outlive them.
  const std::string mib(std::size_t{1} << 20, 'a');
  ServerLimits capped = shortLimits();
  capped.maxConnections = 50;

  std::vector<Row> rows = {
      {"field value of 65,533 bytes is served", shortLimits(),
       [](Front& f) {
         // The longest value still served; the next row sends one byte more.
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
         // The excess lies in the request line and not in a field, hence 400 instead of 431.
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
         // No line end follows the field, so the head stays unfinished and the server has to hold
         // what it has read.
         std::string part = "GET /healthz HTTP/1.1\r\nX-A: " + std::string(256 * 1024, 'h');
         auto conns = openMany(f.port, 400, [&](Connection& c) { c.Send(part); });
         EXPECT_GE(conns.size(), 400U);
         EXPECT_TRUE(f.Healthy());
         [[maybe_unused]] long during = testing::ProcStatusField("VmRSS");
         for (auto& c : conns) {
           char head[12];
           // Peeking leaves the bytes in place for closedWithin. The 12 bytes are exactly the
           // length of "HTTP/1.1 503", with no terminator, so the view is given its size.
           if (recv(c->fd(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == sizeof head &&
               std::string_view(head, sizeof head) == "HTTP/1.1 503")
             ++refused;
         }
#if !defined(__SANITIZE_ADDRESS__)
         // The field is in KiB, so the bound is 96 MiB, just below the 100 MiB that unlimited
         // heads would take. Address sanitizer adds memory of its own, so the check is left out
         // there.
         EXPECT_LT(during - before, 96 * 1024) << before << " -> " << during << " KiB";
#endif
         // The head deadline ends the others.
         for (auto& c : conns) EXPECT_TRUE(closedWithin(*c, 15000));
         EXPECT_GT(refused, 0);
       }},
      {"silent, slow and idle connections are dropped", shortLimits(),
       [](Front& f) {
         // Three kinds of peer: these send nothing, `slow` never finishes its head, and `idle`
         // completes a request and then stays quiet.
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
           // closedWithin doubles as the pause of 200 ms. 100 rounds allow about 20 s, well beyond
           // the head time-out of 2 s.
           dropped = !slow.Send("X") || closedWithin(slow, 200);
         }
         EXPECT_TRUE(dropped);
         for (auto& c : silent) EXPECT_TRUE(closedWithin(*c, 15000));
         EXPECT_TRUE(closedWithin(idle, 15000));
       }},
      {"connections over the cap are closed at once", capped,
       [](Front& f) {
         // Has to exist before the connections are opened, or the message about the limit would be
         // missed.
         testing::LogCapture log;
         auto held = openMany(f.port, 60, [](Connection& c) { c.Send("GET /"); });
         int closed = 0;
         for (auto& c : held) closed += closedWithin(*c, 1000) ? 1 : 0;
         // 60 connections against a cap of 50 leave at least 10 refused. More may be closed by the
         // time they are checked, because those held reach their head deadline while the loop
         // waits up to 1 s on each.
         EXPECT_GE(closed, 10);
         EXPECT_LE(closed, 60);
         bool logged = false;
         for (const auto& line : log.Lines()) {
           logged = logged || line.find("connection limit reached") != std::string::npos;
         }
         EXPECT_TRUE(logged) << ::testing::PrintToString(log.Lines());
         held.clear();
         // Room again once they are gone.
         bool healthy = false;
         // The server notices the closed clients with some delay, so this retries up to 50 times,
         // 100 ms apart.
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
         // Once this many handlers block, the pool is full and the remaining scrapes have to
         // queue.
         ASSERT_TRUE(f.gate.WaitForWaiting(static_cast<int>(Server::kBlockingThreads), 30));
         EXPECT_TRUE(f.Healthy());
         long threadsDuring = testing::ProcStatusField("Threads");
         // The allowance of 4 covers unrelated threads; one thread per scrape would add hundreds.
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
         // Gives the server time to see the closed connections before the gate opens; otherwise
         // queued requests could still run and raise the count below.
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         f.gate.Open();
         EXPECT_TRUE(f.Healthy());
         // The gate is open by now, so this request passes through at once and shows that the
         // blocking pool still works.
         RawResponse r = testing::Exchange(f.port, Get("GET", "/wait"));
         EXPECT_EQ(r.body, "measured");
         // Only the ones that were running (and the last one) reached the handler.
         EXPECT_LE(f.gate.Entered(), static_cast<int>(Server::kBlockingThreads) + 1);
       }},
  };

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row, because memory kept from earlier rows would otherwise count against
    // this one.
    [[maybe_unused]] long rssBefore = testing::ProcStatusField("VmRSS");
    {
      // Each row gets a fresh server. The inner scope shuts it down before the next row starts and
      // while the trace still names this one.
      Front front(row.limits);
      // A failed start ends the whole test, since the remaining steps need a real port.
      ASSERT_NE(front.port, 0);
      row.run(front);
      EXPECT_TRUE(front.Healthy());
      long threads = testing::ProcStatusField("Threads");
      [[maybe_unused]] long rss = testing::ProcStatusField("VmRSS");
      // Rows open up to 500 connections, so a thread for each would break this bound.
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
  // Throws while input is being read, before any handler runs, which is a different path from the
  // two throwing routes.
  limits.onRead = [](std::string_view chunk) {
    if (chunk.find("X-Poison") != std::string_view::npos) throw std::runtime_error("read fault");
  };
  Front f(std::move(limits));
  // Opened before the faults and reused after each one, so it shows that a fault does not disturb
  // an established connection.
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
    // An empty result means the connection was closed without any answer.
    EXPECT_EQ(conn.ReadAll(), "") << c.line;
    // The address the server saw is the client's end of this connection.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    // The port is stored in network byte order, so ntohs is needed to match the logged text.
    std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    int matching = 0;
    for (const auto& line : log.Lines()) {
      // The rfind call with position 0 tests for a prefix. "handler fault" is also part of
      // "blocking handler fault", so the peer address is what keeps the two cases apart.
      if (line.rfind("ERROR ", 0) == 0 && line.find(peer) != std::string::npos &&
          line.find(c.line) != std::string::npos)
        ++matching;
    }
    // Exactly one: the fault must be logged, and not reported again on its way up.
    EXPECT_EQ(matching, 1) << c.line << ": " << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(bystander.Send(Get("GET", "/healthz")));
    EXPECT_EQ(bystander.Read().body, "ok") << c.line;
  }
  EXPECT_TRUE(f.Healthy());
}

}  // namespace
}  // namespace vemora::http
