// The real binary with an empty log path: the file-format lines go to standard
// error (where a service manager's journal collects them) instead of failing.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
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
  // The console phase first, in its own form; then the file phase in the file form.
  EXPECT_NE(err.find("level=info msg=\"CommonConfig file loaded\"\n"), std::string::npos) << err;
  const std::string head =
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[[^\]]+:\d+\]:  )";
  for (const std::string& message :
       {"Server is running on 127\\.0\\.0\\.1:" + std::to_string(port),
        std::string("Stopping Server"), std::string("Exit exporter server completed")}) {
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + head + message + "\n")))
        << message << "\n"
        << err;
  }
}

}  // namespace
}  // namespace vemora::logger
