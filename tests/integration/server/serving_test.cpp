// The service's HTTP front served in-process on a loopback port: routes, bad
// input, many connections, rate limiting and shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "ratelimit/ratelimit.hpp"
#include "server/favicon.hpp"
#include "server/landing_page.hpp"
#include "server/ratelimit_middleware.hpp"
#include "server/server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/server_peer.hpp"

namespace vemora::server {
namespace {

using testing::Connection;
using testing::Exchange;
using testing::Get;
using testing::RawResponse;

// Holds one server and the thread that runs it. A test sets `metricsPath` or `address` before
// calling Start, which is the one place they are read; left unset, the server's own default
// stands. The thread must be joined before the fixture is destroyed, because destroying a joinable
// std::thread ends the process, and TearDown sees to that even when a test stops early on a failed
// assertion.
class ServingTest : public ::testing::Test {
 protected:
  // Sets up the HTTP front on a free port; `beforeRun` may add routes.
  void Start(const std::function<void(Server&)>& beforeRun = {}) {
    s = NewServer("vemora_exporter", "1.0.0");
    s->CommonConfig.Port = testing::FreePort();
    if (metricsPath) s->CommonConfig.MetricsPath = *metricsPath;
    if (address) s->CommonConfig.Address = *address;
    // The configuration has to be complete by now, since the routes are set up from it. A failed
    // ASSERT returns from Start but not from the test, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(ServerPeer::SetupHttpServer(*s));
    // Runs after setup, when the router exists, and before the thread starts, so routes and
    // middleware are added while nothing is being served.
    if (beforeRun) beforeRun(*s);
    port = static_cast<std::uint16_t>(s->CommonConfig.Port);
    runner = std::thread([this] {
      // Written on the runner thread. Tests read it only after StopServer has joined that thread,
      // so it needs no lock.
      runErr = s->Run();
      s->Exit();
    });
    // Without this wait the first request of a test could reach the port before the runner thread
    // is listening.
    ASSERT_TRUE(testing::WaitForPort(port, 30));
  }

  void StopServer() {
    // Makes a second call harmless: tests that stop the server themselves are followed by
    // TearDown, and a test that never called Start has no thread to join.
    if (!runner.joinable()) return;
    s->Stop();
    runner.join();
  }

  void TearDown() override { StopServer(); }

  std::optional<std::string> metricsPath;
  std::optional<std::string> address;
  std::unique_ptr<Server> s;
  std::uint16_t port = 0;
  std::thread runner;
  vemora::Error runErr;
};

// Scrapes measure (no background interval): the page warns that Metrics may measure.
std::string landingPage() {
  // Built with the server's own page generator, so the route test compares whole pages without
  // keeping a copy of the HTML here.
  auto [page, err] =
      NewLandingPage("", "vemora_exporter", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}},
                     "1.0.0", MeasurementNote(true));
  return page.Page();
}

// The final newline is part of the body and counts towards the Content-Length that RouteTable
// checks.
const std::string kHealthBody =
    "{\"status\":\"ok\",\"message\":\"vemora_exporter is running normally.\"}\n";

// Covers exact matches, any-method routes, unknown paths and path cleaning. A doubled slash or
// `..` is redirected to the cleaned path with its query kept, while a trailing slash is simply not
// found.
TEST_F(ServingTest, RouteTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string method, target;
    int status;
    std::string contentType, body, location;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=UTF-8", landingPage(), ""},
      {"GET", "/?x=1", 200, "text/html; charset=UTF-8", landingPage(), ""},
      {"GET", "/healthz", 200, "application/json", kHealthBody, ""},
      {"POST", "/healthz", 200, "application/json", kHealthBody, ""},
      {"PUT", "/healthz", 200, "application/json", kHealthBody, ""},
      {"DELETE", "/healthz", 200, "application/json", kHealthBody, ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", NewFavicon().body, ""},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/favicon.ico/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "//healthz", 301, "text/html; charset=utf-8",
       "<a href=\"/healthz\">Moved Permanently</a>.\n\n", "/healthz"},
      {"GET", "/a/../healthz?x=1", 301, "text/html; charset=utf-8",
       "<a href=\"/healthz?x=1\">Moved Permanently</a>.\n\n", "/healthz?x=1"},
  };
  for (const Case& c : cases) {
    RawResponse r = Exchange(port, Get(c.method, c.target));
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Location"), c.location);
    // Taken from the expected body, so a 404 must announce 19 bytes: 18 characters and the
    // newline.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), c.status == 404 ? "nosniff" : "");
  }
  // The metrics route reaches the exposition handler (its body is not ours).
  EXPECT_EQ(Exchange(port, Get("GET", "/metrics")).status, 200);
}

