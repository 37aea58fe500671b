/*
 * Checks the client's unit arithmetic, the text form of its results, its built-in settings and how
 * it rotates through its servers. Most tests call free functions with fixed numbers. The client
 * tests reach the private lists and cursors through ClientAccess, whose cursor accessors return
 * references, so a test can also set a cursor. Each list has its own cursor: get reads the entry
 * there and next advances first, wrapping at the end.
 */
#include "measure/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exporter.hpp"
#include "measure/endpoint_url.hpp"
#include "support/client_access.hpp"
#include "support/log_capture.hpp"

namespace vemora::measure {
namespace {

using std::chrono::nanoseconds;

TEST(MeasureArithmetic, SecondsFromDurationSplitsWholeSecondsAndRemainder) {
  EXPECT_EQ(SecondsFromDuration(nanoseconds(2'500'000'000)), 2.5);
  EXPECT_EQ(SecondsFromDuration(nanoseconds(0)), 0.0);
  EXPECT_EQ(SecondsFromDuration(nanoseconds(1)), 1e-9);
  EXPECT_EQ(SecondsFromDuration(nanoseconds(-1)), -1e-9);
  // Whole seconds stay exact even where the total would lose digits as a double.
  const std::int64_t big = 9'000'000'000'000'000'123;
  EXPECT_EQ(SecondsFromDuration(nanoseconds(big)), 9'000'000'000.0 + 123e-9);
}

TEST(MeasureArithmetic, RatesAndMilliseconds) {
  // Rates are megabits per second with a mega of 10^6: 10,000,000 bytes * 8 / 10^6 / 2.5 s = 32.
  EXPECT_DOUBLE_EQ(DownloadRate(10'000'000, 2.5), 32.0);
  EXPECT_DOUBLE_EQ(DownloadRate(1'000'000, 8.0), 1.0);
  // The byte count is a binary mebibyte but the megabit stays decimal: 1,048,576 * 8 / 10^6 / 0.5
  // s = 16.777216.
  EXPECT_DOUBLE_EQ(UploadRate(1'048'576, 0.5), 16.777216);
  EXPECT_DOUBLE_EQ(UploadRate(1'048'576, 1.0), 8.388608);
  EXPECT_DOUBLE_EQ(UploadRate(65'536, 0.5), 1.048576);
  // The argument is in nanoseconds and the fraction of a millisecond is dropped, not rounded: 42.7
  // ms gives 42, and 0.8 ms gives 0.
  EXPECT_EQ(PingMilliseconds(42'700'000), 42.0);
  EXPECT_EQ(PingMilliseconds(800'000), 0.0);
  EXPECT_EQ(PingMilliseconds(42'000'000), 42.0);
}

TEST(MeasureResults, MapFormIsSortedWithShortestNumbers) {
  struct Case {
    ResultMap map;
    std::string text;
  };
  // Keys come out in alphabetical order however the map was written. Large and tiny values switch
  // to an exponent of at least two digits, so 1.5e6 reads 1.5e+06 and 0.00001 reads 1e-05.
  const std::vector<Case> cases = {
      {ZeroResults(), "map[download:0 ping:0 upload:0]"},
      {{{"ping", 42}, {"download", 93.51234}, {"upload", 11.87}},
       "map[download:93.51234 ping:42 upload:11.87]"},
      {{{"ping", 0}, {"download", 1.5e6}, {"upload", 0.00001}},
       "map[download:1.5e+06 ping:0 upload:1e-05]"},
      {{{"ping", 7}, {"download", 16.777216}, {"upload", 0.1}},
       "map[download:16.777216 ping:7 upload:0.1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatResults(c.map), c.text);
}

TEST(MeasureDefaults, BuiltInListsHaveTheirShape) {
  const Settings s = DefaultSettings();
  // The sizes are asserted rather than expected because the checks below index into the lists.
  ASSERT_EQ(s.downloadServers.size(), 3u);
  ASSERT_EQ(s.uploadServers.size(), 2u);
  ASSERT_EQ(s.pingServers.size(), 3u);
  auto endsWith = [](const std::string& text, const std::string& tail) {
    // The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
    // text shorter than the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(endsWith(s.downloadServers[0], "/__down?bytes=10000000"));
  EXPECT_TRUE(endsWith(s.downloadServers[1], "/10MB.bin"));
  EXPECT_TRUE(endsWith(s.downloadServers[2], "/10MB.zip"));
  for (const auto& url : s.uploadServers) EXPECT_TRUE(endsWith(url, "/post")) << url;
  EXPECT_NE(s.uploadServers[0], s.uploadServers[1]);
  for (const auto& list : {s.downloadServers, s.uploadServers, s.pingServers}) {
    for (const auto& url : list) {
      EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
      // An Error converts to true when it holds a failure, so false means the URL was accepted.
      EXPECT_FALSE(CheckEndpointURL(url)) << url;
    }
  }
  for (const auto& url : s.pingServers) {
    // Scheme and host only: the request goes to the root path.
    EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
  }
  EXPECT_EQ(s.http.caBundle, "");
  EXPECT_EQ(s.http.connectTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(s.http.tlsTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(s.http.requestTimeout, std::chrono::milliseconds(30000));
  // The build's own version, e.g. "vemora_exporter/1.0.0".
  EXPECT_EQ(s.http.userAgent, "vemora_exporter/" + std::string(vemora::Version));
  EXPECT_FALSE(vemora::Version.empty());
  EXPECT_EQ(s.pingPause, std::chrono::milliseconds(100));
}

TEST(MeasureClient, NewClientLogsAndStartsEveryCursorAtZero) {
  // The capture has to exist before NewClient runs, or the debug line would be logged with nothing
  // listening.
  testing::LogCapture log;
  auto [client, err] = NewClient();
  // Both asserts end the test early, since the checks below dereference the client.
  ASSERT_FALSE(err);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(log.Contains("DEBUG Initializing simple vemora client"));
  const Settings s = DefaultSettings();
  EXPECT_EQ(ClientAccess::pingServers(*client), s.pingServers);
  EXPECT_EQ(ClientAccess::downloadServers(*client), s.downloadServers);
  EXPECT_EQ(ClientAccess::uploadServers(*client), s.uploadServers);
  EXPECT_EQ(ClientAccess::currentPingServer(*client), 0);
  EXPECT_EQ(ClientAccess::currentDownloadServer(*client), 0);
  EXPECT_EQ(ClientAccess::currentUploadServer(*client), 0);
}

// Builds settings with three download and ping servers and two upload servers. The first list is
// copied because two fields need it; the second is used once and can be moved.
Settings lists(std::vector<std::string> three, std::vector<std::string> two) {
  Settings s;
  s.downloadServers = three;
  s.pingServers = three;
  s.uploadServers = std::move(two);
  return s;
}

// With three entries the download cursor goes 0, 1, 2, 0. The differing list lengths show that
// each wrap uses its own list's size.
TEST(MeasureRotation, NextWrapsAndGetRepairsAnOutOfRangeCursor) {
  Client c(lists({"https://a", "https://b", "https://c"}, {"https://u", "https://v"}));
  EXPECT_EQ(ClientAccess::getDownloadServer(c), "https://a");
  EXPECT_EQ(ClientAccess::getDownloadServer(c), "https://a");  // get never moves
  EXPECT_EQ(ClientAccess::nextDownloadServer(c), "https://b");
  EXPECT_EQ(ClientAccess::nextDownloadServer(c), "https://c");
  EXPECT_EQ(ClientAccess::nextDownloadServer(c), "https://a");
  EXPECT_EQ(ClientAccess::currentDownloadServer(c), 0);

  EXPECT_EQ(ClientAccess::nextUploadServer(c), "https://v");
  EXPECT_EQ(ClientAccess::nextUploadServer(c), "https://u");
  EXPECT_EQ(ClientAccess::currentUploadServer(c), 0);

  // The lists are independent.
  EXPECT_EQ(ClientAccess::nextPingServer(c), "https://b");
  EXPECT_EQ(ClientAccess::currentDownloadServer(c), 0);

  ClientAccess::currentPingServer(c) = 7;
  EXPECT_EQ(ClientAccess::getPingServer(c), "https://a");
  EXPECT_EQ(ClientAccess::currentPingServer(c), 0);
  ClientAccess::currentUploadServer(c) = 5;
  EXPECT_EQ(ClientAccess::nextUploadServer(c), "https://u");  // (5 + 1) % 2
}

}  // namespace
}  // namespace vemora::measure
