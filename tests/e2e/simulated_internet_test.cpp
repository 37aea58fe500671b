// The whole service, unmodified, against a private internet: every built-in
// endpoint host resolves to local HTTPS peers inside a network namespace whose
// test CA only that namespace trusts. Scrapes, the log, the peers' view of the
// traffic, shutdown during a measurement and the rate limiter are checked as an
// operator and the endpoints would see them.

#include "support/simulated_internet.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vemora::testing {
namespace {

using namespace std::chrono_literals;

// The healthy peers' pace, which bounds what the service can measure from above.
constexpr auto kPingDelay = 25ms;
// These figures also stand as literals further down: the status series must read 1e+07 for the
// download and 1.048576e+06 for the upload, so a change here has to be made there too.
constexpr std::uint64_t kDownloadBytes = 10'000'000;
constexpr std::size_t kDownloadPiece = 100'000;
constexpr auto kDownloadPieceDelay = 20ms;  // before each of the 100 pieces: 2 s at least
constexpr auto kUploadDelay = 400ms;        // after the whole body has arrived
// The size the service itself sends, not a setting of the peers. The first test compares it with
// the body a peer received, and the upload ceiling is derived from it.
constexpr std::uint64_t kUploadBytes = 1 << 20;

// Converts to floating point before dividing, so that 20 ms becomes 0.02 and not a truncated 0.
double seconds(std::chrono::milliseconds d) {
  return static_cast<double>(d.count()) / 1000.0;
}

// Mbit/s that the healthy peers deliver at best.
double downloadCeiling() {
  // The integer division is exact with the present sizes: 10,000,000 / 100,000 = 100 pieces. A
  // piece size that does not divide the body would drop the last, shorter piece from the count and
  // its delay from the time.
  const auto pieces = static_cast<double>(kDownloadBytes / kDownloadPiece);
  // 80 Mbit in 100 x 0.02 s = 2 s gives 40 Mbit/s. Transfer time comes on top of the delays, so a
  // correct measurement stays at or below this.
  return 8.0 * static_cast<double>(kDownloadBytes) / 1e6 / (pieces * seconds(kDownloadPieceDelay));
}
double uploadCeiling() {
  // 1,048,576 bytes are 8.39 Mbit; over the 0.4 s that the answer is held back this gives about
  // 20.97 Mbit/s.
  return 8.0 * static_cast<double>(kUploadBytes) / 1e6 / seconds(kUploadDelay);
}

// Decides by the method alone, so whichever endpoint the service picks behaves alike. Tests that
// need one host or path to misbehave wrap this function and hand it the remaining requests.
Reply healthyPeer(const ReceivedRequest& r) {
  if (r.method == "HEAD") return Reply{.status = 200, .delay = kPingDelay};
  if (r.method == "GET") {
    return Reply{.status = 200,
                 .generatedBytes = kDownloadBytes,
                 .pieceSize = kDownloadPiece,
                 .pieceDelay = kDownloadPieceDelay};
  }
  if (r.method == "POST") {
    return Reply{.status = 200,
                 .headers = {{"Content-Type", "application/json"}},
                 .body = "{}",
                 .delay = kUploadDelay};
  }
  // A method the probes are not expected to use gets an answer that cannot pass for a good
  // measurement.
  return Reply{.status = 404};
}

// No HEAD is ever answered, and every GET and POST gets 503: each probe fails.
Reply failingPeer(const ReceivedRequest& r) {
  // Hanging up without an answer makes the latency samples fail at the connection, while the 503
  // below fails the transfers by status. The two lead to different log lines.
  if (r.method == "HEAD") return Reply{.hangUp = true};
  return Reply{.status = 503};
}

// HEAD requests are held far beyond any shutdown grace.
Reply stallingPeer(const ReceivedRequest& r) {
  // The delay also outlasts the 20 s that the shutdown tests wait for the process to end, so an
  // exit within that time cannot come from the peer having answered after all.
  if (r.method == "HEAD") return Reply{.status = 200, .delay = 120s};
  return Reply{.status = 503};
}

// Returns copies in the order of `all`, so the result stays valid when the argument is a
// temporary, as in the polling loops that pass a fresh net.Requests().
std::vector<ReceivedRequest> withMethod(const std::vector<ReceivedRequest>& all,
                                        const std::string& method) {
  std::vector<ReceivedRequest> some;
  for (const auto& r : all) {
    if (r.method == method) some.push_back(r);
  }
  return some;
}

// A missing header and an empty one both come back as "". Callers pass the names in lower case.
std::string header(const ReceivedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// The "Vemora results: map[...]" line's three values, as written.
struct ResultsLine {
  // Kept as text because the scrape must repeat the same digits; the tests convert to double where
  // they check ranges.
  std::string download, ping, upload;
};
// Takes the first INFO line that matches as a whole and leaves `out` untouched when it returns
// false. For "map[download:0 ping:0 upload:0]" the three groups are "0", "0" and "0": the last \S+
// gives back the closing bracket so that the pattern can end on it.
bool parseResults(const std::vector<LogLine>& log, ResultsLine& out) {
  static const std::regex re(R"(Vemora results: map\[download:(\S+) ping:(\S+) upload:(\S+)\])");
  for (const LogLine& line : log) {
    std::smatch m;
    if (line.level == "INFO" && std::regex_match(line.message, m, re)) {
      // The match refers into the log line; assigning to the strings copies the characters, so
      // `out` does not depend on the log.
      out = {m[1], m[2], m[3]};
      return true;
    }
  }
  return false;
}

// Rounds as the per-probe log lines do: 26 becomes "26.00" and 38.1234 becomes "38.12".
std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The text exposition of the three gauges with these values, as written.
std::string exposition(const std::string& download, const std::string& ping,
                       const std::string& upload) {
  // The families stand in the order download, ping, upload, although the log shows that ping is
  // asked for first. The whole body is compared, so help texts, order and the final newline count
  // as well.
  return "# HELP vemora_download Download bandwidth (Mbps).\n"
         "# TYPE vemora_download gauge\n"
         "vemora_download " +
         download +
         "\n"
         "# HELP vemora_ping Latency (ms)\n"
         "# TYPE vemora_ping gauge\n"
         "vemora_ping " +
         ping +
         "\n"
         "# HELP vemora_upload Upload bandwidth (Mbps).\n"
         "# TYPE vemora_upload gauge\n"
         "vemora_upload " +
         upload + "\n";
}

// Compared as a whole string: a changed parameter, or the same parameters in another order, fails
// the tests.
constexpr const char* kTextFormat =
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

// Used with the log's size before an action to get what that action added. A `from` beyond the end
// is clamped to the size and gives an empty vector rather than an iterator past the end.
std::vector<LogLine> linesFrom(const std::vector<LogLine>& log, std::size_t from) {
  return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
}

// What a scrape served from the cache logs, and nothing else.
const std::vector<ExpectedLine> kCachedScrape = {
    Exactly("INFO", "Vemora ping measurement requested"),
    Exactly("INFO", "Using cached vemora results"),
    Exactly("INFO", "Vemora download measurement requested"),
    Exactly("INFO", "Using cached vemora results"),
    Exactly("INFO", "Vemora upload measurement requested"),
    Exactly("INFO", "Using cached vemora results"),
};

::testing::AssertionResult exactlyTheseLines(const std::vector<LogLine>& lines,
                                             const std::vector<ExpectedLine>& expected) {
  // Sizes are compared first, so that `expected[i]` stays in range; the loop then ends at the
  // first line that does not match. Unlike the LogInOrder checks, this one also rejects any extra
  // line.
  bool same = lines.size() == expected.size();
  for (std::size_t i = 0; same && i < lines.size(); ++i) same = Matches(lines[i], expected[i]);
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "lines differ; got:\n";
  for (const LogLine& l : lines) failure << "[" << l.level << "] " << l.message << "\n";
  return failure;
}

// A skip in SetUp keeps the test body from running, so the tests can create the simulated network
// without asking again whether namespaces are available.
class SimulatedInternetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "simulated internet unavailable: " << reason;
  }
};