TEST_F(ServingTest, HeadGivesTheGetHeadersWithoutBody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Connection c(port);
  ASSERT_TRUE(c.ok());
  for (const char* target : {"/", "/healthz", "/favicon.ico", "/metrics", "/nope", "//healthz"}) {
    SCOPED_TRACE(target);
    // HEAD then GET on one connection: a body after HEAD would break the second read.
    ASSERT_TRUE(c.Send(Get("HEAD", target) + Get("GET", target)));
    // The reader must be told that this answers a HEAD: the headers announce the length of a body
    // that never follows, and waiting for it would swallow the GET response.
    RawResponse head = c.Read(/*head=*/true);
    RawResponse get = c.Read();
    ASSERT_EQ(head.status, get.status);
    // The two responses may fall on either side of a second, so Date is the one header allowed to
    // differ.
    auto strip = [](std::multimap<std::string, std::string> h) {
      h.erase("Date");
      return h;
    };
    EXPECT_EQ(strip(head.headers), strip(get.headers));
    if (std::string(target) != "/metrics") {
      EXPECT_FALSE(get.body.empty());
    }
  }
  // Still in step: nothing stray was left on the connection.
  ASSERT_TRUE(c.Send(Get("GET", "/healthz")));
  EXPECT_EQ(c.Read().body, kHealthBody);
}

TEST_F(ServingTest, CustomMetricsPath) {
  metricsPath = "/custom";
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Exchange(port, Get("GET", "/custom")).status, 200);
  // The configured path replaces the default one and does not add a second route.
  RawResponse old = Exchange(port, Get("GET", "/metrics"));
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(old.body, "404 page not found\n");
  std::string page = Exchange(port, Get("GET", "/")).body;
  std::size_t custom = page.find("<a href=\"/custom\">Metrics</a>");
  ASSERT_NE(custom, std::string::npos);
  EXPECT_LT(custom, page.find("<a href=\"/healthz\">Health Check</a>"));
}

TEST_F(ServingTest, EmptyAddressListensOnEveryInterface) {
  // Any value set here, unlike an unset optional, overrides the default address, which the listen
  // errors further down show to be 127.0.0.1.
  address = "";
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Exchange(port, Get("GET", "/healthz")).body, kHealthBody);
}

TEST(SetupHttpServerTest, RejectsMetricsPathsTheRouterCannotHold) {
  testing::LogCapture log;
  // Some of these lack the leading slash, some collide with the fixed routes, and others are not
  // in the cleaned form that requests are matched in: a request for `/a//b` would be redirected
  // before it could match.
  for (const char* path : {"", "metrics", "/", "/healthz", "/favicon.ico", "/metrics/", "/a//b",
                           "/a/../b", "/m?x=1"}) {
    auto s = NewServer("vemora_exporter", "1.0.0");
    s->CommonConfig.MetricsPath = path;
    vemora::Error err = ServerPeer::SetupHttpServer(*s);
    EXPECT_TRUE(err) << path;
    EXPECT_NE(err.Message().find("invalid metrics path"), std::string::npos) << err.Message();
    // A rejected path must leave no half-built HTTP server behind.
    EXPECT_EQ(ServerPeer::HttpServer(*s), nullptr);
  }
}

