/*
 * Runs served metric bodies through promtool and expects a silent pass. The acceptance tests build
 * an exposition from fixture data, serve it in the text format and hand the body to checkMetrics,
 * which passes it on through a temporary file and a shell pipe. Where the tool cannot be executed,
 * the fixture skips the tests instead of failing them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "unit/metrics/exposition_fixture.hpp"

namespace vemora::metrics {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

struct ToolResult {
  // Stays -1 when the pipe cannot be opened or the shell does not exit normally, so it never
  // passes for success.
  int status = -1;
  std::string output;
};

// Pipes `body` into `promtool check metrics` and returns its exit status and output.
ToolResult checkMetrics(const std::string& body) {
  // The process id keeps parallel test processes apart. Calls within one process share the path
  // and must not overlap.
  auto path = std::filesystem::temp_directory_path() /
              ("vemora-promtool-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(path, std::ios::binary) << body;
  std::string command = std::string(kPromtool) + " check metrics < " + path.string() + " 2>&1";
  ToolResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 512> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::filesystem::remove(path);
  return result;
}

class Promtool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  }
};

TEST_F(Promtool, AcceptsTheTextExposition) {
  for (const auto& results : {testing::ExampleResults(), measure::ZeroResults(),
                              measure::ResultMap{{"ping", 1e-7}, {"download", 2.5e9}}}) {
    testing::Exposition exposition(results);
    auto response = exposition.Serve("text/plain;version=0.0.4", "");
    ASSERT_EQ(response.status, 200);
    auto check = checkMetrics(response.body);
    EXPECT_EQ(check.status, 0) << check.output << "\nbody:\n" << response.body;
    // Standard error is merged into the output, so a mere lint message fails here too.
    EXPECT_EQ(check.output, "");
  }
}

// The opt-in status series, before any cycle and after some.
TEST_F(Promtool, AcceptsTheStatusSeries) {
  for (const auto& status : {CacheStatus{}, testing::ExampleStatus()}) {
    testing::StatusExposition exposition(testing::ExampleResults(), status);
    auto response = exposition.Serve("text/plain;version=0.0.4", "");
    ASSERT_EQ(response.status, 200);
    auto check = checkMetrics(response.body);
    EXPECT_EQ(check.status, 0) << check.output << "\nbody:\n" << response.body;
    EXPECT_EQ(check.output, "");
  }
}

// The opt-in quality series, complete and with figures a cycle could not give.
TEST_F(Promtool, AcceptsTheQualitySeries) {
  measure::QualityResults partial;
  // Two figures are set; the others keep their defaults.
  partial.idleLatency = 0.02;
  partial.downloadThroughput = {1.25e8, measure::ThroughputConfidence::Varying};
  for (const auto& quality : {testing::ExampleQuality(), partial}) {
    testing::QualityExposition exposition(testing::ExampleResults(), quality);
    auto response = exposition.Serve("text/plain;version=0.0.4", "");
    ASSERT_EQ(response.status, 200);
    auto check = checkMetrics(response.body);
    EXPECT_EQ(check.status, 0) << check.output << "\nbody:\n" << response.body;
    EXPECT_EQ(check.output, "");
  }
}

// The check must be able to fail, or the test above proves nothing.
TEST_F(Promtool, RejectsABrokenExposition) {
  // The label set is opened but never closed.
  auto check = checkMetrics("# TYPE m gauge\nm{ 1\n");
  EXPECT_NE(check.status, 0) << check.output;
}

}  // namespace
}  // namespace vemora::metrics
