// The real binary from start to exit: signals, a taken port, a second signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace vemora::server {
namespace {

using testing::Process;

// One running binary with its directory, configuration and log. Members are destroyed in reverse
// order, so the process object goes before the temporary directory it writes to.
struct Instance {
  std::uint16_t port = 0;
  std::unique_ptr<testing::TempDir> tmp = std::make_unique<testing::TempDir>();
  std::string dir;
  std::string logPath;
  std::unique_ptr<Process> process;

  // Includes the trailing newline, because the tests compare standard output as a whole.
  std::string ListeningLine() const {
    return "Listening and serving vemora_exporter on [http://127.0.0.1:" + std::to_string(port) +
           "]\n";
  }
  // Reads the file anew on each call, so a polling caller sees lines added since.
  std::string Log() const { return testing::ReadFile(logPath); }
};

// Writes the configuration before the start, since the binary gets its path as an argument. It
// returns without waiting for the service to listen; callers do that themselves.
Instance startBinary(std::uint16_t port) {
  Instance in;
  in.port = port;
  in.dir = in.tmp->path();
  in.logPath = in.dir + "/vemora_exporter.log";
  std::string config = in.dir + "/vemora-exporter.yaml";
  testing::WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(port) +
                                 "\nlog:\n  level: info\n  log_path: " + in.logPath + "\n");
  in.process = std::make_unique<Process>(VEMORA_EXPORTER_BIN,
                                         std::vector<std::string>{"--config.file=" + config});
  return in;
}

// The messages in this order, each on a line of its own in `text`.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t pos = 0;
  for (const std::string& line : lines) {
    std::size_t at = text.find(line, pos);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order) \"" << line << "\" in:\n" << text;
    }
    // The search goes on behind the match, so other text may lie between the messages and a
    // message listed twice must occur twice: "a b a" satisfies {"a", "a"} but not {"b", "b"}.
    pos = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

// The parameter pairs a signal number with the name the service logs for it.
class SignalTest : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(SignalTest, StopsGracefullyWithStatusZero) {
  auto [signo, name] = GetParam();
  Instance in = startBinary(testing::FreePort());
  ASSERT_TRUE(in.process->WaitForStdout("Listening and serving", 30)) << in.process->Stderr();
  ASSERT_EQ(in.process->Stdout(), in.ListeningLine());
  // The line on standard output does not prove that the port accepts: the taken-port test sees it
  // even though the bind fails.
  ASSERT_TRUE(testing::WaitForPort(in.port, 30));
  in.process->Signal(signo);
  ASSERT_EQ(in.process->Wait(60), 0) << in.process->Stderr();
  // Equality also shows that nothing else was printed. The shutdown message has no newline after
  // it.
  EXPECT_EQ(in.process->Stdout(), in.ListeningLine() + "Shutting down server...");
  EXPECT_TRUE(inOrder(in.process->Stderr(),
                      {"vemora_exporter version: 1.0.0", "CommonConfig file loaded"}));
  EXPECT_TRUE(inOrder(
      in.Log(), {"Server is running on 127.0.0.1:" + std::to_string(in.port),
                 "vemora_exporter sucessfully setup. SetUp running.", "Runing  vemora_exporter",
                 "service received signal: " + name, "Stopping Server", "Shutting down server...",
                 "Server gracefully stopped", "Exit exporter server completed"}));
}

// The last argument turns the signal's name into the test name's suffix, giving ".../terminated"
// and ".../interrupt".
INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(std::make_pair(SIGTERM, std::string("terminated")),
                                           std::make_pair(SIGINT, std::string("interrupt"))),
                         [](const auto& p) { return p.param.second; });

TEST(LifecycleTest, PortTakenEndsWithStatusOneAndTheListenError) {
  // Holds the port until the test ends, so the binary cannot bind it at any moment.
  testing::TakenPort holder;
  Instance in = startBinary(holder.port());
  ASSERT_TRUE(in.process->WaitForStdout("Listening and serving", 30)) << in.process->Stderr();
  // Checks the start of the output, not all of it, because the failed bind may already have added
  // the shutdown message.
  ASSERT_TRUE(in.process->Stdout().starts_with(in.ListeningLine())) << in.process->Stdout();
  int status = in.process->Wait(60);
  EXPECT_EQ(status, 1);
  std::string listenError =
      "listen tcp 127.0.0.1:" + std::to_string(in.port) + ": bind: address already in use";
  std::string err = in.process->Stderr();
  // The newline in front requires the error to stand on a line of its own, and ends_with requires
  // it to be the last one.
  EXPECT_TRUE(err.ends_with("\n" + listenError + "\n")) << err;
  EXPECT_EQ(in.process->Stdout(), in.ListeningLine() + "Shutting down server...");
  // A failed listen still goes through the ordinary shutdown steps; the exit status alone tells it
  // from a clean stop.
  EXPECT_TRUE(inOrder(
      in.Log(),
      {"ListenAndServe Error: " + listenError, "Run error: " + listenError, "Stopping Server",
       "Shutting down server...", "Server gracefully stopped", "Exit exporter server completed"}));
}