TEST_F(ServingTest, MalformedRequestAnswers400AndCloses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // In turn: no valid request line, a header line without a colon, a broken percent escape, and a
  // `*` target on a method other than OPTIONS.
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /healthz HTTP/1.1\r\nNo colon here\r\n\r\n",
                          "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "GET * HTTP/1.1\r\n\r\n"}) {
    Connection c(port);
    ASSERT_TRUE(c.Send(bad));
    // The whole reply is compared byte for byte. It carries no Content-Length, so closing the
    // connection is what marks the end of the body.
    EXPECT_EQ(c.ReadAll(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request")
        << bad;
  }
}

TEST_F(ServingTest, OversizedHeaderAnswers431AndCloses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Connection c(port);
  std::string request = "GET /healthz HTTP/1.1\r\nHost: a\r\n";
  // Each line takes 1012 to 1015 bytes, so 2100 of them come to about 2.13 million, just over the
  // 2,097,152 asserted below.
  for (int i = 0; i < 2100; ++i)
    request += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  request += "\r\n";
  ASSERT_GT(request.size(), 2U << 20);
  c.Send(request);  // the server may stop reading: a short send is fine
  EXPECT_EQ(c.ReadAll(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(ServingTest, LargeBodyIsDiscardedWithoutBuffering) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr std::size_t kBody = std::size_t{1} << 30;
  Connection c(port);
  // Server and test share one process, so the resident size measured here includes whatever the
  // server buffers.
  long before = testing::ResidentKiB();
  ASSERT_TRUE(c.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                     std::to_string(kBody) + "\r\n\r\n"));
  std::string chunk(1 << 16, 'b');
  long peak = before;
  // The 64 KiB chunk divides 1 GiB exactly, giving 16384 sends. A size that did not divide it
  // would overrun the announced Content-Length, and the extra bytes would be read as the next
  // request.
  for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
    ASSERT_TRUE(c.Send(chunk));
    // True when `sent` is a multiple of 64 MiB, so memory is sampled 16 times over the upload and
    // not at every chunk.
    if ((sent & ((std::size_t{1} << 26) - 1)) == 0) peak = std::max(peak, testing::ResidentKiB());
  }
  RawResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealthBody);
  // The connection stays usable: the body was consumed, not mistaken for requests.
  ASSERT_TRUE(c.Send(Get("GET", "/healthz")));
  EXPECT_EQ(c.Read().status, 200);
  peak = std::max(peak, testing::ResidentKiB());
  // Buffering the body would show as a growth of a gigabyte. AddressSanitizer's
  // quarantine keeps freed blocks resident, so the figure means nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, 64 * 1024) << "RSS grew from " << before << " to " << peak << " KiB";
#endif
}

TEST_F(ServingTest, ManyIdleKeepAliveConnections) {
  ASSERT_NO_FATAL_FAILURE(Start());
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Both ends of each connection live in this process, so 2000 connections can take 4000
  // descriptors; the rest is headroom.
  if (limit.rlim_cur < 4200)
    GTEST_SKIP() << "needs 4200 open files, the limit is " << limit.rlim_cur;
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_unique<Connection>(port);
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->Send(Get("GET", "/healthz")));
    ASSERT_EQ(c->Read().status, 200) << i;
    // Kept in order of opening, so the front is the oldest connection and the back the newest.
    idle.push_back(std::move(c));
  }
  RawResponse r = Exchange(port, Get("GET", "/healthz"));
  EXPECT_EQ(r.body, kHealthBody);
  // One address holds at most 256 of them: the oldest gave way to the newer ones.
  EXPECT_TRUE(idle.front()->PeerClosed(5000));
  // The newer ones still answer, and shutdown closes them without waiting.
  ASSERT_TRUE(idle[idle.size() - 2]->Send(Get("GET", "/healthz")));
  // Uses the last but one so that the very last stays idle for the check after shutdown.
  EXPECT_EQ(idle[idle.size() - 2]->Read().status, 200);
  testing::LogCapture log;
  StopServer();
  EXPECT_TRUE(log.Contains("INFO Server gracefully stopped"));
  EXPECT_TRUE(idle.back()->PeerClosed(5000));
}

