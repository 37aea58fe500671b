// The real binary with an empty log path: the file-format lines go to standard
// error (where a service manager's journal collects them) instead of failing.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace vemora::logger {
namespace {

TEST(JournalOutputTest, EmptyLogPathWritesFileFormatLinesToStandardError) {
  testing::TempDir tmp;
  const std::uint16_t port = testing::FreePort();
  const std::string config = tmp.path() + "/vemora-exporter.yaml";
  testing::WriteFile(
      config, "address: 127.0.0.1\nport: " + std::to_string(port) + "\nlog: {log_path: \"\"}\n");
  testing::Process process(VEMORA_EXPORTER_BIN, {"--config.file=" + config});
  ASSERT_TRUE(process.WaitForStdout("Listening and serving", 30)) << process.Stderr();
  ASSERT_TRUE(testing::WaitForPort(port, 30));
  process.Signal(SIGTERM);
  ASSERT_EQ(process.Wait(60), 0) << process.Stderr();

  const std::string err = process.Stderr();
  EXPECT_EQ(err.find("Failed to write to log"), std::string::npos) << err;
  // The console phase first, in its own form; then the file phase in the file form,
  // each line naming its source file relative to the source tree. No line carries a
  // priority: standard error is no journal here.
  EXPECT_NE(err.find("level=info msg=\"CommonConfig file loaded\"\n"), std::string::npos) << err;
  const std::string head =
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[src/[a-z_/]+\.(cpp|hpp):\d+\]:  )";
  for (const std::string& message :
       {"Server is running on 127\\.0\\.0\\.1:" + std::to_string(port),
        std::string("Stopping Server"), std::string("Exit exporter server completed")}) {
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + head + message + "\n")))
        << message << "\n"
        << err;
  }
  EXPECT_FALSE(std::regex_search(err, std::regex("(^|\n)<\\d>"))) << err;
}

// Under systemd standard error is the journal, named by JOURNAL_STREAM: every line
// then starts with its syslog priority (which the journal strips and keeps), in
// both phases, so that "journalctl -p warning" finds the warnings.
TEST(JournalOutputTest, JournalStreamGetsEachLineWithItsPriority) {
  testing::TempDir tmp;
  const std::uint16_t port = testing::FreePort();
  const std::string config = tmp.path() + "/vemora-exporter.yaml";
  testing::WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(port) +
                                 "\nlog: {log_path: \"\", level: error}\n");
  // As systemd does: the device and inode of the stream standard error is.
  testing::Process process(
      "/bin/sh", {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
                  VEMORA_EXPORTER_BIN, "--config.file=" + config});
  ASSERT_TRUE(process.WaitForStdout("Listening and serving", 30)) << process.Stderr();
  ASSERT_TRUE(testing::WaitForPort(port, 30));
  process.Signal(SIGTERM);
  ASSERT_EQ(process.Wait(60), 0) << process.Stderr();

  const std::string err = process.Stderr();
  EXPECT_TRUE(err.starts_with("<6>level=info msg=\"vemora_exporter version: 1.0.0\\n\"\n")) << err;
  EXPECT_NE(err.find("\n<6>level=info msg=\"CommonConfig file loaded\"\n"), std::string::npos)
      << err;
  // "error" is no level word: the two warnings, then nothing below warning.
  const std::string head = R"(\] \S+  \[src/logger/logger\.cpp:\d+\]:  )";
  EXPECT_TRUE(std::regex_search(
      err, std::regex("\n<4>\\[WARNING" + head +
                      "unknown log level: error, use default level: warn\n<4>\\[WARNING" + head +
                      R"(support level is \[debug,info,warn\]\n)")))
      << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>.+"))) << line;
  }
}

// A log file that cannot be written (here its folder cannot be made, as for a user
// without the rights for the built-in path): one report, one hint naming the file
// and the way to choose another, and every line on standard error instead.
TEST(JournalOutputTest, UnwritableLogFileGivesOneHintAndKeepsTheLines) {
  testing::TempDir tmp;
  const std::uint16_t port = testing::FreePort();
  testing::WriteFile(tmp.path() + "/file", "not a folder");
  const std::string logPath = tmp.path() + "/file/logs/vemora_exporter.log";
  const std::string config = tmp.path() + "/vemora-exporter.yaml";
  testing::WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(port) +
                                 "\nlog: {log_path: \"" + logPath + "\"}\n");
  testing::Process process(VEMORA_EXPORTER_BIN, {"--config.file=" + config});
  ASSERT_TRUE(process.WaitForStdout("Listening and serving", 30)) << process.Stderr();
  ASSERT_TRUE(testing::WaitForPort(port, 30));
  process.Signal(SIGTERM);
  ASSERT_EQ(process.Wait(60), 0) << process.Stderr();

  const std::string err = process.Stderr();
  const std::string report =
      "Failed to write to log, mkdir " + tmp.path() + "/file: not a directory\n";
  const std::string hint = "Log lines go to standard error while " + logPath +
                           " cannot be written; log.log_path in the configuration file "
                           "(--config.file) names another file, or \"\" for standard error\n";
  EXPECT_NE(err.find(report + hint), std::string::npos) << err;
  EXPECT_EQ(err.find(report), err.rfind(report)) << "reported more than once:\n" << err;
  for (const char* message : {"]:  Server is running on 127.0.0.1:", "]:  Stopping Server\n",
                              "]:  Exit exporter server completed\n"}) {
    EXPECT_NE(err.find(message), std::string::npos) << message << "\n" << err;
  }
}

}  // namespace
}  // namespace vemora::logger