TEST(LifecycleTest, SecondSignalDuringShutdownEndsAtOnce) {
  Instance in = startBinary(testing::FreePort());
  ASSERT_TRUE(in.process->WaitForStdout("Listening and serving", 30));
  ASSERT_EQ(in.process->Stdout(), in.ListeningLine());
  ASSERT_TRUE(testing::WaitForPort(in.port, 30));
  // A request whose body is still coming keeps the connection busy after its
  // answer, so the shutdown waits its full second.
  testing::Connection busy(in.port);
  // Announces 10 body bytes and sends 3, so the request stays incomplete.
  ASSERT_TRUE(busy.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_EQ(busy.Read().status, 200);
  in.process->Signal(SIGTERM);
  // The second signal must arrive once shutdown has begun. Sent back to back, two pending SIGTERMs
  // could also merge into one.
  ASSERT_TRUE(in.process->WaitForStdout("Shutting down server...", 30));
  in.process->Signal(SIGTERM);
  // Wait reports death by a signal as 128 plus its number, here 128 + 15 = 143.
  EXPECT_EQ(in.process->Wait(60), 128 + SIGTERM);
  // This message closes a graceful stop, so its absence shows that the stop was cut short.
  EXPECT_EQ(in.Log().find("Exit exporter server completed"), std::string::npos);
  EXPECT_EQ(in.process->Stderr().find("Sanitizer"), std::string::npos);
}

// Polls `get` until `text` appears in it (up to 30 s).
template <typename Get>
bool eventually(Get get, const std::string& text) {
  // 300 rounds with a pause of 100 ms make the 30 s; the time spent in `get` comes on top.
  for (int i = 0; i < 300; ++i) {
    if (get().find(text) != std::string::npos) return true;
    usleep(100'000);
  }
  return false;
}

// SIGHUP re-reads the file: log and measurement keys take effect, a listening
// change is only reported, and a bad file keeps the running configuration.
TEST(LifecycleTest, HangupReloadsTheConfigurationFile) {
  Instance in = startBinary(testing::FreePort());
  ASSERT_TRUE(in.process->WaitForStdout("Listening and serving", 30)) << in.process->Stderr();
  ASSERT_TRUE(testing::WaitForPort(in.port, 30));
  const std::string config = in.dir + "/vemora-exporter.yaml";
  const auto metrics = [&] {
    return testing::Exchange(in.port, testing::Get("GET", "/metrics")).body;
  };
  // The baseline: without it, finding the series after the reload would not show that the reload
  // switched it on.
  EXPECT_EQ(metrics().find("vemora_build_info"), std::string::npos);

  // Port 1 on loopback refuses at once: the background cycle fails fast and
  // nothing leaves the machine.
  testing::WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(in.port + 1) +
                                 "\nlog:\n  level: debug\n  log_path: " + in.logPath +
                                 "\nmeasurement:\n  interval: 1h\n  status_metrics: true\n"
                                 "  max_bytes_per_day: 2GiB\n  ip_family: ipv4\n"
                                 "  endpoints:\n    ping: [\"https://127.0.0.1:1/\"]\n"
                                 "    download: [\"https://127.0.0.1:1/f\"]\n"
                                 "    upload: [\"https://127.0.0.1:1/p\"]\n");
  // The file has to be complete before the signal, since the signal is what makes the service read
  // it.
  in.process->Signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return in.Log(); }, "Configuration reloaded")) << in.Log();
  // The file now names port + 1, which yields the restart notice while requests below still go to
  // the old port. The interval of 1h is logged as 3600 s.
  EXPECT_TRUE(
      inOrder(in.Log(), {"Reloading configuration from " + config,
                         "A new address, port or metricsPath takes effect only after a restart",
                         "Measuring in the background every 3600 s", "Configuration reloaded"}));
  EXPECT_TRUE(eventually(metrics, "vemora_build_info"));
  // 2GiB is 2 * 1024^3 = 2147483648 bytes, shown in exponent form.
  EXPECT_TRUE(eventually(metrics, "vemora_measurement_budget_bytes 2.147483648e+09"));
  // Debug lines now reach the log: the background cycle's details.
  EXPECT_TRUE(eventually([&] { return in.Log(); }, "Trying ping server: https://127.0.0.1:1/"))
      << in.Log();

  // A list where a port number belongs makes this reload fail.
  testing::WriteFile(config, "port: [not, a, port]\n");
  in.process->Signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return in.Log(); },
                         "Reloading configuration failed, keeping the running one: "))
      << in.Log();
  EXPECT_EQ(testing::Exchange(in.port, testing::Get("GET", "/healthz")).status, 200);
  // The series came with the first reload, so its presence shows that the last good configuration
  // is kept, not the one from the start.
  EXPECT_NE(metrics().find("vemora_build_info"), std::string::npos);

  in.process->Signal(SIGTERM);
  EXPECT_EQ(in.process->Wait(60), 0) << in.process->Stderr();
}

