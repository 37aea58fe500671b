/*
 * Checks how a request is turned away. Fail writes a status and the text of the request's error,
 * the rate-limit middleware gives that answer once its tokens are used up, and the server's
 * middleware list stops at a rejection. A ResponseRecorder captures the response, and its status
 * stays 0 until something is written.
 */
#include "server/request.hpp"

#include <gtest/gtest.h>

#include "ratelimit/ratelimit.hpp"
#include "server/ratelimit_middleware.hpp"
#include "server/server.hpp"
#include "support/response_recorder.hpp"

namespace vemora::server {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

TEST(FailTest, HtmlStatusAndErrorTextWithoutLineEnd) {
  ResponseRecorder w;
  http::Request r = MakeRequest("GET", "/");
  Request req{r, w, vemora::Error("rate limited"), {}};
  req.Fail(429);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(w.headers.Fields().size(), 1U);
  EXPECT_EQ(w.body, "rate limited");
}

TEST(RatelimitTest, PassesWhileTokensLastThenAnswers429) {
  // Two tokens and an interval of an hour: no refill can fall between the calls, so the third is
  // refused however slowly the test runs.
  auto [limiter, err] = ratelimit::NewRateLimiter(std::chrono::hours(1), 2);
  ASSERT_FALSE(err);
  HandlerFunc mw = Ratelimit(limiter);
  http::Request r = MakeRequest("GET", "/healthz");
  for (int i = 0; i < 2; ++i) {
    ResponseRecorder w;
    Request req{r, w, {}, {}};
    mw(req);
    EXPECT_FALSE(req.Error);
    EXPECT_EQ(w.status, 0);  // nothing written
    EXPECT_TRUE(w.body.empty());
  }
  ResponseRecorder w;
  Request req{r, w, {}, {}};
  mw(req);
  EXPECT_EQ(req.Error.Message(), "rate limited");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(w.body, "rate limited");
}

TEST(MiddlewareListTest, RejectionNeverReachesTheRouter) {
  auto s = NewServer("vemora_exporter", "1.0.0");
  int seen = 0;
  // The steps of 1 and 100 tell the handlers apart: 101 would mean that the list went on after the
  // rejection.
  s->Use([&seen](Request&) { ++seen; });
  s->Use([](Request& r) {
    r.Error = vemora::Error("rate limited");
    r.Fail(429);
  });
  s->Use([&seen](Request&) { seen += 100; });  // after a rejection: not run
  ResponseRecorder w;
  // No router exists before set-up: reaching it would crash.
  s->ServeHTTP(w, MakeRequest("GET", "/healthz"));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, "rate limited");
}

}  // namespace
}  // namespace vemora::server
