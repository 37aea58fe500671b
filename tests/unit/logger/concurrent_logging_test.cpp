#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/file_formatter.hpp"
#include "logger/file_rotator.hpp"
#include "logger/logger.hpp"
#include "memory_writer.hpp"
#include "support/process.hpp"

namespace vemora::logger {
namespace {

namespace fs = std::filesystem;

// Eight threads log through one rotator that rotates a few times: every line
// arrives whole, exactly once, and each thread's lines keep their order.
TEST(ConcurrentLoggingTest, NoLineIsLostOrInterleavedAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  const std::string padding(40, 'x');

  const vemora::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string base = (dir / "app.log").string();

  // Size the limit from a sample line so that the run rotates about three times
  // and everything fits into the base file and its four backups.
  FileFormatter sample;
  const std::size_t lineSize = sample
                                   .Format(Entry{std::chrono::system_clock::now(),
                                                 Level::Info,
                                                 "worker 7 line 1999 " + padding,
                                                 {},
                                                 SourceLocation::current()})
                                   .size();
  const auto total = static_cast<std::int64_t>(lineSize) * kThreads * kLinesPerThread;
  Init(NewFileRotator(base, total * 2 / 7, std::chrono::hours(24)), "info");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int n = 0; n < kLinesPerThread; ++n) Infof("worker {} line {} {}", t, n, padding);
    });
  }
  for (auto& thread : threads) thread.join();
  testing::RestoreConsoleLog();  // closes the rotator

  ASSERT_TRUE(fs::exists(base + ".2")) << "expected several rotations";
  EXPECT_FALSE(fs::exists(base + ".5"));
  const std::regex lineForm(R"(\[INFO\] \S+  \[[^\]]+\]:  worker (\d+) line (\d+) x{40})");
  std::map<int, int> next;  // per thread, the line number expected next
  int count = 0;
  for (const std::string& path : {base + ".4", base + ".3", base + ".2", base + ".1", base}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, lineForm)) << path << ": " << line;
      int t = std::stoi(m[1]);
      int n = std::stoi(m[2]);
      ASSERT_EQ(n, next[t]) << "thread " << t << " in " << path;
      next[t] = n + 1;
      ++count;
    }
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread);
}

}  // namespace
}  // namespace vemora::logger