// Takes the request list and the log after the first scrape as a baseline, then compares the
// second scrape with both: the cache is proved by what did not happen, namely no new request to a
// peer.
TEST_F(SimulatedInternetTest, FirstScrapeMeasuresAgainstThePeersAndTheSecondUsesTheCache) {
  // Declared before the exporter, and therefore destroyed after it: the process is gone before the
  // network it runs in is taken down. The other tests keep this order too.
  SimulatedInternet net(healthyPeer);
  const BuiltInEndpoints& ep = net.Endpoints();
  ExporterUnderTest exporter(net.Namespace());
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();

  const RawResponse first = exporter.Request("GET", "/metrics");
  ASSERT_EQ(first.status, 200) << first.raw << "\n" << exporter.Output();

  // One run against the first endpoint of each list, over verified TLS under the
  // endpoints' own names.
  const std::vector<ReceivedRequest> requests = net.Requests();
  const auto heads = withMethod(requests, "HEAD");
  const auto gets = withMethod(requests, "GET");
  const auto posts = withMethod(requests, "POST");
  // The three methods must add up to the total, which proves that no request with another method
  // reached a peer.
  EXPECT_EQ(heads.size() + gets.size() + posts.size(), requests.size());
  // An assertion that ends the test, because heads[0] is read below. The same holds for the single
  // GET and POST.
  ASSERT_EQ(heads.size(), 5u);
  for (const auto& r : heads) {
    EXPECT_EQ(header(r, "host"), ep.ping[0].host);
    EXPECT_EQ(r.target, ep.ping[0].target);
    EXPECT_EQ(r.connection, heads[0].connection) << "latency samples share a kept-alive connection";
  }
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(header(gets[0], "host"), ep.download[0].host);
  EXPECT_EQ(gets[0].target, ep.download[0].target);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(header(posts[0], "host"), ep.upload[0].host);
  EXPECT_EQ(posts[0].target, ep.upload[0].target);
  // The size is that of the body as the peer counted it. Chunked means that the length was not
  // announced beforehand, so the count is the evidence that the upload arrived whole.
  EXPECT_EQ(posts[0].bodyBytes, kUploadBytes);
  EXPECT_TRUE(posts[0].chunked);
  EXPECT_EQ(header(posts[0], "content-type"), "application/octet-stream");

  const std::vector<LogLine> log = exporter.Log();
  // LogInOrder sets `end` to the position after the last line it matched; comparing it with the
  // log's size shows that nothing followed.
  std::size_t end = 0;
  EXPECT_TRUE(LogInOrder(
      log,
      {
          Exactly("INFO", "Vemora ping measurement requested"),
          Exactly("DEBUG", "Initializing simple vemora client"),
          Exactly("INFO", "Vemora client initialized successfully"),
          Exactly("INFO", "Running vemora measurement (attempt 1)"),
          Exactly("DEBUG", "Trying ping server: " + ep.ping[0].url + " (attempt 1)"),
          Matching("INFO", R"(Ping: [0-9]+\.00 ms)"),
          Exactly("DEBUG", "Trying download server: " + ep.download[0].url + " (attempt 1)"),
          Matching("INFO", R"(Download: [0-9]+\.[0-9]{2} Mbps)"),
          Exactly("DEBUG", "Trying upload server: " + ep.upload[0].url + " (attempt 1)"),
          Matching("INFO", R"(Upload: [0-9]+\.[0-9]{2} Mbps)"),
          Matching("INFO", R"(Vemora results: map\[download:\S+ ping:\S+ upload:\S+\])"),
          Exactly("INFO", "Vemora measurement successful"),
          Exactly("INFO", "Vemora download measurement requested"),
          Exactly("INFO", "Using cached vemora results"),
          Exactly("INFO", "Vemora upload measurement requested"),
          Exactly("INFO", "Using cached vemora results"),
      },
      0, &end));
  EXPECT_EQ(end, log.size()) << "lines after the scrape's last one";
  // The ordered list names chosen lines; this loop goes over the entire log, so a warning or an
  // error between them fails the test too.
  for (const LogLine& line : log) {
    EXPECT_TRUE(line.level == "INFO" || line.level == "DEBUG")
        << "[" << line.level << "] " << line.message;
  }

  // The values: what the peers allow, within loose bounds for a loaded machine.
  ResultsLine results;
  ASSERT_TRUE(parseResults(log, results));
  const double ping = std::stod(results.ping);
  const double download = std::stod(results.download);
  const double upload = std::stod(results.upload);
  // The peer holds an answer for 25 ms, and the logged latency has whole milliseconds (".00"), so
  // 25 is still a valid result and the lower bound must include it.
  EXPECT_GE(ping, static_cast<double>(kPingDelay.count()));
  EXPECT_LT(ping, 1000.0);
  // With the present constants the download has to lie between 10 and 40 Mbit/s and the upload
  // between about 5.24 and 20.97. The upper bounds are strict facts of the peers' delays; the
  // lower ones leave room for slowness.
  EXPECT_LE(download, downloadCeiling());
  EXPECT_GE(download, downloadCeiling() / 4);
  EXPECT_LE(upload, uploadCeiling());
  EXPECT_GE(upload, uploadCeiling() / 4);
  // Ties the unrounded values of the results line to the rounded ones in the probes' own lines: a
  // result of 38.1234 requires "Download: 38.12 Mbps" earlier in the log.
  EXPECT_TRUE(LogInOrder(log, {Exactly("INFO", "Ping: " + twoDecimals(ping) + " ms"),
                               Exactly("INFO", "Download: " + twoDecimals(download) + " Mbps"),
                               Exactly("INFO", "Upload: " + twoDecimals(upload) + " Mbps")}));

  // The scrape shows the run's values, written as the log wrote them.
  EXPECT_EQ(first.Header("Content-Type"), kTextFormat);
  EXPECT_EQ(first.body, exposition(results.download, results.ping, results.upload));

  // A second scrape right away: served from the cache, no traffic, same values.
  const RawResponse second = exporter.Request("GET", "/metrics");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(net.Requests().size(), requests.size());
  // `log` was taken before this scrape, so its size is the index of the first line the scrape
  // wrote.
  EXPECT_TRUE(exactlyTheseLines(linesFrom(exporter.Log(), log.size()), kCachedScrape));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
}

