// Redirects may not turn the client inwards: a network namespace holds a
// public-looking, a private and a link-local address beside loopback, with
// HTTPS peers answering on all of them, and the client runs inside it.
// Needs root (network namespaces); skipped otherwise.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/simulated_internet.hpp"

namespace vemora::measure {
namespace {

using testing::ReceivedRequest;
using testing::Reply;

// Checks which redirects the HTTP client follows, judged by the scope of the address the first
// request went to. The fixture starts simulated peers that share one handler, and each test runs a
// client inside their network namespace. A request path carries the redirect target, so a test
// picks the Location through the URL it asks for. The outcome is read from the client's result,
// from the captured warnings and from the peers' request record, whose size is noted beforehand so
// that earlier requests don't count.
constexpr const char* kPublic = "203.0.113.7";
constexpr const char* kPublic2 = "198.51.100.9";
constexpr const char* kPrivate = "10.11.12.13";
constexpr const char* kLinkLocal = "169.254.7.7";
// The expected refusals spell this port out as 9119, so the two must change together.
constexpr int kOwnPort = 9119;

// "/go?<url>" answers 302 to <url>; everything else 200.
Reply redirector(const ReceivedRequest& req) {
  // With a start position of 0, rfind matches only at the beginning, which makes this a prefix
  // test.
  if (req.target.rfind("/go?", 0) == 0) {
    return Reply{.status = 302, .headers = {{"Location", req.target.substr(4)}}, .body = "moved"};
  }
  return Reply{.body = "final"};
}

std::string url(const std::string& ip, const std::string& path) {
  return "https://" + ip + path;
}

class RedirectScope : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testing::NetnsUnavailableReason();
    // The skip returns from SetUp and gtest then leaves out the test body, so net_ is never
    // dereferenced while it is still null.
    if (!reason.empty()) GTEST_SKIP() << "network namespaces unavailable: " << reason;
    net_ = std::make_unique<testing::SimulatedInternet>(
        redirector,
        testing::SimulatedInternetOptions{.addresses = {{"pub.sim.test", kPublic},
                                                        {"pub2.sim.test", kPublic2},
                                                        {"lan.sim.test", kPrivate},
                                                        {"link.sim.test", kLinkLocal}}});
  }

  HttpSettings settings() const {
    HttpSettings h;
    h.caBundle = net_->CaBundle();
    h.requestTimeout = std::chrono::milliseconds(10000);
    h.ownAddresses = {{"0.0.0.0", kOwnPort}};
    return h;
  }

  // Requests that reached `ip` since `before` requests in all.
  std::vector<ReceivedRequest> reached(const std::string& ip, std::size_t before) const {
    const auto all = net_->Requests();
    std::vector<ReceivedRequest> some;
    // Entries below `before` are passed over: with one earlier loopback request and `before` at 1,
    // the scan starts at index 1 and leaves it out.
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].address == ip) some.push_back(all[i]);
    }
    return some;
  }

  std::unique_ptr<testing::SimulatedInternet> net_;
};

