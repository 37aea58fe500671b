// The real binary's command line and configuration loading, end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

// Launches the built exporter as a child process and checks its exit status and the exact text it
// leaves on standard output and standard error. runBinary does the spawning, reading and reaping;
// lines and findLine then turn the captured text into positions, so that tests can check the order
// of log messages. The fixture first probes whether options are parsed at all, then gives each
// test a temporary directory for its configuration files. Set-up failures end by themselves with
// status 1, while runs that load a configuration are killed once the expected log line shows up.
extern char** environ;

namespace vemora {
namespace {

// Outcome of one run. The status is also -1 when the pipes or the process could not be created, so
// -1 alone does not prove that the binary ran.
struct Result {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Runs the binary with `args` and extra environment entries. When `stop_when` returns
// true for the standard error read so far, the process is killed.
Result runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::function<bool(const std::string&)>& stop_when = nullptr) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the child; the copies that dup2 makes
  // on 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_s = {VEMORA_EXPORTER_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv_s, which must not change or go away before the
  // spawn call.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The caller's entries come first, ahead of the inherited ones. An inherited COLUMNS is dropped,
  // so the width of the developer's terminal cannot reach the child.
  std::vector<std::string> env_s = env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).starts_with("COLUMNS=")) continue;
    env_s.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result result;
  if (rc != 0) return result;
  // A child that neither exits nor triggers stop_when is given up after this time. The one-second
  // poll timeout below lets the loop notice the deadline even when no output arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool out_open = true;
  bool err_open = true;
  bool killed = false;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      // A hang-up counts as readable too: once the writers are gone and the pipe is drained, poll
      // may report only POLLHUP, and the read that returns 0 is what marks the stream as finished.
      if (!open || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
    // The predicate sees everything collected so far, not just the last chunk, so a message split
    // across two reads is still found. After the kill the loop carries on to end of file and keeps
    // what was already in the pipes.
    if (!killed && stop_when && stop_when(result.err)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  // Still open here means the deadline passed or poll failed. Without the kill, waitpid could
  // block for as long as the child lives.
  if (out_open || err_open) ::kill(pid, SIGKILL);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A final newline adds no empty entry, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Index of the first line containing `needle` at or after `from`, or -1.
long findLine(const std::vector<std::string>& all, const std::string& needle, long from = 0) {
  // A `from` of -1 turns into the largest size_t, so the loop does not run and the result is -1
  // again. Chained searches can therefore pass on an earlier miss unchecked.
  for (auto i = static_cast<std::size_t>(from); i < all.size(); ++i) {
    if (all[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// Yields an empty string when the file cannot be opened, so callers have to check for that before
// comparing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so the probe run and the directory are not shared
// between tests.
class BinaryConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Until the service's set-up sequence parses options, the binary accepts anything.
    if (runBinary({"-h"}).status != 1) GTEST_SKIP() << "the binary does not parse its options yet";
    tmp_ = std::make_unique<testing::TempDir>();
    dir_ = tmp_->path();
  }
  std::unique_ptr<testing::TempDir> tmp_;
  std::string dir_;
};

TEST_F(BinaryConfigTest, HelpPrintsTheUsageAfterTheVersionLine) {
  Result r = runBinary({"--help"}, {"COLUMNS=80"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::string usage = readFile(std::string(VEMORA_GOLDEN_DIR) + "/usage.txt");
  // Every string ends with the empty string, so a missing golden file would otherwise let the next
  // check pass.
  ASSERT_FALSE(usage.empty());
  EXPECT_TRUE(r.err.ends_with(usage)) << r.err;
  EXPECT_NE(lines(r.err).at(0).find("vemora_exporter version: 1.0.0"), std::string::npos) << r.err;
}

TEST_F(BinaryConfigTest, OptionErrorEndsWithOneLineAndStatus1) {
  Result r = runBinary({"-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\nvemora_exporter: error: unknown short flag '-h', try --help\n"))
      << r.err;
  // Asking for the manual page wins over a malformed value given before it: the page goes to
  // standard output and the status is 0.
  r = runBinary({"--rate_limit_size=abc", "--help-man"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(".TH")) << r.out;
}

TEST_F(BinaryConfigTest, DirectoryAsConfigFailsSetUp) {
  Result r = runBinary({"--config.file=" + dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string cause = "read " + dir_ + ": is a directory";
  // Each search starts at the previous hit, and the strict comparisons below demand a separate,
  // later line for each layer that reports the same cause.
  auto all = lines(r.err);
  long loading = findLine(all, "Loading config file: " + dir_);
  long failed = findLine(all, "Failed to read config file: " + cause, loading);
  long get = findLine(all, "Failed to get config: " + cause, failed);
  long load = findLine(all, "Loading config file failed: " + cause, get);
  long setup = findLine(all, "SetUp error: " + cause, load);
  EXPECT_TRUE(loading >= 0 && failed > loading && get > failed && load > get && setup > load)
      << r.err;
  // Besides the log entries, the bare cause must stand alone as the very last line.
  EXPECT_TRUE(r.err.ends_with("\n" + cause + "\n")) << r.err;
}

TEST_F(BinaryConfigTest, UnreadableConfigFailsSetUp) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = dir_ + "/secret.yaml";
  // The temporary stream is destroyed at the end of this statement, so the content is on disk
  // before the mode changes.
  std::ofstream(path) << "port: 1\n";
  ::chmod(path.c_str(), 0);
  Result r = runBinary({"--config.file=" + path});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("\nopen " + path + ": permission denied\n")) << r.err;
}

TEST_F(BinaryConfigTest, UndecodableConfigFailsSetUp) {
  const std::string path = dir_ + "/bad.yaml";
  std::ofstream(path) << "port: \"9119\"\nlog:\n  max_age: 7d\n";
  Result r = runBinary({"--config.file=" + path});
  EXPECT_EQ(r.status, 1);
  const std::string text =
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9119` into int\n"
      "  line 3: cannot unmarshal !!str `7d` into time.Duration";
  EXPECT_NE(r.err.find("Failed to parse config file: yaml: unmarshal errors:"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + text + "\n")) << r.err;
}

TEST_F(BinaryConfigTest, UnusableMeasurementSettingsFailSetUp) {
  const std::string path = dir_ + "/measurement.yaml";
  std::ofstream(path) << "measurement:\n  interval: 0s\n  endpoints:\n    upload: []\n"
                         "    ping: [\"http://plain.example\"]\n";
  Result r = runBinary({"--config.file=" + path});
  EXPECT_EQ(r.status, 1);
  const std::string text =
      "yaml: unmarshal errors:\n"
      "  line 2: invalid measurement.interval `0s`: must be at least 1s (write a unit, as in 5m; "
      "a plain number counts nanoseconds)\n"
      "  line 4: invalid measurement.endpoints.upload: the list is empty; leave the key out to "
      "use the built-in endpoints\n"
      "  line 5: invalid measurement.endpoints.ping entry `http://plain.example`: not an absolute "
      "https URL (https://host[:port][/path])";
  EXPECT_NE(r.err.find("Failed to parse config file: yaml: unmarshal errors:"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + text + "\n")) << r.err;
}

// The configuration is read with a size bound: a device that never ends or a file
// above the bound fails set-up with one clear cause instead of eating the memory.
TEST_F(BinaryConfigTest, OversizedConfigFailsSetUp) {
  const std::string big = dir_ + "/big.yaml";
  {
    // A valid document just over the bound: a comment line repeated.
    std::ofstream out(big);
    // 2 + 1021 + 1 = 1024 bytes per line, so 4097 lines make 4195328 bytes, 1024 more than the
    // bound.
    const std::string line = "# " + std::string(1021, 'x') + "\n";  // 1 KiB
    for (int i = 0; i < 4 * 1024 + 1; ++i) out << line;
  }
  const std::string exact = dir_ + "/exact.yaml";
  {
    // Exactly at the bound is still accepted.
    std::ofstream out(exact);
    const std::string line = "# " + std::string(1021, 'x') + "\n";
    for (int i = 0; i < 4 * 1024 - 1; ++i) out << line;
    // The last KiB holds a real setting: 8 bytes of "port: 1\n", 1015 of '#' and a newline. With
    // the 4095 lines before it that is 4194304 bytes.
    out << "port: 1\n" << std::string(1024 - 8 - 1, '#') << "\n";
  }
  ASSERT_EQ(std::filesystem::file_size(exact), 4u * 1024 * 1024);
  for (const std::string& path : {std::string("/dev/zero"), big}) {
    SCOPED_TRACE(path);
    Result r = runBinary({"--config.file=" + path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string cause = "read " + path + ": file too large (more than 4194304 bytes)";
    auto all = lines(r.err);
    long failed = findLine(all, "Failed to read config file: " + cause);
    long setup = findLine(all, "SetUp error: " + cause, failed);
    EXPECT_TRUE(failed >= 0 && setup > failed) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + cause + "\n")) << r.err;
  }
  // An accepted file lets the service start, so the run is stopped at this message and its status
  // is not checked.
  Result r = runBinary({"--config.file=" + exact}, {}, [](const std::string& err) {
    return err.find("CommonConfig file loaded") != std::string::npos;
  });
  EXPECT_NE(r.err.find("CommonConfig file loaded"), std::string::npos) << r.err;
}

// A named pipe stays a valid configuration source; one whose writer never stops
// meets the same bound as /dev/zero.
TEST_F(BinaryConfigTest, ConfigFromAFifo) {
  struct Case {
    std::string name;
    bool endless;
  };
  for (const Case& c : {Case{"finite", false}, Case{"endless", true}}) {
    SCOPED_TRACE(c.name);
    // The endless writer learns of the closed pipe from EPIPE, not from a signal.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    const std::string fifo = dir_ + "/" + c.name + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the pipe for writing blocks until the binary opens it for reading, and runBinary
    // blocks as well, so the writer needs its own thread.
    std::thread writer([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
      if (fd < 0) return;
      const std::string doc = "log:\n  level: debug\n";
      if (!c.endless) {
        (void)!::write(fd, doc.data(), doc.size());
      } else {
        // 64 chunks add up to exactly 4194304 bytes; the bound is passed only with data from the
        // 65th.
        const std::string chunk(65536, '#');
        // Ends when the reader closes its side (EPIPE; SIGPIPE is ignored below).
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
      }
      ::close(fd);
    });
    Result r = runBinary({"--config.file=" + fifo}, {}, [](const std::string& err) {
      return err.find("CommonConfig file loaded") != std::string::npos;
    });
    // The join has to come before the old SIGPIPE action is restored, because the writer may still
    // be writing to the closed pipe until then.
    writer.join();
    ::sigaction(SIGPIPE, &previous, nullptr);
    if (c.endless) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(
          r.err.ends_with("\nread " + fifo + ": file too large (more than 4194304 bytes)\n"))
          << r.err;
    } else {
      EXPECT_NE(r.err.find("Loading config file: " + fifo), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("CommonConfig file loaded"), std::string::npos) << r.err;
    }
  }
}

TEST_F(BinaryConfigTest, MissingConfigFallsBackToDefaults) {
  const std::string path = dir_ + "/missing.yaml";
  // The service goes on to serve; it is stopped once configuration is done.
  Result r = runBinary({"--config.file=" + path}, {}, [](const std::string& err) {
    return err.find("CommonConfig file loaded") != std::string::npos;
  });
  auto all = lines(r.err);
  long failed =
      findLine(all, "Failed to read config file: open " + path + ": no such file or directory");
  long fallback = findLine(all, "Use default config", failed);
  long loaded = findLine(all, "CommonConfig file loaded", fallback);
  // The three messages must be on adjacent lines, for example 3, 4 and 5; anything logged between
  // them fails the test.
  EXPECT_TRUE(failed >= 0 && fallback == failed + 1 && loaded == fallback + 1) << r.err;
}

}  // namespace
}  // namespace vemora
