// The three probes and a whole run against local HTTPS peers.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exporter.hpp"
#include "measure/client.hpp"
#include "support/client_access.hpp"
#include "support/https_peer.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace vemora::measure {
namespace {

using std::chrono::milliseconds;
using testing::HttpsPeer;
using testing::ReceivedRequest;
using testing::Reply;

using Clock = std::chrono::steady_clock;

// It reads a steady clock, so a change of the system time cannot bend a test. The tests start it
// just before a probe call and read it just after: the result is at least as long as the probe's
// own span, which makes bits divided by it a lower bound for the reported rate.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answers by path (the target without its query); unknown paths get 404.
testing::Handler routes(std::map<std::string, Reply> table) {
  // The table moves into the handler, which owns it from then on and only reads it. Each request
  // gets a copy of its Reply, so one answer cannot alter the next.
  return [table = std::move(table)](const ReceivedRequest& req) {
    // Without a query, find gives npos and substr keeps the whole target. With one,
    // "/__down?bytes=10000000" is looked up as "/__down".
    const std::string path = req.target.substr(0, req.target.find('?'));
    auto it = table.find(path);
    if (it == table.end()) return Reply{.status = 404};
    return it->second;
  };
}

// Each call asks ClosedPort() again, so a test that later compares the URL with a log line keeps
// the string in a variable instead of calling this twice.
std::string refusedUrl(const std::string& path = "/") {
  return "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + path;
}

// On Linux ru_maxrss is in KiB and is the high-water mark of the whole process. It never falls, so
// the difference of two readings shows only growth beyond every earlier peak, that of earlier
// tests included.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// GoogleTest builds a new fixture for each test, so each has its own CA. Peers and clients created
// in a test body are destroyed before the fixture, so the CA outlives whatever was built from it.
class MeasureProbes : public ::testing::Test {
 protected:
  // A client trusting the test CA, with limits short enough for a test but
  // generous for a loaded machine.
  Client makeClient(std::vector<std::string> download, std::vector<std::string> upload,
                    std::vector<std::string> ping,
                    milliseconds requestLimit = milliseconds(10000)) {
    // The parameters come in the order download, upload, ping. Tests of one probe still fill the
    // other two lists with some URL, which that probe does not request.
    Settings s;
    s.downloadServers = std::move(download);
    s.uploadServers = std::move(upload);
    s.pingServers = std::move(ping);
    s.http.caBundle = ca.BundlePath();
    s.http.connectTimeout = milliseconds(5000);
    // This is the limit that tests shorten when a transfer has to run out of time:
    // DownloadFailureRows passes 1500 ms for that. The connect limit stays at 5 s.
    s.http.requestTimeout = requestLimit;
    // The agent string comes from the default settings because the ping and download tests compare
    // it with "vemora_exporter/" and the version.
    s.http.userAgent = DefaultSettings().http.userAgent;
    s.pingPause = milliseconds(5);
    return Client(std::move(s));
  }

  // Transport settings trusting the test CA.
  HttpSettings httpSettings(milliseconds requestLimit = milliseconds(10000)) {
    // For tests that drive HttpClient directly, without the probes' endpoint lists and retries.
    // The connect and TLS budgets are left as HttpSettings has them; a test that needs others sets
    // them on the returned copy.
    HttpSettings h;
    h.caBundle = ca.BundlePath();
    h.requestTimeout = requestLimit;
    return h;
  }

  // It signs the certificates of the peers built from it, and its bundle is what makeClient and
  // httpSettings tell the client to trust. A peer built from another TestCa is therefore rejected.
  testing::TestCa ca;
};

// --- Latency probe --------------------------------------------------------------

TEST_F(MeasureProbes, PingIsTheMeanOfFiveHeadSamples) {
  // The counter is atomic because the handler runs while the test's own thread is inside the probe
  // call.
  std::atomic<int> n{0};
  HttpsPeer peer(ca, [&](const ReceivedRequest&) {
    // 50, 60, 70, 80, 90 ms before the headers: a mean of at least 70 ms.
    return Reply{.status = 200, .body = "ignored", .delay = milliseconds(50 + 10 * n++)};
  });
  Client c = makeClient({peer.Url("/")}, {peer.Url("/")}, {peer.Url()});
  testing::LogCapture log;
  const auto start = Clock::now();
  auto [mean, err] = ClientAccess::measurePing(c);
  const double outer = secondsSince(start);
  ASSERT_FALSE(err) << err.Message();
  // The mean is in nanoseconds: (50 + 60 + 70 + 80 + 90) / 5 = 70 ms, which is 70,000,000. Delays
  // only add to it, so the lower bound holds on a slow machine too.
  EXPECT_GE(mean, 70'000'000);
  // The five spans lie within the call, pauses excluded.
  EXPECT_LE(static_cast<double>(mean) * 5, outer * 1e9);

  const auto requests = peer.Requests();
  // An ASSERT, since the checks below are about exactly these five: one call takes five samples
  // from one endpoint and does not go on to another after a success.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u) << "HEAD offers no compression";
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    EXPECT_EQ(r.headers.at("user-agent"), "vemora_exporter/" + std::string(vemora::Version));
    // The peer numbers its connections from 1. A second number here would mean that some samples
    // had paid for a new TCP and TLS set-up.
    EXPECT_EQ(r.connection, 1) << "samples reuse one kept-alive connection";
  }
  EXPECT_TRUE(log.Contains("DEBUG Trying ping server: " + peer.Url() + " (attempt 1)"));
  EXPECT_EQ(ClientAccess::currentPingServer(c), 0);
}

