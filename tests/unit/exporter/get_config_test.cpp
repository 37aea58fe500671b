/*
 * Runs GetConfig against real files in a temporary directory and compares the returned config, the
 * returned error and the log lines. A case prepares its path and then calls setArgs, because
 * GetConfig takes the path from the process arguments and not from a parameter. The cases separate
 * a file that is not found, which gives the defaults and no error, from one that is found but
 * cannot be read or decoded, which gives an error. The arguments are global to the process, so the
 * fixture resets them after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exporter/command_line.hpp"
#include "exporter/config.hpp"
#include "exporter/options.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "utils/args.hpp"
#include "utils/file.hpp"

namespace vemora::exporter {
namespace {

// Sets the process arguments that GetConfig parses.
void setArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/vemora_exporter");
  std::vector<char*> argv;
  // The pointers refer to the strings in args and hold only until setArgs returns; args must not
  // grow once they are taken.
  for (std::string& a : args) argv.push_back(a.data());
  utils::SetProcessArgs(static_cast<int>(argv.size()), argv.data());
}

class GetConfigTest : public ::testing::Test {
 protected:
  // Runs before tmp_ is destroyed. UnsearchableDirectoryCountsAsMissing leaves the directory with
  // mode 0, and without the chmod an ordinary user could not reach the files in it to delete them.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    setArgs({});
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testing::TempDir tmp_;
  // Built from tmp_, so tmp_ has to stay declared above it.
  std::string dir_ = tmp_.path();
};

TEST_F(GetConfigTest, MissingFileFallsBackToDefaults) {
  // An absent file, an empty path and a link to an absent target all count as missing. For the
  // empty path the log says "open : no such file or directory", with nothing before the colon.
  const std::vector<std::string> paths = {dir_ + "/missing.yaml", "", dir_ + "/dangling"};
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  for (const std::string& path : paths) {
    setArgs({"--config.file=" + path});
    testing::LogCapture log;
    auto [config, err] = GetConfig();
    EXPECT_FALSE(err) << path;
    EXPECT_EQ(config, DefaultConfig());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ERROR Failed to read config file: open " +
                                                         path + ": no such file or directory",
                                                     "INFO Use default config"}));
  }
}

TEST_F(GetConfigTest, DefaultPathIsUsedWithoutTheOption) {
  // The default path is absolute and outside the temporary directory, so the result depends on the
  // machine.
  if (utils::FileExists("/etc/zev-exporter/vemora-exporter.yaml"))
    GTEST_SKIP() << "a real file exists";
  setArgs({});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  EXPECT_FALSE(err);
  EXPECT_EQ(log.Lines()[0],
            "ERROR Failed to read config file: open /etc/zev-exporter/vemora-exporter.yaml: no "
            "such file or directory");
}

TEST_F(GetConfigTest, LoadsTheFileOverTheDefaults) {
  const std::string path = write("c.yaml", "port: 9200\nlog:\n  level: debug\n");
  setArgs({"--config.file", path, "--use_ratelimit"});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  EXPECT_FALSE(err);
  // Starting from the defaults shows that keys the file does not name keep their default values.
  Config want = DefaultConfig();
  want.Port = 9200;
  want.Log.Level = "debug";
  EXPECT_EQ(config, want);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO Loading config file: " + path}));
  // The parse inside GetConfig filled the options as the command line says.
  EXPECT_TRUE(exporter::UseRatelimit());
  EXPECT_EQ(ConfigFile(), path);
}

TEST_F(GetConfigTest, EmptyFileGivesDefaults) {
  const std::string path = write("empty.yaml", "# only a comment\n");
  setArgs({"--config.file=" + path});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  EXPECT_FALSE(err);
  EXPECT_EQ(config, DefaultConfig());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO Loading config file: " + path}));
}

TEST_F(GetConfigTest, DirectoryIsAReadError) {
  setArgs({"--config.file=" + dir_});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  // Opening a directory for reading succeeds and only the read fails, hence "read" and not "open"
  // in the text.
  EXPECT_EQ(err.Message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO Loading config file: " + dir_,
                                                   "ERROR Failed to read config file: read " +
                                                       dir_ + ": is a directory"}));
}

TEST_F(GetConfigTest, UnreadableFileIsAReadError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = write("secret.yaml", "port: 1\n");
  ::chmod(path.c_str(), 0);
  setArgs({"--config.file=" + path});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  EXPECT_EQ(err.Message(), "open " + path + ": permission denied");
  EXPECT_EQ(log.Lines().back(),
            "ERROR Failed to read config file: open " + path + ": permission denied");
}

// Without search permission on the directory the file cannot even be looked up, so it is treated
// as absent. UnreadableFileIsAReadError is the opposite case: the file is found, and failing to
// open it is an error.
TEST_F(GetConfigTest, UnsearchableDirectoryCountsAsMissing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches any directory";
  const std::string path = write("c.yaml", "port: 1\n");
  ::chmod(dir_.c_str(), 0);
  setArgs({"--config.file=" + path});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  EXPECT_FALSE(err);
  EXPECT_EQ(config, DefaultConfig());
  EXPECT_EQ(log.Lines()[0],
            "ERROR Failed to read config file: open " + path + ": no such file or directory");
}

TEST_F(GetConfigTest, DecodeErrorFailsTheLoad) {
  // The quotes make 9119 a YAML string, which is not converted to a number. It stands on the
  // second line, which the error names.
  const std::string path = write("bad.yaml", "address: 0.0.0.0\nport: \"9119\"\n");
  setArgs({"--config.file=" + path});
  testing::LogCapture log;
  auto [config, err] = GetConfig();
  const std::string text =
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `9119` into int";
  EXPECT_EQ(err.Message(), text);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO Loading config file: " + path,
                                                   "ERROR Failed to parse config file: " + text}));
}

TEST(FileExistsTest, FollowsLinks) {
  EXPECT_TRUE(utils::FileExists("/"));
  EXPECT_FALSE(utils::FileExists(""));
  EXPECT_FALSE(utils::FileExists("/nonexistent/file"));
  // A path below a regular file cannot be resolved and counts as absent, too.
  EXPECT_FALSE(utils::FileExists("/etc/passwd/child"));
}

}  // namespace
}  // namespace vemora::exporter