TEST_F(RedirectScope, ARedirectStaysInTheFirstRequestsScopeOrGoesPublic) {
  struct Case {
    std::string first;    // address of the first request
    std::string target;   // the Location
    std::string refusal;  // empty: followed; else the end of the warning
  };
  const std::string own = "https://127.0.0.1:" + std::to_string(kOwnPort) + "/metrics";
  // Loopback, private and public form an order in which a redirect may go outwards or stay level
  // but not inwards. Two refusals don't depend on that order: the exporter's own address is
  // refused even from loopback, where other loopback targets are followed, and a change from https
  // to http is refused even on the same public address.
  const std::vector<Case> cases = {
      {kPublic, url("127.0.0.1", "/final"),
       "127.0.0.1 is a loopback address and the first request went to a public one"},
      {kPublic, url("127.1.2.3", "/final"),
       "127.1.2.3 is a loopback address and the first request went to a public one"},
      {kPublic, url(kPrivate, "/final"),
       std::string(kPrivate) + " is a private address and the first request went to a public one"},
      {kPublic, url(kLinkLocal, "/final"),
       std::string(kLinkLocal) +
           " is a link-local address and the first request went to a public one"},
      {kPublic, own, "127.0.0.1 port 9119 is where this exporter listens"},
      {kPublic, "http://" + std::string(kPublic) + "/final", "it leaves https for http"},
      {kPublic, url(kPublic2, "/final"), ""},
      {kPrivate, url(kPrivate, "/final"), ""},
      {kPrivate, url(kPublic, "/final"), ""},
      {kPrivate, url("127.0.0.1", "/final"),
       "127.0.0.1 is a loopback address and the first request went to a private one"},
      {kPrivate, url(kLinkLocal, "/final"),
       std::string(kLinkLocal) +
           " is a link-local address and the first request went to a private one"},
      {"127.0.0.1", url("127.0.0.1", "/final"), ""},
      {"127.0.0.1", url(kPublic, "/final"), ""},
      {"127.0.0.1", own, "127.0.0.1 port 9119 is where this exporter listens"},
  };
  testing::InNetworkNamespace(net_->Namespace().Name(), [&] {
    HttpClient client(settings());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.first + " -> " + c.target);
      auto session = client.Checkout();
      const std::size_t before = net_->Requests().size();
      // Created anew for each case, so a warning from one case can't be counted in the next.
      testing::LogCapture log;
      const std::string start = url(c.first, "/go?" + c.target);
      const HttpResult r = session->Get(start, BodyMode::CountIf200);
      // A refused redirect isn't a transport error: the result is complete, with its headers done,
      // in both branches below.
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.headersDone);
      std::vector<std::string> warnings;
      for (const std::string& line : log.Lines()) {
        if (line.rfind("WARNING", 0) == 0) warnings.push_back(line);
      }
      if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 200);
        EXPECT_GT(r.bodyBytes, 0u);
        EXPECT_TRUE(warnings.empty());
      } else {
        // The redirect is the final answer, with one line that says why.
        EXPECT_EQ(r.status, 302);
        // The 302 does carry the body "moved", but CountIf200 leaves bytes of other statuses
        // uncounted.
        EXPECT_EQ(r.bodyBytes, 0u);
        // Comparing whole vectors also fails on a second warning, not just on a wrong text.
        EXPECT_EQ(warnings, std::vector<std::string>{"WARNING Redirect from " + start + " to " +
                                                     c.target + " not followed: " + c.refusal});
        const auto all = net_->Requests();
        EXPECT_EQ(all.size() - before, 1u) << "nothing beyond the first request";
      }
    }
  });
}

// The check holds on the address a request actually goes out to: a pooled
// connection to a loopback peer is not reused for a public endpoint's redirect.
TEST_F(RedirectScope, APooledConnectionIsCheckedToo) {
  testing::InNetworkNamespace(net_->Namespace().Name(), [&] {
    HttpClient client(settings());
    // Both requests use this one session, so the loopback connection opened by the first can still
    // be pooled when the redirect names the same address.
    auto session = client.Checkout();
    ASSERT_EQ(session->Get(url("127.0.0.1", "/final"), BodyMode::CountIf200).status, 200);
    const std::size_t before = net_->Requests().size();
    testing::LogCapture log;
    const HttpResult r =
        session->Get(url(kPublic, "/go?https://127.0.0.1/final"), BodyMode::CountIf200);
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(reached("127.0.0.1", before).empty());
    EXPECT_EQ(reached(kPublic, before).size(), 1u);
    EXPECT_TRUE(
        log.Contains("WARNING Redirect from https://203.0.113.7/go?https://127.0.0.1/final "
                     "to https://127.0.0.1/final not followed: 127.0.0.1 is a loopback "
                     "address and the first request went to a public one"));
  });
}

}  // namespace
}  // namespace vemora::measure