TEST_F(ServingTest, RateLimitMiddlewareAnswers429BeforeRouting) {
  // The lambda returns a value, so it can use EXPECT but not ASSERT, whose bare return would not
  // compile there.
  EXPECT_EQ(0U, [] {
    auto plain = NewServer("vemora_exporter", "1.0.0");
    plain->CommonConfig.Port = testing::FreePort();
    EXPECT_FALSE(ServerPeer::SetupHttpServer(*plain));
    return ServerPeer::MiddlewareCount(*plain);
  }()) << "without use_ratelimit the list is empty";
  auto [limiter, err] = ratelimit::NewRateLimiter(std::chrono::hours(1), 1);
  ASSERT_FALSE(err);
  // The init capture is needed because `limiter` is a structured binding, which C++17 does not let
  // a lambda capture by name.
  ASSERT_NO_FATAL_FAILURE(Start([limiter = limiter](Server& srv) { srv.Use(Ratelimit(limiter)); }));
  EXPECT_EQ(Exchange(port, Get("GET", "/healthz")).status, 200);
  // The router alone would answer this path with a 301, as RouteTable shows, so a 429 proves that
  // the limiter ran first.
  RawResponse limited = Exchange(port, Get("GET", "//healthz"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(limited.Header("Content-Type"), "text/html");
  EXPECT_EQ(limited.Header("Content-Length"), "12");
  EXPECT_EQ(limited.body, "rate limited");
}

TEST_F(ServingTest, ShutdownWaitsForARequestInProgress) {
  std::promise<void> entered;
  ASSERT_NO_FATAL_FAILURE(Start([&entered](Server& srv) {
    ASSERT_FALSE(ServerPeer::Router(srv)->Handle(
        "/slow",
        [&entered](http::ResponseWriter& w, const http::Request&) {
          // Tells the test that the request is being handled. Stopping before this point could
          // find no request in progress. A promise can be set only once, so the route may be
          // called only once.
          entered.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (w.Write("done")) return;
        },
        true));
  }));
  Connection c(port);
  ASSERT_TRUE(c.Send(Get("GET", "/slow")));
  entered.get_future().wait();
  testing::LogCapture log;
  StopServer();
  EXPECT_FALSE(runErr);
  // Read after the server has stopped: the response was already sent and waits in the client's
  // socket buffer.
  RawResponse r = c.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(log.Contains("INFO Server gracefully stopped"))
      << ::testing::PrintToString(log.Lines());
  // The listener is gone.
  EXPECT_FALSE(Connection(port).ok());
}

TEST_F(ServingTest, BlockingHandlerOutlivingTheDeadlineTimesOut) {
  std::promise<void> entered;
  std::promise<void> release;
  // The handler is stored as a copyable callable, and std::future is move-only; a shared future
  // can be copied into it. `finished` is a shared pointer for the same reason.
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto handlerDone = finished->get_future();
  ASSERT_NO_FATAL_FAILURE(Start([&](Server& srv) {
    ASSERT_FALSE(ServerPeer::Router(srv)->Handle(
        "/slow",
        [&entered, released, finished](http::ResponseWriter& w, const http::Request&) {
          entered.set_value();
          released.wait();
          if (w.Write("late")) return;
          finished->set_value();
        },
        true));
  }));
  Connection c(port);
  ASSERT_TRUE(c.Send(Get("GET", "/slow")));
  entered.get_future().wait();
  testing::LogCapture log;
  auto begun = std::chrono::steady_clock::now();
  StopServer();
  // Only a lower bound: it shows that Stop gave the blocked handler time before giving up on it.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
  EXPECT_FALSE(runErr);
  // Comparing the complete list also proves that the graceful message is not logged after a
  // timeout.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"INFO Stopping Server", "INFO Shutting down server...",
                                      "WARNING Server shutdown timed out"}));
  release.set_value();
  // The handler still refers to `entered` on this stack frame, so the test must not return before
  // the handler has finished with it.
  handlerDone.wait();
}

TEST_F(ServingTest, PortTakenEndsServingWithTheListenError) {
  testing::TakenPort holder;
  std::uint16_t taken = holder.port();

  testing::LogCapture log;
  s = NewServer("vemora_exporter", "1.0.0");
  s->CommonConfig.Port = taken;
  ASSERT_FALSE(ServerPeer::SetupHttpServer(*s));
  // Called directly on the test thread, since a failed bind makes Run return at once. Start would
  // wait for a port that this server never opens.
  vemora::Error err = s->Run();
  std::string expected =
      "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use";
  EXPECT_EQ(err.Message(), expected);
  EXPECT_TRUE(log.Contains("ERROR ListenAndServe Error: " + expected + "\n"));
  // Stopping after a failed Run must still return and count as graceful. The runner thread was
  // never started, so TearDown does nothing here.
  s->Stop();
  EXPECT_TRUE(log.Contains("INFO Server gracefully stopped"));
}

TEST(ListenAddressTest, PortOutOfRangeFailsListening) {
  auto s = NewServer("vemora_exporter", "1.0.0");
  // Above 65535, the highest port, yet the setting keeps the value whole, so the messages show
  // 70000 and not a truncated number.
  s->CommonConfig.Port = 70000;
  testing::LogCapture log;
  ASSERT_FALSE(ServerPeer::SetupHttpServer(*s));
  // Logged during setup, before Run tries to listen, so this line appears even though listening
  // then fails.
  EXPECT_TRUE(log.Contains("INFO Server is running on 127.0.0.1:70000"));
  EXPECT_EQ(s->Run().Message(), "listen tcp 127.0.0.1:70000: address 70000: invalid port");
}

}  // namespace
}  // namespace vemora::server
