/*
 * Checks how a request target becomes a clean path and how the router picks a handler for it,
 * together with the header and error reply helpers it relies on. Requests are built in memory and
 * answered into a recorder, so no sockets are involved. The fixture registers two exact paths and
 * a catch-all whose handlers write their own names, so the body tells which route was chosen.
 */
#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/target.hpp"
#include "support/response_recorder.hpp"

namespace vemora::http {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Repeated slashes and dot segments collapse, and .. at the root stays at the root. A final slash
// survives only if the input ends in one: /a/b/../ gives /a/, but /a/b/.. gives /a.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"//healthz", "/healthz"},
      {"/a//b///c", "/a/b/c"},
      {"/./healthz", "/healthz"},
      {"/a/./b", "/a/b"},
      {"/a/../healthz", "/healthz"},
      {"/../../healthz", "/healthz"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/..", "/"},
      {"/a/b/../", "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ParseTargetTest, SplitsAndDecodes) {
  std::string path, query;
  ASSERT_TRUE(ParseTarget("/?x=1", path, query));
  EXPECT_EQ(path, "/");
  EXPECT_EQ(query, "x=1");
  // %68 is the letter h. The query must come back empty here, although the call before left x=1 in
  // the same variable.
  ASSERT_TRUE(ParseTarget("/%68ealthz", path, query));
  EXPECT_EQ(path, "/healthz");
  EXPECT_EQ(query, "");
  // In the absolute form, scheme, host and port are dropped and only path and query remain.
  ASSERT_TRUE(ParseTarget("http://example.test:9119/metrics?a=b", path, query));
  EXPECT_EQ(path, "/metrics");
  EXPECT_EQ(query, "a=b");
  // Refused are targets that are neither a path nor an absolute URL, and escapes with wrong or
  // missing hex digits.
  EXPECT_FALSE(ParseTarget("*", path, query));
  EXPECT_FALSE(ParseTarget("healthz", path, query));
  EXPECT_FALSE(ParseTarget("/%zz", path, query));
  EXPECT_FALSE(ParseTarget("/%4", path, query));
}

TEST(HeaderTest, CaseInsensitiveCanonicalAndSorted) {
  Header h;
  // Set replaces a field whatever its case, so only the value b remains, while Add keeps both Vary
  // values in the order given. Fields returns canonical names in sorted order.
  h.Set("x-content-type-options", "nosniff");
  h.Set("CONTENT-TYPE", "a");
  h.Set("content-type", "b");
  h.Add("Vary", "1");
  h.Add("vary", "2");
  EXPECT_EQ(h.Get("Content-Type"), "b");
  EXPECT_TRUE(h.Has("X-CONTENT-TYPE-OPTIONS"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.Fields()) keys.push_back(k + "=" + v);
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type=b", "Vary=1", "Vary=2",
                                            "X-Content-Type-Options=nosniff"}));
  h.Del("vary");
  EXPECT_FALSE(h.Has("Vary"));
}

TEST(ReplyErrorTest, StandardForm) {
  ResponseRecorder w;
  // These headers belong to a reply that was never sent. A leftover length of 99 would not match
  // the error body, so ReplyError has to remove it and overwrite the type.
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", "99");
  ReplyError(w, "Internal Server Error", 500);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
  EXPECT_EQ(w.body, "Internal Server Error\n");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handle returns an error that converts to true on failure, so false means the route was
    // registered.
    ASSERT_FALSE(router.Handle("/metrics", named("metrics"), /*blocking=*/true));
    ASSERT_FALSE(router.Handle("/healthz", named("healthz")));
    ASSERT_FALSE(router.Handle("/", named("root")));
  }
  static HandlerFunction named(std::string name) {
    // The name is captured by value because the handler is called long after this function has
    // returned.
    return [name](ResponseWriter& w, const Request&) {
      if (w.Write(name)) return;
    };
  }
  ResponseRecorder serve(const Request& r) {
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    return w;
  }
  Router router;
};

TEST_F(RouterTest, ExactMatchCatchAllAnyMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/healthz", "healthz"},
      {"POST", "/healthz", "healthz"},
      {"DELETE", "/healthz", "healthz"},
      {"BREW", "/healthz", "healthz"},
      {"GET", "/metrics", "metrics"},
      {"GET", "/metrics/", "root"},
      {"GET", "/healthz/x", "root"},
      {"GET", "/index.html", "root"},
      {"GET", "/", "root"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = serve(MakeRequest(c.method, c.path));
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, BlockingRoutesRunThroughRunBlocking) {
  // Only /metrics was registered as blocking in SetUp.
  EXPECT_EQ(serve(MakeRequest("GET", "/metrics")).blockingRuns, 1);
  EXPECT_EQ(serve(MakeRequest("GET", "/healthz")).blockingRuns, 0);
}

TEST_F(RouterTest, NonCanonicalPathsRedirectKeepingTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"//healthz", "", "/healthz"},  {"/a/../healthz", "x=1&y=2", "/healthz?x=1&y=2"},
      {"/./metrics", "", "/metrics"}, {"/metrics//", "", "/metrics/"},
      {"/a b//c", "", "/a%20b/c"},
  };
  // The path is given in decoded form and must be encoded again for the Location, so the blank in
  // /a b//c becomes %20.
  for (const Case& c : cases) {
    ResponseRecorder w = serve(MakeRequest("GET", c.path, c.query));
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
    std::string href = c.location;
    // The body is HTML, so & is escaped there but not in the header. The search resumes one past
    // the match, since the replacement itself starts with & and would be found forever.
    for (std::size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1)) {
      href.replace(at, 1, "&amp;");
    }
    EXPECT_EQ(w.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
  }
  // POST is redirected as well; the method does not matter to the router.
  EXPECT_EQ(serve(MakeRequest("POST", "//healthz")).status, 301);
}

// Without a catch-all, an unmatched path gets the 404 reply.
TEST(RouterWithoutCatchAllTest, NotFound) {
  Router router;
  ASSERT_FALSE(router.Handle("/healthz", [](ResponseWriter&, const Request&) {}));
  ResponseRecorder w;
  router.ServeHTTP(w, MakeRequest("GET", "/nope"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(RouterHandleTest, RejectsBadAndDuplicatePatterns) {
  Router router;
  auto h = [](ResponseWriter&, const Request&) {};
  // Patterns must already be clean paths without a query, a blank or a final slash.
  for (const char* bad : {"", "metrics", "/a//b", "/a/../b", "/metrics/", "/a?b", "/a b"}) {
    EXPECT_TRUE(router.Handle(bad, h)) << bad;
  }
  EXPECT_FALSE(router.Handle("/metrics", h));
  Error dup = router.Handle("/metrics", h);
  EXPECT_EQ(dup.Message(), "http: multiple registrations for /metrics");
}

}  // namespace
}  // namespace vemora::http
