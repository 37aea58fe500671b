#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "logger/file_rotator.hpp"
#include "logger/text_formatter.hpp"
#include "memory_writer.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace vemora::logger {
namespace {

using testing::MemoryLines;
using testing::MemoryWriter;

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::RestoreConsoleLog(); }

  // File phase into memory, as setupLog does with the rotating file.
  std::shared_ptr<MemoryLines> initFile(std::string_view level) {
    auto sink = std::make_shared<MemoryLines>();
    Init(std::make_unique<MemoryWriter>(sink), level);
    return sink;
  }
};

struct LevelWordCase {
  std::string word;
  Level level;
  std::vector<std::string> lines;
};

class LevelWordTest : public LoggerTest, public ::testing::WithParamInterface<LevelWordCase> {};

TEST_P(LevelWordTest, SelectsTheLevel) {
  vemora::testing::LogCapture capture(Level::Debug);
  Init(nullptr, GetParam().word);
  EXPECT_EQ(GetLevel(), GetParam().level);
  EXPECT_EQ(capture.Lines(), GetParam().lines);
}

std::vector<std::string> unknownLines(const std::string& lowered) {
  return {"WARNING unknown log level: " + lowered + ", use default level: warn",
          "WARNING support level is [debug,info,warn]"};
}

INSTANTIATE_TEST_SUITE_P(
    Words, LevelWordTest,
    ::testing::Values(
        LevelWordCase{"info", Level::Info, {}}, LevelWordCase{"INFO", Level::Info, {}},
        LevelWordCase{"Info", Level::Info, {}}, LevelWordCase{"debug", Level::Debug, {}},
        LevelWordCase{"DEBUG", Level::Debug, {}}, LevelWordCase{"warn", Level::Warning, {}},
        LevelWordCase{"Warn", Level::Warning, {}},
        LevelWordCase{"warning", Level::Warning, unknownLines("warning")},
        LevelWordCase{"error", Level::Warning, unknownLines("error")},
        LevelWordCase{"ERROR", Level::Warning, unknownLines("error")},
        LevelWordCase{"", Level::Warning, unknownLines("")},
        LevelWordCase{" info", Level::Warning, unknownLines(" info")}));

TEST_F(LoggerTest, UnknownLevelWordWarnsInTheNewOutputInTheFileFormat) {
  auto sink = initFile("Error");
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix =
      R"(\[WARNING\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[.*logger\.cpp:\d+\]:  )";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(prefix + "unknown log level: error, use default level: warn\n")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(prefix + R"(support level is \[debug,info,warn\]\n)")))
      << lines[1];
}

TEST_F(LoggerTest, FileLinesNameTheCallingStatement) {
  auto sink = initFile("info");
  const auto line = __LINE__ + 1;
  Infof("Server is running on {}:{}", "127.0.0.1", 9119);
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 1u);
  const std::string where = std::string("  [") + __FILE__ + ":" + std::to_string(line) + "]:  ";
  EXPECT_NE(lines[0].find(where + "Server is running on 127.0.0.1:9119\n"), std::string::npos)
      << lines[0];
}

struct Probe {};
int probeFormats = 0;

}  // namespace
}  // namespace vemora::logger

template <>
struct fmt::formatter<vemora::logger::Probe> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vemora::logger::Probe&, Context& ctx) const {
    ++vemora::logger::probeFormats;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace vemora::logger {
namespace {

class CountingFormatter final : public Formatter {
 public:
  explicit CountingFormatter(int& count) : count_(count) {}
  std::string Format(const Entry& entry) override {
    ++count_;
    return entry.message;
  }

 private:
  int& count_;
};

TEST_F(LoggerTest, LinesBelowTheLevelAreNeverFormatted) {
  auto sink = initFile("warn");
  int formats = 0;
  SetFormatter(std::make_unique<CountingFormatter>(formats));
  probeFormats = 0;
  ::testing::internal::CaptureStdout();
  Infof("{}", Probe{});
  Debugf("{}", Probe{});
  Printf("{}", Probe{});
  WithFields({{"k", std::string("v")}}).Infof("{}", Probe{});
  LogOutput("{}", Probe{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "probe");
  EXPECT_EQ(probeFormats, 1);  // LogOutput's standard-output text only
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(sink->Get().empty());

  Warnf("{}", Probe{});
  WithFields({{"k", std::string("v")}}).Errorf("e");
  EXPECT_EQ(formats, 2);
  EXPECT_EQ(sink->Get(), (std::vector<std::string>{"probe", "e"}));
}

TEST_F(LoggerTest, LogOutputWritesStdoutWithoutLineEndAndLogsAtInfo) {
  auto sink = initFile("info");
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down server...");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...");
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\[INFO\] \S+  \[.*logger/logger\.hpp:\d+\]:  Shutting down server\.\.\.\n)")))
      << lines[0];
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStderrAndTheLineDropped) {
  auto sink = initFile("info");
  {
    std::lock_guard lock(sink->mu);
    sink->failuresLeft = 2;
    sink->failure = "open /x/y: no such file or directory";
  }
  ::testing::internal::CaptureStderr();
  Infof("first");
  Errorf("second");
  Infof("third");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, open /x/y: no such file or directory\n"
            "Failed to write to log, open /x/y: no such file or directory\n");
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":  third\n"), std::string::npos);
}

// The configured log path picks the file phase's output; the line format is the
// file format either way.
TEST_F(LoggerTest, EmptyLogPathSendsFileFormatLinesToStandardError) {
  namespace fs = std::filesystem;
  const vemora::testing::TempDir dir;
  const std::string file = dir.path() + "/vemora_exporter.log";
  const std::string prefix =
      R"(\[(INFO|ERROR)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[)" +
      std::regex_replace(std::string(__FILE__), std::regex(R"([.\\])"), R"(\$&)") + R"(:\d+\]: )";
  const std::regex lines(prefix + " started\n" + prefix + "method=GET  failed\n");
  for (const std::string& path : {std::string(), file}) {
    SCOPED_TRACE("log path \"" + path + "\"");
    Init(NewLogWriter(path), "info");
    ::testing::internal::CaptureStderr();
    Infof("started");
    WithFields({{"method", std::string("GET")}}).Errorf("failed");
    const std::string err = ::testing::internal::GetCapturedStderr();
    testing::RestoreConsoleLog();
    std::ifstream in(file);
    std::stringstream written;
    written << in.rdbuf();
    if (path.empty()) {
      EXPECT_TRUE(std::regex_match(err, lines)) << err;
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(std::regex_match(written.str(), lines)) << written.str();
    }
  }
}

TEST_F(LoggerTest, ConsolePhaseUsesTheConsoleFormatWithoutCaller) {
  auto sink = initFile("info");
  SetReportCaller(false);
  SetFormatter(std::make_unique<ConsoleFormatter>([] { return false; }));
  Init(nullptr, "nonsense");
  WithFields({{"path", std::string("/healthz")}, {"method", std::string("GET")}})
      .Errorf("bad {}", 1);
  auto lines = sink->Get();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "level=warning msg=\"unknown log level: nonsense, use default level: warn\"\n",
                "level=warning msg=\"support level is [debug,info,warn]\"\n",
                "level=error msg=\"bad 1\" method=GET path=/healthz\n"}));
}

}  // namespace
}  // namespace vemora::logger