// Builds the complete expected log from the endpoint lists and compares it, then checks the same
// story from the peers' side by counting requests. The expected lines are computed because the
// server named in each depends on the run and the attempt.
TEST_F(SimulatedInternetTest, PeersThatAllFailGiveZerosAfterThreeRunsAndTheZerosAreCached) {
  SimulatedInternet net(failingPeer);
  const BuiltInEndpoints& ep = net.Endpoints();
  ExporterUnderTest exporter(net.Namespace());
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();

  const RawResponse first = exporter.Request("GET", "/metrics");
  ASSERT_EQ(first.status, 200) << first.raw << "\n" << exporter.Output();

  // Each run makes three attempts per list from where the list's cursor stands,
  // moving it on after each: with three entries it comes back to where it began,
  // with two (upload) it ends one further on, so run `k` starts at 3k.
  auto run = [&](std::size_t k) {
    std::vector<ExpectedLine> lines;
    const std::size_t nPing = ep.ping.size();
    // For k = 1 the indices are 3, 4 and 5. A list of three gives entries 0, 1, 2 again, a list of
    // two gives 1, 0, 1, where run 0 had 0, 1, 0. The attempt number starts anew in each run: i =
    // 4 gives 4 - 3 + 1 = 2.
    for (std::size_t i = 3 * k; i < 3 * k + 3; ++i) {
      const EndpointUrl& server = ep.ping[i % nPing];
      lines.push_back(Exactly("DEBUG", "Trying ping server: " + server.url + " (attempt " +
                                           std::to_string(i - 3 * k + 1) + ")"));
      for (int sample = 1; sample <= 5; ++sample) {
        // The URL is escaped because its dots would otherwise match any character. The cause is
        // left open, as it is the client library's wording.
        lines.push_back(Matching("WARNING", "Ping attempt " + std::to_string(sample) + " to " +
                                                RegexEscape(server.url) + " failed: .+"));
      }
      // The line names the next entry even after the third attempt, when this run asks no further
      // server: for i = 2 in a list of three it names entry 0.
      lines.push_back(Exactly("WARNING",
                              "All ping attempts to current server failed, trying next "
                              "server: " +
                                  ep.ping[(i + 1) % nPing].url));
    }
    lines.push_back(Exactly("ERROR",
                            "Ping test failed: all ping attempts failed after trying 3 "
                            "servers"));
    // Both throughput probes fail their three attempts alike: "download" or "upload".
    auto throughputFailures = [&](const std::vector<EndpointUrl>& list, const std::string& probe) {
      // toupper takes an int that must be representable as unsigned char, hence the cast before
      // the call.
      std::string Probe = probe;
      Probe[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Probe[0])));
      // The same text ends the warning for each server and the closing error, which names no
      // server.
      std::string status = probe + " test failed with status code: 503";
      for (std::size_t i = 3 * k; i < 3 * k + 3; ++i) {
        const EndpointUrl& server = list[i % list.size()];
        lines.push_back(Exactly("DEBUG", "Trying " + probe + " server: " + server.url +
                                             " (attempt " + std::to_string(i - 3 * k + 1) + ")"));
        lines.push_back(
            Exactly("WARNING", Probe + " test failed with server " + server.url + ": " + status));
      }
      lines.push_back(Exactly("ERROR", Probe + " test failed: " + status));
    };
    // Appends to `lines`, which is captured by reference, so the order of these two calls is the
    // order demanded of the log: download before upload, both after ping.
    throughputFailures(ep.download, "download");
    throughputFailures(ep.upload, "upload");
    // These two lines close each run, also the ones that are followed by a retry.
    lines.push_back(Exactly("WARNING", "All vemora measurements failed, returning zeros"));
    lines.push_back(Exactly("INFO", "Vemora results: map[download:0 ping:0 upload:0]"));
    return lines;
  };
  // Takes its first argument by value, so the caller can assign the result back to the vector it
  // passed in.
  auto concat = [](std::vector<ExpectedLine> a, const std::vector<ExpectedLine>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<ExpectedLine> expected = {
      Exactly("INFO", "Vemora ping measurement requested"),
      Exactly("INFO", "Vemora client initialized successfully"),
      Exactly("INFO", "Running vemora measurement (attempt 1)"),
  };
  expected = concat(expected, run(0));
  // A retry is announced after the first and the second run. The third is followed by the final
  // warning instead, so three runs carry two pauses.
  expected.push_back(
      Exactly("WARNING", "All metrics are zero, retrying in 2 seconds (attempt 1/2)"));
  expected.push_back(Exactly("INFO", "Running vemora measurement (attempt 2)"));
  expected = concat(expected, run(1));
  expected.push_back(
      Exactly("WARNING", "All metrics are zero, retrying in 2 seconds (attempt 2/2)"));
  expected.push_back(Exactly("INFO", "Running vemora measurement (attempt 3)"));
  expected = concat(expected, run(2));
  expected.push_back(Exactly("WARNING", "All vemora measurements failed after multiple attempts"));
  expected.push_back(Exactly("INFO", "Vemora download measurement requested"));
  expected.push_back(Exactly("INFO", "Using cached vemora results"));
  expected.push_back(Exactly("INFO", "Vemora upload measurement requested"));
  expected.push_back(Exactly("INFO", "Using cached vemora results"));
  const std::vector<LogLine> log = exporter.Log();
  std::size_t end = 0;
  EXPECT_TRUE(LogInOrder(log, expected, 0, &end));
  EXPECT_EQ(end, log.size()) << "lines after the scrape's last one";

  // Every built-in host was reached under its own name, with the certificate
  // verified: a request arrives only after the handshake.
  const std::vector<ReceivedRequest> requests = net.Requests();
  // Comparing sets checks both directions: no built-in host was left out, and no other name was
  // asked.
  std::set<std::string> hostsSeen;
  for (const auto& r : requests) hostsSeen.insert(header(r, "host"));
  const std::vector<std::string> hosts = ep.Hosts();
  EXPECT_EQ(hostsSeen, std::set<std::string>(hosts.begin(), hosts.end()));
  // Three runs of 3 servers with 5 samples each make 45 HEAD requests. The transfers make 3
  // attempts in each of 3 runs, 9 per method. A request that the client silently sent again would
  // show up as a higher count.
  EXPECT_EQ(withMethod(requests, "HEAD").size(), 3u * 15u);
  EXPECT_EQ(withMethod(requests, "GET").size(), 3u * 3u);
  EXPECT_EQ(withMethod(requests, "POST").size(), 3u * 3u);

  // A failed measurement is no failed scrape: zeros, status 200.
  EXPECT_EQ(first.Header("Content-Type"), kTextFormat);
  // The zeros are written as "0", as in the results line, and not as "0.00".
  EXPECT_EQ(first.body, exposition("0", "0", "0"));

  // The zeros are cached: a scrape right away neither measures nor waits.
  const RawResponse second = exporter.Request("GET", "/metrics");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(net.Requests().size(), requests.size());
  EXPECT_TRUE(exactlyTheseLines(linesFrom(exporter.Log(), log.size()), kCachedScrape));
  EXPECT_EQ(second.body, exposition("0", "0", "0"));
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
}