TEST_F(MeasureProbes, PingCountsAnyStatusAndSkipsFailedSamples) {
  // The counter gives 0 and 1 to the first two requests, which are hung up on, and 2 to 4 to the
  // others, which get a 404. For latency a 404 is as good a sample as a 200.
  std::atomic<int> n{0};
  HttpsPeer peer(ca, [&](const ReceivedRequest&) {
    // The first two requests get no answer at all; the rest a 404.
    return n++ < 2 ? Reply{.hangUp = true} : Reply{.status = 404};
  });
  Client c = makeClient({peer.Url("/")}, {peer.Url("/")}, {peer.Url(), refusedUrl()});
  testing::LogCapture log;
  auto [mean, err] = ClientAccess::measurePing(c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(mean, 0);
  // Failed samples are not made up for: two hang-ups and three answers are the five requests, and
  // the mean comes from the answers.
  EXPECT_EQ(peer.Requests().size(), 5u);
  const auto warnings = testing::LinesStartingWith(log.Lines(), "WARNING Ping attempt ");
  // Only two warnings also show that the second endpoint was left alone. It refuses connections,
  // so trying it would have added more.
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // text after the prefix comes from the failed request and is not compared.
  EXPECT_EQ(warnings[0].rfind("WARNING Ping attempt 1 to " + peer.Url() + " failed: ", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("WARNING Ping attempt 2 to " + peer.Url() + " failed: ", 0), 0u);
  EXPECT_EQ(ClientAccess::currentPingServer(c), 0) << "a success keeps the cursor";
}

TEST_F(MeasureProbes, PingMovesOnFromAnEndpointWithoutSuccess) {
  HttpsPeer peer(ca, routes({{"/", Reply{}}}));
  // Kept in a variable because the same URL is needed again for the expected log lines.
  const std::string bad = refusedUrl();
  // The third endpoint refuses as well. Had the probe moved past the good second one, the count of
  // five warnings below would be exceeded.
  Client c = makeClient({peer.Url("/")}, {peer.Url("/")}, {bad, peer.Url(), refusedUrl()});
  testing::LogCapture log;
  auto [mean, err] = ClientAccess::measurePing(c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(mean, 0);
  const auto warnings = testing::LinesStartingWith(log.Lines(), "WARNING Ping attempt ");
  ASSERT_EQ(warnings.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string prefix =
        "WARNING Ping attempt " + std::to_string(i + 1) + " to " + bad + " failed: ";
    EXPECT_EQ(warnings[i].rfind(prefix, 0), 0u) << warnings[i];
  }
  EXPECT_TRUE(log.Contains(
      "WARNING All ping attempts to current server failed, trying next server: " + peer.Url()));
  // The cursor is an index into the ping list: after the move from 0 to 1 it stays on the endpoint
  // that answered.
  EXPECT_EQ(ClientAccess::currentPingServer(c), 1);
  // The next call starts where the last success was.
  log.Lines();
  auto [again, err2] = ClientAccess::measurePing(c);
  // Reading the lines does not clear the capture, so a total that is still five means that the
  // second call added no warning: it went straight to the good endpoint.
  EXPECT_FALSE(err2);
  EXPECT_EQ(testing::LinesStartingWith(log.Lines(), "WARNING Ping attempt ").size(), 5u);
}

TEST_F(MeasureProbes, PingFailsAfterThreeEndpointsAndEndsWhereItBegan) {
  const std::vector<std::string> urls = {refusedUrl("/"), refusedUrl("/"), refusedUrl("/")};
  Client c = makeClient({urls[0]}, {urls[0]}, urls);
  // Starting in the middle makes the rotation wrap: the endpoints are tried as 1, 2, 0, and the
  // third move brings the cursor back to 1.
  ClientAccess::currentPingServer(c) = 1;
  testing::LogCapture log;
  auto [mean, err] = ClientAccess::measurePing(c);
  EXPECT_EQ(mean, 0);
  EXPECT_EQ(err.Message(), "all ping attempts failed after trying 3 servers");
  // Five samples at each of three endpoints, all refused.
  EXPECT_EQ(testing::LinesStartingWith(log.Lines(), "WARNING Ping attempt ").size(), 15u);
  const auto moves =
      testing::LinesStartingWith(log.Lines(), "WARNING All ping attempts to current server failed");
  // There is a move after the third endpoint too, although nothing more is tried in this call. It
  // sets the place where the next call starts.
  ASSERT_EQ(moves.size(), 3u);
  const std::string prefix =
      "WARNING All ping attempts to current server failed, trying next server: ";
  EXPECT_EQ(moves[0], prefix + urls[2]);
  EXPECT_EQ(moves[1], prefix + urls[0]);
  EXPECT_EQ(moves[2], prefix + urls[1]) << "the last names where the next run begins";
  EXPECT_EQ(ClientAccess::currentPingServer(c), 1);
}

TEST_F(MeasureProbes, PingFollowsRedirectsKeepingHead) {
  // A 303 usually turns the next request into a GET, but a HEAD stays a HEAD. The peer would
  // answer a GET just as well, so only the recorded methods can tell the difference.
  HttpsPeer peer(ca, routes({{"/", Reply{.status = 303, .headers = {{"Location", "/home"}}}},
                             {"/home", Reply{.status = 200}}}));
  Client c = makeClient({peer.Url("/")}, {peer.Url("/")}, {peer.Url()});
  auto [mean, err] = ClientAccess::measurePing(c);
  ASSERT_FALSE(err) << err.Message();
  const auto requests = peer.Requests();
  // Each of the five samples follows the redirect anew, which makes two requests per sample and
  // puts "/home" at every odd index.
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) EXPECT_EQ(r.method, "HEAD") << r.target;
  EXPECT_EQ(requests[1].target, "/home");
}

TEST_F(MeasureProbes, ARedirectLoopEndsAfterTenRequests) {
  // The target redirects to itself, so only the client's own limit on the chain can end an
  // attempt.
  HttpsPeer peer(ca, routes({{"/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}}}}));
  Client c = makeClient({peer.Url("/loop")}, {peer.Url("/loop")}, {peer.Url("/loop")});
  testing::LogCapture log;
  auto [rate, err] = ClientAccess::measureDownloadSpeed(c);
  // Running into the limit is an error of the attempt, not an answer with status 302. The probe
  // tries again, and as the list has one entry the rotation comes back to the same URL.
  EXPECT_TRUE(err);
  // Three attempts, each a chain of exactly ten requests.
  EXPECT_EQ(peer.Requests().size(), 30u);
  EXPECT_EQ(
      testing::LinesStartingWith(log.Lines(), "WARNING Download test failed with server ").size(),
      3u);
}

// --- Download probe -------------------------------------------------------------

TEST_F(MeasureProbes, DownloadRateIsBitsOverTheMeasuredDuration) {
  // 10,000,000 bytes in ten pieces, each after 100 ms: at least one second.
  HttpsPeer peer(ca, routes({{"/__down", Reply{.generatedBytes = 10'000'000,
                                               .pieceSize = 1'000'000,
                                               .pieceDelay = milliseconds(100)}}}));
  // The query is part of the URL on purpose: routes() drops it for the lookup, while the recorded
  // target below must still carry it.
  Client c = makeClient({peer.Url("/__down?bytes=10000000")}, {peer.Url("/")}, {peer.Url()});
  testing::LogCapture log;
  const auto start = Clock::now();
  auto [rate, err] = ClientAccess::measureDownloadSpeed(c);
  const double outer = secondsSince(start);
  ASSERT_FALSE(err) << err.Message();
  // The probe's span lies within [1 s, outer]; 80 megabits over it.
  EXPECT_LE(rate, 80.0);
  // The probe's span cannot be longer than the outer one, so its rate cannot be lower than this.
  // With an outer time of 1.25 s, for example, the rate must be at least 64 Mbit/s.
  EXPECT_GE(rate, 80.0 / outer);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/__down?bytes=10000000");
  EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u) << "the body is counted as sent";
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[0].headers.at("user-agent"),
            "vemora_exporter/" + std::string(vemora::Version));
  EXPECT_TRUE(log.Contains("DEBUG Trying download server: " + peer.Url("/__down?bytes=10000000") +
                           " (attempt 1)"));
}

TEST_F(MeasureProbes, ACompressedDownloadCountsTheBytesOnTheWire) {
  // Peers that compress although nothing was offered: a paced gzip member of
  // 4 MB of text, and a gzip bomb (about 1 MB that would inflate to 1 GiB).
  // Counting inflated bytes would report hundreds of Mbit/s for the paced one.
  const std::string paced = testing::Gzip(std::string(4'000'000, 'a'));
  const std::string bomb = testing::GzipZeros(1024);
  HttpsPeer peer(
      ca, routes({{"/10MB.bin", Reply{.status = 302, .headers = {{"Location", "/f"}}}},
                  {"/f", Reply{.headers = {{"Content-Encoding", "gzip"}},
                               .body = paced,
                               .paceBody = true,
                               .pieceSize = 1000,
                               .pieceDelay = milliseconds(50)}},
                  {"/bomb", Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb}}}));
  // For a body without pacing minSeconds is 0, and the upper bound on the rate is left out: over
  // loopback there is no least duration to derive it from.
  struct Case {
    std::string path;
    std::size_t wireBytes;
    double minSeconds;  // the peer's own pacing
  };
  // Adding 999 before the division rounds the number of pieces up. A body of 3,900 bytes goes out
  // in 4 pieces, each after 50 ms, so it takes at least 0.2 s.
  const double pacedSeconds = 0.05 * static_cast<double>((paced.size() + 999) / 1000);
  for (const Case& tc :
       {Case{"/10MB.bin", paced.size(), pacedSeconds}, Case{"/bomb", bomb.size(), 0}}) {
    SCOPED_TRACE(tc.path);
    Client c = makeClient({peer.Url(tc.path)}, {peer.Url("/")}, {peer.Url()});
    // Read after both bodies were built and the peer was started, so that their memory is already
    // in the peak and only growth during the download counts.
    const long before = peakRssKiB();
    const auto start = Clock::now();
    auto [rate, err] = ClientAccess::measureDownloadSpeed(c);
    const double outer = secondsSince(start);
    ASSERT_FALSE(err) << err.Message();
    // The bytes on the wire are the basis of both bounds. If the client left out part of the body,
    // the rate could fall below the first; if it counted inflated bytes, it would exceed the
    // second.
    const double megabits = 8.0 * static_cast<double>(tc.wireBytes) / 1e6;
    EXPECT_GE(rate, megabits / outer) << "the whole wire body is counted";
    if (tc.minSeconds > 0) {
      EXPECT_LE(rate, megabits / tc.minSeconds);
    }
    // The limit is 100 MiB in KiB. It lies far above the bomb's size on the wire and far below the
    // 1 GiB it would inflate to, so it does not depend on the allocator's habits.
    EXPECT_LT(peakRssKiB() - before, 100 * 1024) << "the body must not be held in memory";
  }
  // The request that follows the redirect is checked as well, since headers are sent anew for each
  // hop.
  for (const auto& r : peer.Requests()) {
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u) << r.target;
  }
}

TEST_F(MeasureProbes, DownloadFailureRows) {
  // A second authority that the client's bundle does not contain. The peer built from it has a
  // valid key and certificate but no chain that the client accepts.
  testing::TestCa otherCa;
  // "/slow" needs 100 pieces of 50 ms each, about 5 s, against the request limit of 1.5 s below.
  // Its headers arrive in time, so the failure comes while the body is read and has its own log
  // line.
  HttpsPeer peer(ca, routes({{"/503", Reply{.status = 503, .body = "busy"}},
                             {"/empty", Reply{}},
                             {"/slow", Reply{.generatedBytes = 10'000'000,
                                             .pieceSize = 100'000,
                                             .pieceDelay = milliseconds(50)}},
                             {"/ok", Reply{.body = std::string(100'000, 'z')}}}));
  HttpsPeer unknownCa(otherCa, routes({{"/ok", Reply{.body = "x"}}}));
  HttpsPeer wrongName(ca, routes({{"/ok", Reply{.body = "x"}}}),
                      testing::PeerOptions{.names = {"other.example"}});

  // Where exact is true the program writes the whole line and it is compared in full. Otherwise
  // the TLS or transport library ends it with its own wording, which may change between versions,
  // so only the prefix is fixed.
  struct Case {
    std::string name;
    std::string url;
    std::string linePrefix;  // the warning, up to the library's own text where there is one
    bool exact;
  };
  const std::string refused = refusedUrl("/ok");
  const std::vector<Case> cases = {
      {"status", peer.Url("/503"),
       "WARNING Download test failed with server " + peer.Url("/503") +
           ": download test failed with status code: 503",
       true},
      {"empty body", peer.Url("/empty"),
       "WARNING no data received from download server " + peer.Url("/empty"), true},
      {"body outlasts the limit", peer.Url("/slow"),
       "WARNING Failed to read response from " + peer.Url("/slow") + ": ", false},
      {"refused", refused, "WARNING Download test failed with server " + refused + ": ", false},
      {"unknown CA", unknownCa.Url("/ok"),
       "WARNING Download test failed with server " + unknownCa.Url("/ok") + ": ", false},
      {"wrong host name", wrongName.Url("/ok"),
       "WARNING Download test failed with server " + wrongName.Url("/ok") + ": ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The failing endpoint first, a good one second.
    Client c =
        makeClient({tc.url, peer.Url("/ok")}, {peer.Url("/")}, {peer.Url()}, milliseconds(1500));
    testing::LogCapture log;
    auto [rate, err] = ClientAccess::measureDownloadSpeed(c);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_GT(rate, 0);
    const auto lines = testing::LinesStartingWith(log.Lines(), "WARNING");
    // One warning for the one failed attempt. The second endpoint succeeds, so a further line
    // would mean that the failure was tried again or reported twice.
    ASSERT_EQ(lines.size(), 1u);
    if (tc.exact) {
      EXPECT_EQ(lines[0], tc.linePrefix);
    } else {
      EXPECT_EQ(lines[0].rfind(tc.linePrefix, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), tc.linePrefix.size()) << "the library's text follows";
    }
    // The failure moved the cursor from 0 to 1, and the success left it there.
    EXPECT_EQ(ClientAccess::currentDownloadServer(c), 1) << "the next run starts on the second";
  }
}

TEST_F(MeasureProbes, DownloadReturnsTheThirdErrorAfterThreeFailures) {
  HttpsPeer peer(ca, [](const ReceivedRequest&) { return Reply{.status = 503, .body = "x"}; });
  // Three paths on one peer make three endpoints, so the log shows which one each attempt went to.
  const std::vector<std::string> urls = {peer.Url("/a"), peer.Url("/b"), peer.Url("/c")};
  Client c = makeClient(urls, {peer.Url("/")}, {peer.Url()});
  testing::LogCapture log;
  auto [rate, err] = ClientAccess::measureDownloadSpeed(c);
  EXPECT_EQ(rate, 0);
  // The returned error is the bare text of the last attempt. The server's URL is added only in the
  // warning lines.
  EXPECT_EQ(err.Message(), "download test failed with status code: 503");
  EXPECT_EQ(testing::LinesStartingWith(log.Lines(), "WARNING"),
            (std::vector<std::string>{"WARNING Download test failed with server " + urls[0] +
                                          ": download test failed with status code: 503",
                                      "WARNING Download test failed with server " + urls[1] +
                                          ": download test failed with status code: 503",
                                      "WARNING Download test failed with server " + urls[2] +
                                          ": download test failed with status code: 503"}));
  // Three steps over three endpoints bring the cursor back to 0.
  EXPECT_EQ(ClientAccess::currentDownloadServer(c), 0);
}

// --- Upload probe ---------------------------------------------------------------

TEST_F(MeasureProbes, UploadStreamsOneMebibyteChunkedAndTimesTheAnswer) {
  // The delay lies between the request and the answer, so the rate is low enough for the bound
  // below only if the probe's clock runs until the answer has come.
  HttpsPeer peer(ca,
                 routes({{"/post", Reply{.body = "{\"echo\":true}", .delay = milliseconds(500)}}}));
  Client c = makeClient({peer.Url("/")}, {peer.Url("/post")}, {peer.Url()});
  testing::LogCapture log;
  const auto start = Clock::now();
  auto [rate, err] = ClientAccess::measureUploadSpeed(c);
  const double outer = secondsSince(start);
  ASSERT_FALSE(err) << err.Message();
  // 8,388,608 bits over a span of at least 0.5 s (16.777216 at exactly 0.5 s).
  EXPECT_LE(rate, 16.777216);
  // 1 MiB is 1,048,576 bytes, or 8.388608 megabits of 1,000,000 bits. Divided by the outer time,
  // this is the least the probe may report.
  EXPECT_GE(rate, 8.388608 / outer);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/post");
  // A streamed body goes out without an announced length, hence chunked coding and no
  // Content-Length further down. The byte count is that of the body without the chunk framing.
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.bodyBytes, 1'048'576u);
  EXPECT_EQ(r.headers.count("content-length"), 0u);
  // With "Expect: 100-continue" the client would hold the body back until an interim answer or a
  // timeout, and that wait would become part of the measured span.
  EXPECT_EQ(r.headers.count("expect"), 0u);
  EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
  EXPECT_TRUE(log.Contains("DEBUG Trying upload server: " + peer.Url("/post") + " (attempt 1)"));
}

TEST_F(MeasureProbes, UploadRedirects) {
  struct Case {
    int status;
    bool followed;
  };
  // After a 301, 302 or 303 the client goes on with a GET that has no body. A 307 or 308 asks for
  // the same method and body again; for a POST the probe takes these as the final answer, so they
  // fail with their status code.
  for (const Case tc :
       {Case{301, true}, Case{302, true}, Case{303, true}, Case{307, false}, Case{308, false}}) {
    SCOPED_TRACE(tc.status);
    // A new peer for each status, so that the recorded requests belong to this case alone.
    HttpsPeer peer(
        ca, routes({{"/post", Reply{.status = tc.status, .headers = {{"Location", "/done"}}}},
                    {"/done", Reply{.body = "done"}}}));
    Client c = makeClient({peer.Url("/")}, {peer.Url("/post")}, {peer.Url()});
    testing::LogCapture log;
    auto [rate, err] = ClientAccess::measureUploadSpeed(c);
    const auto requests = peer.Requests();
    if (tc.followed) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_GT(rate, 0);
      // One POST and one GET. A third request would mean that the upload had been tried again
      // after a redirect that worked.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].method, "GET");
      EXPECT_EQ(requests[1].target, "/done");
      EXPECT_EQ(requests[1].bodyBytes, 0u);
    } else {
      const std::string text = "upload test failed with status code: " + std::to_string(tc.status);
      EXPECT_EQ(err.Message(), text);
      EXPECT_EQ(rate, 0);
      // Three attempts on the one endpoint, none followed.
      ASSERT_EQ(requests.size(), 3u);
      for (const auto& r : requests) EXPECT_EQ(r.method, "POST");
      EXPECT_TRUE(log.Contains("WARNING Upload test failed with server " + peer.Url("/post") +
                               ": " + text));
    }
  }
}

TEST_F(MeasureProbes, AnUploadRedirectChainEndsAfterTenRequests) {
  // The 302 turns the POST into a GET, and from there "/loop" sends that GET back to itself with
  // 307. This also shows that the rule against following a 307 depends on the method at that hop,
  // not on the probe.
  HttpsPeer peer(ca, routes({{"/post", Reply{.status = 302, .headers = {{"Location", "/loop"}}}},
                             {"/loop", Reply{.status = 307, .headers = {{"Location", "/loop"}}}}}));
  Client c = makeClient({peer.Url("/")}, {peer.Url("/post")}, {peer.Url()});
  testing::LogCapture log;
  auto [rate, err] = ClientAccess::measureUploadSpeed(c);
  EXPECT_EQ(rate, 0);
  EXPECT_TRUE(err);
  // Per attempt: the POST, then nine GETs (a 307 after a GET is followed).
  const auto requests = peer.Requests();
  // Three attempts of ten requests each. The loop below checks only the first ten, which belong to
  // the first attempt.
  ASSERT_EQ(requests.size(), 30u);
  EXPECT_EQ(requests[0].method, "POST");
  for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(requests[i].method, "GET") << i;
  EXPECT_EQ(testing::LinesStartingWith(
                log.Lines(), "WARNING Upload test failed with server " + peer.Url("/post") + ": ")
                .size(),
            3u);
}

TEST_F(MeasureProbes, UploadRotatesFirstSecondFirstOnTwoEndpoints) {
  HttpsPeer peer(ca, [](const ReceivedRequest&) { return Reply{.status = 500}; });
  // The handler answers 500 whatever the target. The queries are there only to tell the two
  // endpoints apart in the peer's record.
  const std::vector<std::string> urls = {peer.Url("/post?1"), peer.Url("/post?2")};
  Client c = makeClient({peer.Url("/")}, urls, {peer.Url()});
  testing::LogCapture log;
  auto [rate, err] = ClientAccess::measureUploadSpeed(c);
  EXPECT_EQ(err.Message(), "upload test failed with status code: 500");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/post?1");
  EXPECT_EQ(requests[1].target, "/post?2");
  EXPECT_EQ(requests[2].target, "/post?1");
  // The three failures move the cursor 0, 1, 0 and then to 1, so the next call begins with the
  // second endpoint.
  EXPECT_EQ(ClientAccess::currentUploadServer(c), 1);
}

TEST_F(MeasureProbes, UploadFailureRows) {
  // An answer without a body is enough for an upload, which measures what was sent. For a download
  // the same reply is a failure, as the "empty body" row of DownloadFailureRows shows.
  HttpsPeer peer(ca, routes({{"/post", Reply{}}}));
  const std::string refused = refusedUrl("/post");
  struct Case {
    std::string url;
    std::string linePrefix;
  };
  // The first row fails before there is anything to connect to and has a line of its own; the
  // second fails while connecting. Both use up one attempt and move on to the good endpoint.
  const std::vector<Case> cases = {
      {"not a url", "WARNING Failed to create request for not a url: "},
      {refused, "WARNING Upload test failed with server " + refused + ": "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Client c = makeClient({peer.Url("/")}, {tc.url, peer.Url("/post")}, {peer.Url()});
    testing::LogCapture log;
    auto [rate, err] = ClientAccess::measureUploadSpeed(c);
    ASSERT_FALSE(err) << err.Message();
    const auto lines = testing::LinesStartingWith(log.Lines(), "WARNING");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(tc.linePrefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), tc.linePrefix.size());
    EXPECT_EQ(ClientAccess::currentUploadServer(c), 1);
  }
}

// --- Redirect rules, limits and honest figures ----------------------------------

// "/r/<status>/<body bytes>/<hops>": <hops> answers 302 with a body of that size
// lead, one by one, to an answer <status> with the same body and "Location:
// /final"; "/final" answers 200.
Reply redirectTable(const ReceivedRequest& req) {
  // Answered before the pattern is tried, as the end of every chain that is followed.
  if (req.target == "/final") return Reply{.body = "final"};
  int status = 0;
  std::size_t bodySize = 0;
  int hops = 0;
  // All three numbers must be there. For example, "/r/303/5000/2" gives status 303, 5,000 body
  // bytes and two hops: it answers 302 to "/r/303/5000/1", then 302 to "/r/303/5000/0", which
  // answers the 303 itself.
  if (std::sscanf(req.target.c_str(), "/r/%d/%zu/%d", &status, &bodySize, &hops) != 3) {
    return Reply{.status = 404};
  }
  std::string body(bodySize, 'm');
  if (hops > 0) {
    return Reply{.status = 302,
                 .headers = {{"Location", fmt::format("/r/{}/{}/{}", status, bodySize, hops - 1)}},
                 .body = std::move(body)};
  }
  // The Location goes out with every status, even those that are no redirect to follow. A client
  // that followed any 3xx with a Location would arrive at "/final" and be noticed there.
  return Reply{.status = status, .headers = {{"Location", "/final"}}, .body = std::move(body)};
}

TEST_F(MeasureProbes, RedirectsFollowOnlyTheirStatusesWhateverTheBodyAndHop) {
  // One peer serves all combinations, 3 probes by 10 statuses by 3 bodies by 2 hop counts, or 180.
  // Its record grows throughout, so each round looks only at the requests added since its start.
  HttpsPeer peer(ca, redirectTable);
  const std::vector<int> statuses = {300, 301, 302, 303, 304, 305, 306, 307, 308, 399};
  // No body, a typical page, one longer than what is drained to keep the connection.
  const std::vector<std::size_t> bodies = {0, 5'000, 200'000};
  // The status at the first request, or after two 302 hops (where a POST has
  // already become a GET).
  const std::vector<int> hopCounts = {0, 2};
  enum class Probe { Ping, Download, Upload };
  for (const Probe probe : {Probe::Ping, Probe::Download, Probe::Upload}) {
    for (const int status : statuses) {
      for (const std::size_t body : bodies) {
        for (const int hops : hopCounts) {
          const std::string path = fmt::format("/r/{}/{}/{}", status, body, hops);
          SCOPED_TRACE(fmt::format("probe {} {}", static_cast<int>(probe), path));
          // The statuses that a GET or HEAD follows. The others, 304 and 399 among them, are final
          // answers even though they carry a Location.
          const bool sameMethodFollows =
              status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
          // Only an upload without hops meets the status while it is still a POST. After the two
          // 302 hops the request is a GET, so a 307 that was final for the POST is followed there.
          const bool postAtThisHop = probe == Probe::Upload && hops == 0;
          const bool followed =
              postAtThisHop ? (status >= 301 && status <= 303) : sameMethodFollows;
          const std::size_t before = peer.Requests().size();
          Client c = makeClient({peer.Url(path)}, {peer.Url(path)}, {peer.Url(path)});
          testing::LogCapture log;
          std::string probeError;
          if (probe == Probe::Ping) {
            auto [mean, err] = ClientAccess::measurePing(c);
            // Any answer is a sample, redirect or not.
            EXPECT_FALSE(err) << err.Message();
          } else if (probe == Probe::Download) {
            auto [rate, err] = ClientAccess::measureDownloadSpeed(c);
            probeError = err ? err.Message() : "";
            if (followed) {
              EXPECT_GT(rate, 0);
            }
          } else {
            auto [rate, err] = ClientAccess::measureUploadSpeed(c);
            probeError = err ? err.Message() : "";
            if (followed) {
              EXPECT_GT(rate, 0);
            }
          }
          // A copy of the record, from which the part that belongs to this round is cut out;
          // "before" marks where it starts.
          const auto all = peer.Requests();
          const std::vector<ReceivedRequest> requests(all.begin() + static_cast<long>(before),
                                                      all.end());
          std::size_t finals = 0;
          for (const auto& r : requests) {
            // Requests to "/final" prove that the status was followed; they are counted and must
            // have arrived without a body and with the probe's method.
            if (r.target != "/final") continue;
            ++finals;
            EXPECT_EQ(r.method, probe == Probe::Ping ? "HEAD" : "GET");
            EXPECT_EQ(r.bodyBytes, 0u);
          }
          if (probe != Probe::Ping) {
            const std::string name = probe == Probe::Download ? "download" : "upload";
            EXPECT_EQ(
                probeError,
                followed ? "" : fmt::format("{} test failed with status code: {}", name, status));
          }
          if (followed) {
            // Each of the five ping samples walks the whole chain. Download and upload succeed at
            // their first attempt and so arrive once.
            EXPECT_EQ(finals, probe == Probe::Ping ? 5u : 1u);
          } else {
            EXPECT_EQ(finals, 0u) << "a " << status << " is the final answer";
          }
          if (probe == Probe::Upload) {
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests[0].method, "POST");
            for (std::size_t i = 1; i < requests.size(); ++i) {
              // Hop targets end in a lower number than the start path, so the start path seen
              // again can only be a new attempt, which begins with a POST. The remaining requests
              // are hops and must be GETs.
              if (requests[i].target.rfind("/r/", 0) == 0 && requests[i].target == path) {
                EXPECT_EQ(requests[i].method, "POST") << "a new attempt";
              } else {
                EXPECT_EQ(requests[i].method, "GET") << requests[i].target;
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(MeasureProbes, TheRequestLimitRunsAcrossTheWholeChain) {
  // Each hop answers after 300 ms: a chain of nine such redirects takes 2.7 s,
  // well beyond a limit of 1 s for the whole chain.
  HttpsPeer peer(ca, [](const ReceivedRequest& req) {
    // The number after the last slash is raised by one for each hop, "/slow/0" to "/slow/1" and so
    // on. The chain does not loop, and the record shows how far a request got.
    const int n = std::atoi(req.target.c_str() + req.target.rfind('/') + 1);
    return Reply{.status = 302,
                 .headers = {{"Location", "/slow/" + std::to_string(n + 1)}},
                 .body = "moved",
                 .delay = milliseconds(300)};
  });
  HttpClient client(httpSettings(milliseconds(1000)));
  struct Case {
    std::string name;
    std::function<HttpResult(HttpSession&)> send;
  };
  // A body of 1 MiB made of bytes of value 1. Read hands out as much as fits and what is left;
  // once nothing is left it returns 0, which ends the body.
  struct Ones final : BodySource {
    std::size_t left = 1 << 20;
    std::size_t Read(char* buf, std::size_t max) override {
      const std::size_t n = std::min(max, left);
      std::memset(buf, 1, n);
      left -= n;
      return n;
    }
  };
  // Each lambda builds its request from the start of the chain. The POST needs a new body object
  // per call, since a source that has been read to its end gives nothing more.
  const std::vector<Case> cases = {
      {"HEAD", [&](HttpSession& c) { return c.Head(peer.Url("/slow/0")); }},
      {"GET", [&](HttpSession& c) { return c.Get(peer.Url("/slow/0"), BodyMode::CountIf200); }},
      {"POST", [&](HttpSession& c) {
         Ones body;
         return c.Post(peer.Url("/slow/0"), body, "application/octet-stream");
       }}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conn = client.Checkout();
    const std::size_t before = peer.Requests().size();
    const auto start = Clock::now();
    const HttpResult r = tc.send(*conn);
    const double took = secondsSince(start);
    EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
    // The time ran out between hops or while waiting for one, so no final answer's headers were
    // ever complete.
    EXPECT_FALSE(r.headersDone);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5) << "one limit for the chain, not one per hop";
    // With 300 ms per answer, requests go out at about 0, 300, 600 and 900 ms. The fifth would be
    // due after the limit of 1 s.
    EXPECT_LE(peer.Requests().size() - before, 4u);
  }
}

TEST_F(MeasureProbes, ConnectAndTlsHandshakeHaveABudgetEach) {
  testing::BlackholePort blackhole;
  // A delay of 20 s is far beyond every budget used here: TCP connects at once, and then the
  // handshake does not progress. The time therefore has to be charged to the TLS phase and not to
  // the connect phase.
  HttpsPeer stalled(ca, routes({{"/", Reply{}}}),
                    testing::PeerOptions{.handshakeDelay = milliseconds(20000)});
  HttpsPeer slowTls(ca, routes({{"/", Reply{}}}),
                    testing::PeerOptions{.handshakeDelay = milliseconds(1200)});
  struct Case {
    std::string name;
    std::string url;
    std::string errorPrefix;  // empty: an answer
    double minSeconds;
  };
  const std::vector<Case> cases = {
      {"SYN never answered", "https://127.0.0.1:" + std::to_string(blackhole.Port()) + "/",
       "Connection timed out after ", 0.8},
      {"TLS never answered", stalled.Url("/"), "TLS handshake timed out after ", 0.8},
      // Longer than the connect budget, within its own: the budgets are apart.
      {"TLS slower than the connect budget", slowTls.Url("/"), "", 1.2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpSettings h = httpSettings();
    // The connect budget is 800 ms in all rows. In the last row the handshake takes 1.2 s and is
    // allowed 3 s: it would fail if the connect budget also covered the handshake, or if both
    // shared one.
    h.connectTimeout = milliseconds(800);
    h.tlsTimeout = tc.errorPrefix.empty() ? milliseconds(3000) : milliseconds(800);
    // A client for each row, because the budgets are part of its settings. It also starts without
    // a pooled connection, so both phases really take place.
    HttpClient client(h);
    auto conn = client.Checkout();
    const auto start = Clock::now();
    const HttpResult r = conn->Get(tc.url, BodyMode::CountIf200);
    const double took = secondsSince(start);
    if (tc.errorPrefix.empty()) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.error.rfind(tc.errorPrefix, 0), 0u) << r.error;
      EXPECT_FALSE(r.headersDone);
      // The loop wakes at the budget's end: the text tells the time spent in
      // the phase, at least the budget (bench figures give the overrun).
      const long ms = std::stol(r.error.substr(tc.errorPrefix.size()));
      EXPECT_GE(ms, 800);
      EXPECT_LT(ms, 2000);
      EXPECT_LT(took, 3.0);
    }
    EXPECT_GE(took, tc.minSeconds);
  }
}

TEST_F(MeasureProbes, AnUploadCountsOnlyTheBytesThatReachedThePeer) {
  // The undrained peer answers 300 ms after the head without reading the body;
  // only what its receive buffer (64 KiB, doubled by the kernel) took in can
  // have crossed to it.
  testing::PeerOptions undrained{
      .receiveBuffer = 64 * 1024, .early = [](const ReceivedRequest& req) -> std::optional<Reply> {
        // No early answer for other targets: they take the normal way through the routes, where
        // the body is read before the reply.
        if (req.target != "/undrained") return std::nullopt;
        return Reply{.body = "ok", .delay = milliseconds(300), .holdBody = milliseconds(1000)};
      }};
  HttpsPeer peer(ca, routes({{"/post", Reply{.body = "ok"}}}), undrained);
  struct Case {
    std::string path;
    bool whole;
  };
  // The two rows bound the figure from both sides: a body that was not taken in must not count in
  // full, and one that was read must not count as less.
  for (const Case& tc : {Case{"/undrained", false}, Case{"/post", true}}) {
    SCOPED_TRACE(tc.path);
    Client c = makeClient({peer.Url("/")}, {peer.Url(tc.path)}, {peer.Url()});
    const auto start = Clock::now();
    auto [rate, err] = ClientAccess::measureUploadSpeed(c);
    const double outer = secondsSince(start);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_GT(rate, 0);
    const double nominal = 8.388608;  // megabits in 1 MiB
    // The span is at least 0.3 s, so rate times 0.3 is at most the megabits counted. About 128 KiB
    // is 1.05 megabits, well under the limit of 4.19; counting bytes that only reached the local
    // send buffer could exceed it.
    if (tc.whole) {
      EXPECT_GE(rate, nominal / outer);
    } else {
      // Reported megabits over the span of at least 0.3 s: half of the body
      // at most (about 128 KiB can have reached the peer).
      EXPECT_LE(rate * 0.3, nominal / 2) << "the nominal 1 MiB would give " << nominal / 0.3;
    }
  }
}

// A peer's Location reaches the log only escaped and cut: no control byte, no
// line of more than a few hundred bytes.
TEST_F(MeasureProbes, HostileLocationsReachTheLogEscapedAndCut) {
  const std::string longPath(90'000, 'a');
  // The mark that ends a cut text, as three bytes of UTF-8. It comes on top of the 300 characters
  // that are kept.
  const std::string ellipsis = "\xe2\x80\xa6";
  HttpsPeer peer(ca, [&](const ReceivedRequest& req) {
    // Built once, at the first request, and only read afterwards. The entries are a bare carriage
    // return, terminal escape sequences, a host name that cannot be valid with a very long path,
    // and a long URL that leaves https.
    static const std::map<std::string, std::string> locations = {
        {"/cr", "https://r1.test/a\rX-Injected: 1"},
        {"/esc", "\x1b[31mhttps://r1.test/\x1b[0m"},
        {"/huge", "https://h<o>st/" + std::string(90'000, 'a')},
        {"/http", "http://127.0.0.1/" + std::string(90'000, 'b')},
    };
    const auto it = locations.find(req.target);
    if (it == locations.end()) return Reply{.status = 404};
    return Reply{.status = 302, .headers = {{"Location", it->second}}};
  });
  const std::string head = "WARNING Download test failed with server ";
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"/cr",
       {head + peer.Url("/cr") +
        ": Cannot follow redirect to \"https://r1.test/a\\rX-Injected: 1\""}},
      {"/esc",
       {head + peer.Url("/esc") +
        ": Cannot follow redirect to \"\\x1b[31mhttps://r1.test/\\x1b[0m\""}},
      {"/huge",
       {head + peer.Url("/huge") + ": Cannot follow redirect to \"" +
        ("https://h<o>st/" + std::string(300 - 15, 'a')) + ellipsis + "\""}},
      {"/http",
       {"WARNING Redirect from " + peer.Url("/http") + " to " +
            ("http://127.0.0.1/" + std::string(300 - 17, 'b')) + ellipsis +
            " not followed: it leaves https for http",
        head + peer.Url("/http") + ": download test failed with status code: 302"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client = makeClient({peer.Url(c.path)}, {peer.Url("/")}, {peer.Url()});
    // Capturing from Warning upwards leaves out the debug line of each attempt, so the count below
    // covers only the lines listed in the case.
    testing::LogCapture log(logger::Level::Warning);
    auto [rate, err] = ClientAccess::measureDownloadSpeed(client);
    EXPECT_EQ(rate, 0);
    const auto lines = log.Lines();
    // Three attempts on the one endpoint, each with these lines, then nothing else.
    ASSERT_EQ(lines.size(), 3 * c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], c.lines[i % c.lines.size()]);
      EXPECT_LT(lines[i].size(), 1024u);
      for (const char ch : lines[i]) {
        // Where char is signed, the bytes of the ellipsis are negative and would pass as less than
        // 0x20. The cast gives them their real values above 0x7f.
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "control byte " << int{byte};
      }
    }
  }
}

TEST_F(MeasureProbes, TheExportersOwnAddressIsNeverConnectedTo) {
  // The peer is up and would answer with 200, so only the client's own check can produce the error
  // below.
  HttpsPeer self(ca, routes({{"/metrics", Reply{.body = "scraped"}}}));
  HttpSettings h = httpSettings();
  h.ownAddresses = {{"127.0.0.1", self.Port()}};
  HttpClient client(h);
  auto session = client.Checkout();
  const HttpResult r = session->Get(self.Url("/metrics"), BodyMode::CountIf200);
  EXPECT_EQ(r.error,
            "127.0.0.1 port " + std::to_string(self.Port()) + " is where this exporter listens");
  EXPECT_FALSE(r.headersDone);
  // The check comes before the connection, not after it: the peer has not even seen a TCP connect.
  EXPECT_EQ(self.Connections(), 0);
}

TEST_F(MeasureProbes, ABodySourceThatThrowsEndsOnlyItsRequest) {
  // The source gives out pieces of at most 16 KiB and throws once 64 KiB are gone. With full
  // pieces that is four good reads and a failing fifth, so the request is already under way when
  // it breaks.
  struct Broken final : BodySource {
    std::size_t given = 0;
    std::size_t Read(char* buf, std::size_t max) override {
      if (given >= 64 * 1024) throw std::runtime_error("generator broke");
      const std::size_t n = std::min<std::size_t>(max, 16 * 1024);
      std::memset(buf, 7, n);
      given += n;
      return n;
    }
  };
  HttpsPeer peer(ca, routes({{"/post", Reply{.body = "ok"}}, {"/", Reply{}}}));
  HttpClient client(httpSettings());
  auto session = client.Checkout();
  Broken body;
  const HttpResult r = session->Post(peer.Url("/post"), body, "application/octet-stream");
  // The exception does not reach the caller of Post. It ends the transfer, and its text is passed
  // on in the result like any other transport error.
  EXPECT_EQ(r.error, "request aborted: generator broke");
  EXPECT_FALSE(r.headersDone);
  // The session goes on serving.
  EXPECT_EQ(session->Head(peer.Url("/")).status, 200);
}

// --- A whole run ----------------------------------------------------------------

TEST_F(MeasureProbes, ARunLogsEachFigureAndTheMap) {
  HttpsPeer peer(ca, routes({{"/", Reply{.delay = milliseconds(20)}},
                             {"/down", Reply{.body = std::string(2'000'000, 'd')}}}));
  // The upload drops its answer unread, which closes that connection; another
  // host keeps it from touching the pooled one.
  HttpsPeer echo(ca, routes({{"/post", Reply{.body = "ok"}}}));
  // The upload goes to a peer of its own, so the counts on the first peer are those of ping and
  // download alone.
  Client c = makeClient({peer.Url("/down")}, {echo.Url("/post")}, {peer.Url()});
  testing::LogCapture log;
  const ResultMap results = c.NetworkMetrics();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_GE(results.at("ping"), 20.0);
  // The ping figure is in whole milliseconds: converting to an integer and back must not change
  // it. This is also why its log line ends in ".00 ms".
  EXPECT_EQ(results.at("ping"), static_cast<double>(static_cast<long>(results.at("ping"))));
  EXPECT_GT(results.at("download"), 0);
  EXPECT_GT(results.at("upload"), 0);
  const auto info = testing::LinesStartingWith(log.Lines(), "INFO");
  // One line for each probe in the order they ran, then the map. There is no other line at this
  // level in a run without failures.
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0], fmt::format("INFO Ping: {:.2f} ms", results.at("ping")));
  EXPECT_EQ(info[0].substr(info[0].size() - 6), ".00 ms");
  EXPECT_EQ(info[1], fmt::format("INFO Download: {:.2f} Mbps", results.at("download")));
  EXPECT_EQ(info[2], fmt::format("INFO Upload: {:.2f} Mbps", results.at("upload")));
  EXPECT_EQ(info[3], "INFO Vemora results: " + FormatResults(results));
  EXPECT_TRUE(testing::LinesStartingWith(log.Lines(), "WARNING").empty());
  // Probes run in order: five HEADs and the GET on one kept-alive connection,
  // then the POST.
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // Connection 1 for all six requests means that the download took over the connection the ping
  // had opened.
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(requests[5].method, "GET");
  ASSERT_EQ(echo.Requests().size(), 1u);
  EXPECT_EQ(echo.Requests()[0].method, "POST");

  // The next run finds that connection in the pool.
  c.NetworkMetrics();
  // The pool belongs to the client and outlives a run, so the second run adds six requests but no
  // connection.
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Requests().size(), 12u);
}

TEST_F(MeasureProbes, ARunWithEveryProbeFailingGivesZerosAndItsLines) {
  Client c = makeClient({refusedUrl("/d")}, {refusedUrl("/u")}, {refusedUrl("/")});
  testing::LogCapture log(logger::Level::Info);
  const ResultMap results = c.NetworkMetrics();
  // A failed probe still has its entry in the map, with the value 0, so whoever reads the map
  // finds all three names.
  EXPECT_EQ(results, ZeroResults());
  const auto lines = log.Lines();
  // The number in the text counts rounds, not different endpoints: the list has one entry, which
  // was tried three times.
  EXPECT_TRUE(
      log.Contains("ERROR Ping test failed: all ping attempts failed after trying 3 servers"));
  EXPECT_EQ(testing::LinesStartingWith(lines, "ERROR Download test failed: ").size(), 1u);
  EXPECT_EQ(testing::LinesStartingWith(lines, "ERROR Upload test failed: ").size(), 1u);
  EXPECT_TRUE(log.Contains("WARNING All vemora measurements failed, returning zeros"));
  // The map is logged last even when everything failed, after the warning about the zeros.
  EXPECT_EQ(lines.back(), "INFO Vemora results: map[download:0 ping:0 upload:0]");
}

TEST_F(MeasureProbes, ConcurrentRunsEachMoveTheCursorsOneStepAtATime) {
  // Every endpoint refuses: each run makes 3 failed attempts per list.
  auto urls = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(refusedUrl("/" + std::to_string(i)));
    return out;
  };
  // Lists of different lengths give each cursor a different end position, so a mix-up between the
  // cursors would show.
  Client c = makeClient(urls(4), urls(2), urls(5));
  testing::LogCapture log(logger::Level::Error);
  std::vector<std::thread> runs;
  // Both threads share one client and with it the cursors and the pool. The capture by reference
  // is sound because the threads are joined before the client goes away.
  for (int i = 0; i < 2; ++i) runs.emplace_back([&c] { c.NetworkMetrics(); });
  for (auto& t : runs) t.join();
  // Six steps in all: 6 mod 4, 6 mod 2, 6 mod 5.
  EXPECT_EQ(ClientAccess::currentDownloadServer(c), 2);
  EXPECT_EQ(ClientAccess::currentUploadServer(c), 0);
  EXPECT_EQ(ClientAccess::currentPingServer(c), 1);
  // Two runs with three failed probes each, one error line per probe.
  EXPECT_EQ(testing::LinesStartingWith(log.Lines(), "ERROR").size(), 6u);
}

TEST_F(MeasureProbes, ConcurrentRunsAgainstOnePeerBothSucceed) {
  HttpsPeer peer(ca, routes({{"/", Reply{}},
                             {"/down", Reply{.body = std::string(500'000, 'd')}},
                             {"/post", Reply{}}}));
  Client c = makeClient({peer.Url("/down")}, {peer.Url("/post")}, {peer.Url()});
  testing::LogCapture log(logger::Level::Warning);
  // The vector has its full size before the threads start, so each writes only to its own element
  // and needs no lock. Growing it while they run would move the elements away under them.
  std::vector<ResultMap> results(3);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    runs.emplace_back([&c, &results, i] { results[i] = c.NetworkMetrics(); });
  }
  for (auto& t : runs) t.join();
  // The ping figure is left out: it is in whole milliseconds, and an answer over loopback without
  // any delay can come out as 0.
  for (const auto& r : results) {
    EXPECT_GT(r.at("download"), 0);
    EXPECT_GT(r.at("upload"), 0);
  }
  // No warning means that no attempt had to be repeated: the runs did not disturb each other's
  // connections, not even for a failure that a second attempt would have hidden.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace vemora::measure