// A reader of standard output that has gone must not end the service: the
// shutdown line meets EPIPE, and the exit status stays 0.
TEST(LifecycleTest, TermWithStandardOutputClosedExitsCleanly) {
  testing::TempDir tmp;
  const std::uint16_t port = testing::FreePort();
  const std::string config = tmp.path() + "/c.yaml";
  testing::WriteFile(
      config, "port: " + std::to_string(port) + "\nlog:\n  log_path: " + tmp.path() + "/log\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child drops both original descriptors after the copy. If it kept the read end, the pipe
    // would still have a reader and its writes would not fail.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::string arg = "--config.file=" + config;
    execl(VEMORA_EXPORTER_BIN, VEMORA_EXPORTER_BIN, arg.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves out the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  close(fds[1]);
  close(fds[0]);  // nobody reads: every write to standard output fails from now on
  // A signal sent before the service has set up its handling would end the process by default
  // action.
  ASSERT_TRUE(testing::WaitForPort(port, 30));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An unhandled SIGPIPE would show up here as an end by signal instead of an exit.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Signals the service does not handle keep their default actions.
TEST(LifecycleTest, OtherSignalsKeepTheirDefaultAction) {
  Instance in = startBinary(testing::FreePort());
  ASSERT_TRUE(in.process->WaitForStdout("Listening and serving", 30));
  ASSERT_TRUE(testing::WaitForPort(in.port, 30));
  // The default action of SIGUSR1 ends the process, which Wait reports as 128 plus the signal
  // number.
  in.process->Signal(SIGUSR1);
  EXPECT_EQ(in.process->Wait(60), 128 + SIGUSR1);
}

// Fields over the parser's per-field limit used to end the process (an exception
// out of an I/O thread); now each is answered or closed and the service goes on.
TEST(LifecycleTest, OversizedFieldsAndTrailersLeaveTheServiceRunning) {
  Instance in = startBinary(testing::FreePort());
  ASSERT_TRUE(in.process->WaitForStdout("Listening and serving", 30)) << in.process->Stderr();
  ASSERT_TRUE(testing::WaitForPort(in.port, 30));
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  // One field is too long in its value, the other in its name; both must get the same answer.
  for (const std::string& field :
       {"X-A: " + std::string(70000, 'a'), std::string(65534, 'n') + ": v"}) {
    testing::Connection c(in.port);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n" + field + "\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), k431);
  }
  {
    testing::Connection c(in.port);
    // The body is complete with one chunk of one byte. The zero-size chunk ends it, and the
    // oversized field follows as a trailer.
    ASSERT_TRUE(
        c.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
               "1\r\na\r\n0\r\nX-T: " +
               std::string(70000, 't') + "\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 200);
    // The answer has already gone out when the trailer turns out too long, so closing is the
    // visible reaction.
    EXPECT_TRUE(c.PeerClosed(10000));
  }
  testing::RawResponse r = testing::Exchange(in.port, testing::Get("GET", "/healthz"));
  EXPECT_EQ(r.status, 200);
  in.process->Signal(SIGTERM);
  EXPECT_EQ(in.process->Wait(60), 0) << in.process->Stderr();
  // The C++ runtime typically prints this word when an exception goes uncaught.
  EXPECT_EQ(in.process->Stderr().find("terminate"), std::string::npos);
}

}  // namespace
}  // namespace vemora::server