// Needs a request in progress at the time of the signal, so the scrape runs on a second thread
// while this one watches the peers, sends SIGTERM and times the exit.
TEST_F(SimulatedInternetTest, SigtermDuringAMeasurementStopsAfterTheGraceWithStatusZero) {
  SimulatedInternet net(stallingPeer);
  const BuiltInEndpoints& ep = net.Endpoints();
  ExporterUnderTest exporter(net.Namespace());
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();
  const int pid = exporter.Process().Pid();
  // Linux keeps at most 15 characters of a process name in comm. "vemora_exporter" has exactly 15,
  // so it appears uncut; a longer binary name would have to be shortened here. The file ends with
  // a newline.
  ASSERT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/comm"), "vemora_exporter\n")
      << "the signal must reach the service itself, not a wrapper";

  // The request blocks while the measurement hangs. The future is declared after the exporter, so
  // on an early return its destructor, which waits for the thread, runs while the exporter that
  // the lambda refers to still exists.
  auto scrape = std::async(std::launch::async, [&] { return exporter.Request("GET", "/metrics"); });
  // The measurement is under way once the first latency request is held by a peer.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (withMethod(net.Requests(), "HEAD").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends when its time is up, so the condition has to be tested once more before the
  // signal is sent.
  ASSERT_FALSE(withMethod(net.Requests(), "HEAD").empty()) << exporter.Output();

  // Read before the signal is sent, so that the limit below covers the whole shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The held request would last 30 s and the run minutes; the service must not
  // wait for either. 20 s is far beyond the one-second grace, also on a busy machine.
  while (exporter.Process().Running() && std::chrono::steady_clock::now() < signalled + 20s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(exporter.Process().Running()) << "still running 20 s after SIGTERM";
  // The status must be 0 even though the open scrape makes the server's shutdown time out, which
  // the log check below demands as a warning.
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
  // The client has to come back once the process is gone. Its response is not looked at, since the
  // scrape was cut off.
  EXPECT_EQ(scrape.wait_for(60s), std::future_status::ready);

  EXPECT_TRUE(
      LogInOrder(exporter.Log(),
                 {
                     Exactly("INFO", "Running vemora measurement (attempt 1)"),
                     Exactly("DEBUG", "Trying ping server: " + ep.ping[0].url + " (attempt 1)"),
                     Exactly("INFO", "service received signal: terminated"),
                     Exactly("INFO", "Stopping Server"),
                     Exactly("INFO", "Shutting down server..."),
                     Exactly("WARNING", "Server shutdown timed out"),
                     Exactly("INFO", "Exit exporter server completed"),
                 }));
  EXPECT_NE(exporter.Output().find("Shutting down server..."), std::string::npos)
      << exporter.Output();
}

// Own endpoints replace the built-in lists and rotate by the same rules; the
// status series show each probe's outcome and the traffic it cost.
TEST_F(SimulatedInternetTest, ConfiguredEndpointsReplaceTheBuiltInOnes) {
  // The names are used three times: here for the simulation, in the handler and in the
  // configuration text. ".test" is a reserved top-level domain, so they cannot name a real host.
  const std::vector<std::string> own = {"ping-a.own.test", "ping-b.own.test", "down.own.test",
                                        "up.own.test"};
  // The first latency endpoint is down, so the probe moves on to the second.
  SimulatedInternet net(
      [](const ReceivedRequest& r) {
        // Goes by the Host header, because both latency endpoints are served by the same handler.
        if (header(r, "host") == "ping-a.own.test") return Reply{.hangUp = true};
        return healthyPeer(r);
      },
      own);
  const BuiltInEndpoints& ep = net.Endpoints();
  ExporterUnderTest exporter(
      net.Namespace(), {}, 9119,
      "measurement:\n"
      "  endpoints:\n"
      "    ping: [\"https://ping-a.own.test\", \"https://ping-b.own.test\"]\n"
      "    download: [\"https://down.own.test/files/10MB\"]\n"
      "    upload: [\"https://up.own.test/echo\"]\n"
      "  status_metrics: true\n");
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();

  const RawResponse first = exporter.Request("GET", "/metrics");
  ASSERT_EQ(first.status, 200) << first.raw << "\n" << exporter.Output();

  const std::vector<ReceivedRequest> requests = net.Requests();
  const std::vector<std::string> builtIn = ep.Hosts();
  for (const auto& r : requests) {
    // Checks each request of the run, so a fallback to a built-in list would be noticed even if
    // the configured endpoints were asked as well.
    EXPECT_EQ(std::count(builtIn.begin(), builtIn.end(), header(r, "host")), 0)
        << "a built-in endpoint was asked: " << header(r, "host");
  }
  const auto heads = withMethod(requests, "HEAD");
  std::size_t toA = 0;
  std::size_t toB = 0;
  // The conditional yields one of the two counters itself, which is then incremented. Any host
  // other than the first counts towards the second, so exactly 5 there also excludes a HEAD to a
  // third host.
  for (const auto& r : heads) (header(r, "host") == "ping-a.own.test" ? toA : toB)++;
  // At least one, since how many samples the failing server receives is not what is tested here;
  // the second server must get the full five.
  EXPECT_GE(toA, 1u);
  EXPECT_EQ(toB, 5u);
  const auto gets = withMethod(requests, "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(header(gets[0], "host"), "down.own.test");
  EXPECT_EQ(gets[0].target, "/files/10MB");
  const auto posts = withMethod(requests, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(header(posts[0], "host"), "up.own.test");
  EXPECT_EQ(posts[0].target, "/echo");

  EXPECT_TRUE(
      LogInOrder(exporter.Log(),
                 {
                     Exactly("DEBUG", "Trying ping server: https://ping-a.own.test (attempt 1)"),
                     Exactly("DEBUG", "Trying ping server: https://ping-b.own.test (attempt 2)"),
                     Exactly("DEBUG",
                             "Trying download server: https://down.own.test/files/10MB "
                             "(attempt 1)"),
                     Exactly("DEBUG", "Trying upload server: https://up.own.test/echo (attempt 1)"),
                     Exactly("INFO", "Vemora measurement successful"),
                 }));

  // The strings end in a newline so that a value of 1 does not match 10 or 1.5. The ping probe
  // counts as successful although its first server failed. The byte counts are 10,000,000 and
  // 1,048,576 in the exposition's exponent form, and the version must follow the one the binary
  // reports.
  for (const char* line :
       {"vemora_probe_success{probe=\"download\"} 1\n", "vemora_probe_success{probe=\"ping\"} 1\n",
        "vemora_probe_success{probe=\"upload\"} 1\n",
        "vemora_measurement_bytes_total{direction=\"download\"} 1e+07\n",
        "vemora_measurement_bytes_total{direction=\"upload\"} 1.048576e+06\n",
        "vemora_build_info{version=\"1.0.0\"} 1\n"}) {
    EXPECT_NE(first.body.find(line), std::string::npos) << line << "in:\n" << first.body;
  }
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
}

// Background measurement: a cycle runs from the start, a scrape never waits for
// it even when every peer hangs, and SIGTERM during that cycle ends the service
// within the grace with status 0.
TEST_F(SimulatedInternetTest, BackgroundCycleNeverHoldsAScrapeNorTheShutdown) {
  SimulatedInternet net(stallingPeer);
  // An interval of one hour leaves the cycle from the start as the one cycle within the test's
  // duration.
  ExporterUnderTest exporter(net.Namespace(), {}, 9119,
                             "measurement:\n  interval: 1h\n  status_metrics: true\n");
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The test has asked for no scrape so far, so a HEAD at a peer shows that the cycle began by
  // itself.
  while (withMethod(net.Requests(), "HEAD").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(withMethod(net.Requests(), "HEAD").empty()) << "no background cycle started";

  // Generous bound for a loaded machine; the benchmark gives the real figure.
  const auto asked = std::chrono::steady_clock::now();
  const RawResponse scrape = exporter.Request("GET", "/metrics");
  // The peers hold a HEAD for 120 s, so a scrape that waited for the cycle could not finish within
  // 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_EQ(scrape.status, 200) << scrape.raw;
  // No cycle has ended yet, so the gauges, the probe's outcome and the duration still read 0.
  for (const char* line : {"vemora_ping 0\n", "vemora_probe_success{probe=\"ping\"} 0\n",
                           "vemora_measurement_duration_seconds 0\n"}) {
    EXPECT_NE(scrape.body.find(line), std::string::npos) << line << "in:\n" << scrape.body;
  }
  // The time of the last success must be absent and not 0, which as a Unix timestamp would mean
  // 1970.
  EXPECT_EQ(scrape.body.find("vemora_probe_last_success_timestamp_seconds"), std::string::npos);

  const int pid = exporter.Process().Pid();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  while (exporter.Process().Running() && std::chrono::steady_clock::now() < signalled + 20s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(exporter.Process().Running()) << "still running 20 s after SIGTERM";
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
  // The scrape was answered before the signal, so no request is open here and the time-out warning
  // of the earlier shutdown test is not demanded.
  EXPECT_TRUE(
      LogInOrder(exporter.Log(), {
                                     Exactly("INFO", "Running vemora measurement (attempt 1)"),
                                     Exactly("INFO", "service received signal: terminated"),
                                     Exactly("INFO", "Exit exporter server completed"),
                                 }));
}

// A DNS server that never answers, with resolv.conf asking glibc to wait 20 s
// twice per query: every request to a name outside the hosts file still ends
// within the 5 s set-up limit, and its line tells the time really spent.
TEST_F(SimulatedInternetTest, ASilentResolverCostsEachAttemptTheSetUpLimitOnly) {
  // The hosts for ping and upload are made known to the simulation, while silent.own.test is left
  // out on purpose: its lookup has to go to the DNS server that does not answer.
  SimulatedInternet net(healthyPeer,
                        SimulatedInternetOptions{.extraHosts = {"ping.own.test", "up.own.test"},
                                                 .silentResolver = true});
  ExporterUnderTest exporter(net.Namespace(), {}, 9119,
                             "measurement:\n"
                             "  endpoints:\n"
                             "    ping: [\"https://ping.own.test\"]\n"
                             "    download: [\"https://silent.own.test/10MB\"]\n"
                             "    upload: [\"https://up.own.test/post\"]\n");
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();

  const auto asked = std::chrono::steady_clock::now();
  const RawResponse scrape = exporter.Request("GET", "/metrics");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_EQ(scrape.status, 200) << scrape.raw << "\n" << exporter.Output();
  // Shows that the attempts failed on the lookup that the test is about and not on some other
  // error.
  EXPECT_GT(net.DnsQueries(), 0) << "the name went to the silent server";

  // The common start of the three warnings. What follows it must be the measured time, for example
  // "5001 milliseconds".
  const std::string failed =
      "Download test failed with server https://silent.own.test/10MB: Resolving timed out after ";
  std::vector<long> spans;
  for (const LogLine& line : exporter.Log()) {
    if (line.level == "WARNING" && line.message.rfind(failed, 0) == 0) {
      // stol reads the leading digits and stops at the space; the pattern below then checks the
      // entire rest of the line, which stol would let pass.
      spans.push_back(std::stol(line.message.substr(failed.size())));
      EXPECT_TRUE(
          std::regex_match(line.message.substr(failed.size()), std::regex("[0-9]+ milliseconds")))
          << line.message;
    }
  }
  // The download list has a single entry, so the three attempts go to the same server. The count
  // must hold before spans[0] to spans[2] are read.
  ASSERT_EQ(spans.size(), 3u) << exporter.LogText();
  for (const long ms : spans) {
    // An attempt may not give up before the 5 s limit and has one second of slack after it. The
    // resolver's own settings would take 2 x 20 s.
    EXPECT_GE(ms, 5000);
    EXPECT_LT(ms, 6000) << "the resolver's 40 s must not show through";
  }
  std::printf("silent resolver: attempts of %ld, %ld, %ld ms; scrape %.2f s\n", spans[0], spans[1],
              spans[2], took);
  // Three attempts of 5 s and two working probes; 40 s or more per attempt
  // without the client's own bound.
  EXPECT_LT(took, 40.0);
  // The closing error carries the last attempt's cause, hence spans[2]. The first ": " in `failed`
  // follows the URL, because the colon in "https:" has no space after it, so the cut leaves
  // "Resolving timed out after ". The successful probes around it show that the stalled one does
  // not stop the others.
  EXPECT_TRUE(
      LogInOrder(exporter.Log(),
                 {Matching("INFO", R"(Ping: [0-9]+\.00 ms)"),
                  Exactly("ERROR", "Download test failed: " + failed.substr(failed.find(": ") + 2) +
                                       std::to_string(spans[2]) + " milliseconds"),
                  Matching("INFO", R"(Upload: [0-9]+\.[0-9]{2} Mbps)")}));
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
}

// A lookup happens before any connection, and a thread blocked in it cannot be reached by closing
// a socket. The test shows that such a stall does not delay the exit.
TEST_F(SimulatedInternetTest, SigtermDuringAResolverStallEndsTheServiceWithinTheGrace) {
  SimulatedInternet net(healthyPeer, SimulatedInternetOptions{.silentResolver = true});
  ExporterUnderTest exporter(net.Namespace(), {}, 9119,
                             "measurement:\n"
                             "  endpoints:\n"
                             "    ping: [\"https://silent.own.test\"]\n");
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();
  auto scrape = std::async(std::launch::async, [&] { return exporter.Request("GET", "/metrics"); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  // No peer sees a request while the name is unresolved, so the start of the stall is recognised
  // by the first DNS query.
  while (net.DnsQueries() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(net.DnsQueries(), 0) << exporter.Output();

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(exporter.Process().Pid(), SIGTERM), 0);
  while (exporter.Process().Running() && std::chrono::steady_clock::now() < signalled + 20s) {
    std::this_thread::sleep_for(10ms);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  std::printf("SIGTERM during a resolver stall: exited after %.2f s\n", took);
  EXPECT_FALSE(exporter.Process().Running()) << "still running 20 s after SIGTERM";
  // Stricter than the 20 s of the loop, which runs longer so that a late exit is still timed and
  // printed.
  EXPECT_LT(took, 5.0) << "the one-second grace, not the resolver's 40 s";
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
  EXPECT_EQ(scrape.wait_for(60s), std::future_status::ready);
}

// Peer-controlled Location values reach the log file escaped and cut.
TEST_F(SimulatedInternetTest, HostileLocationsLeaveNoControlBytesAndNoLongLinesInTheLogFile) {
  SimulatedInternet net([](const ReceivedRequest& r) {
    // HEAD and POST are answered as usual, so ping and upload succeed and only the download meets
    // the redirects.
    if (r.method != "GET") return healthyPeer(r);
    // The download endpoints are told apart by their paths, one kind of bad value for each: a
    // carriage return, then an escape sequence with 90,000 characters, then an equally long
    // address that leaves https.
    if (r.target == "/__down?bytes=10000000") {
      return Reply{.status = 302, .headers = {{"Location", "https://r1.test/a\rX-Injected: 1"}}};
    }
    if (r.target == "/10MB.bin") {
      return Reply{
          .status = 302,
          .headers = {{"Location", "\x1b[31mhttps://r1.test/" + std::string(90'000, 'a')}}};
    }
    return Reply{.status = 302,
                 .headers = {{"Location", "http://127.0.0.1/" + std::string(90'000, 'b')}}};
  });
  ExporterUnderTest exporter(net.Namespace());
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();
  ASSERT_EQ(exporter.Request("GET", "/metrics").status, 200) << exporter.Output();

  // Works on the raw text and not on parsed entries, so that a control byte anywhere in the file
  // is seen.
  const std::string text = exporter.LogText();
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; `start` then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - start);
    for (std::size_t i = start; i < end; ++i) {
      // As a signed char, the bytes of a UTF-8 character such as "…" would be negative and count
      // as below 0x20.
      const auto byte = static_cast<unsigned char>(text[i]);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7f)
          << "control byte " << int{byte}
          << " in line: " << text.substr(start, std::min<std::size_t>(end - start, 200));
    }
    start = end + 1;
  }
  std::printf("hostile Locations: longest log line %zu bytes\n", longest);
  EXPECT_LT(longest, 1024u);
  // In these raw strings "\\r" and "\\x1b" match a backslash followed by letters, so the log must
  // hold the escaped spelling and not the byte itself. The "…" marks where the long values were
  // cut.
  EXPECT_TRUE(LogInOrder(
      exporter.Log(),
      {Matching("WARNING",
                "Download test failed with server " + RegexEscape(net.Endpoints().download[0].url) +
                    R"(: Cannot follow redirect to "https://r1.test/a\\rX-Injected: 1")"),
       Matching("WARNING", "Download test failed with server " +
                               RegexEscape(net.Endpoints().download[1].url) +
                               R"(: Cannot follow redirect to "\\x1b\[31mhttps://r1.test/a+…")"),
       Matching(
           "WARNING",
           R"(Redirect from \S+ to http://127.0.0.1/b+… not followed: it leaves https for http)")}));
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
}

TEST_F(SimulatedInternetTest, RateLimiterAnswers429WhenTheBucketIsEmptyAndRefillsEachTick) {
  SimulatedInternet net(healthyPeer);
  ExporterUnderTest exporter(
      net.Namespace(), {"--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1s"});
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();

  // Connections are opened first, so the requests follow one another closely.
  auto burst = [&](int n) {
    // All connections exist before the first request is sent. Requests are then sent and read one
    // at a time, so the order of the responses is the order in which tokens were taken.
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < n; ++i) connections.push_back(exporter.Connect());
    std::vector<RawResponse> responses;
    for (auto& c : connections) {
      if (!c->ok() || !c->Send(ClosingRequest("GET", "/healthz"))) {
        // A failed connection still adds an empty response, so the result has n entries and the
        // indices used below stay valid.
        responses.emplace_back();
        continue;
      }
      responses.push_back(c->Read());
    }
    return responses;
  };
  auto statuses = [](const std::vector<RawResponse>& responses) {
    std::vector<int> s;
    for (const auto& r : responses) s.push_back(r.status);
    return s;
  };

  // The bucket starts full.
  const std::vector<RawResponse> opening = burst(3);
  EXPECT_EQ(statuses(opening), (std::vector<int>{200, 200, 200}));
  EXPECT_NE(opening[0].body.find("is running normally"), std::string::npos) << opening[0].raw;

  // Where the ticks fall is unknown from outside: empty the bucket, then poll until
  // a request passes again, which happens just after a tick. Waiting a little over
  // four intervals then leaves the bucket refilled, capped at its size, with the
  // next tick most of an interval away.
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool emptied = false;
  while (!emptied && std::chrono::steady_clock::now() < until) {
    // Asks without a pause, because requests have to use up tokens faster than the ticks bring
    // them back. The limit of 30 s is shared with the next loop.
    emptied = exporter.Request("GET", "/healthz").status == 429;
  }
  ASSERT_TRUE(emptied) << "no 429 within 30 s";
  bool ticked = false;
  while (!ticked && std::chrono::steady_clock::now() < until) {
    ticked = exporter.Request("GET", "/healthz").status == 200;
    // The short pause keeps the moment of success close to the tick that caused it, on which the
    // timing below relies.
    if (!ticked) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ticked) << "no token came back within 30 s";
  std::this_thread::sleep_for(4300ms);

  const std::vector<RawResponse> quick = burst(4);
  // With the next tick about 0.7 s away, four quick requests find the three tokens and then an
  // empty bucket. That the fourth fails also proves the cap: four ticks have passed, but no fourth
  // token was kept.
  ASSERT_EQ(statuses(quick), (std::vector<int>{200, 200, 200, 429}));
  const RawResponse& limited = quick[3];
  EXPECT_EQ(limited.body, "rate limited");
  EXPECT_EQ(limited.Header("Content-Type"), "text/html");

  // Slightly longer than one interval, so at least one tick falls into the wait and the next
  // request finds a token.
  std::this_thread::sleep_for(1200ms);
  const RawResponse after = exporter.Request("GET", "/healthz");
  EXPECT_EQ(after.status, 200) << after.raw;
  EXPECT_NE(after.body.find("is running normally"), std::string::npos) << after.raw;
  EXPECT_EQ(exporter.Process().Stop(), 0) << exporter.Output();
}

}  // namespace
}  // namespace vemora::testing
