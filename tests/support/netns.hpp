#pragma once

// A simulated internet for end-to-end tests: a fresh network namespace in which
// chosen host names resolve to 127.0.0.1 and a test CA is trusted, so that the
// real binary and real clients reach local peers under public-looking names
// without touching the host's network or trust store.
//
// Needs root (network namespaces, bind mounts). Tests call
// NetnsUnavailableReason() first and skip with that text when it is not empty.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vemora::testing {

// Empty when this process can create namespaces and bind mounts; otherwise why not.
std::string NetnsUnavailableReason();

// What a finished command left behind.
struct CommandResult {
  int exitCode = -1;  // -1 when killed by a signal or stopped at its time-out
  bool timedOut = false;
  std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (searched in PATH) on the host, waits up to `timeout`, and returns
// its status and output. A command still running at the time-out is killed.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A process started in the background, in a process group of its own. Stop (or
// the destructor) ends the whole group: SIGTERM, then SIGKILL after a grace period.
// The process also dies with the test process (parent-death signal).
//
// Owned by the test that starts it; not thread-safe.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, std::filesystem::path logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int Pid() const { return pid_; }
  // True while the process has not exited.
  bool Running();
  // Ends the process group; returns the exit code, or -1 when a signal ended it.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Standard output and standard error so far.
  std::string Output() const;

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::filesystem::path logFile_;
};

// One network namespace with its own loopback and hosts file.
//
// Create makes a namespace with a unique name (the test process id in it, so a
// later run can remove what a crashed one left), brings its loopback up and writes
// /etc/netns/<name>/hosts, which `ip netns exec` puts over /etc/hosts inside,
// mapping `hosts` to `address` (127.0.0.1 unless the peers are elsewhere). The
// destructor stops every process started here and removes the namespace, the
// hosts folder and the temporary folder, also when the test failed halfway.
//
// Owned by one test; not thread-safe.
class NetworkNamespace {
 public:
  // Throws std::runtime_error (after cleaning up) when a step fails.
  static std::unique_ptr<NetworkNamespace> Create(const std::vector<std::string>& hosts,
                                                  const std::string& address = "127.0.0.1");
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // A private scratch folder, removed with the namespace.
  const std::filesystem::path& TempDir() const { return tempDir_; }

  // Makes every later command trust the system's roots plus the PEM certificates
  // in `caFile`: the joined bundle is bind-mounted over
  // /etc/ssl/certs/ca-certificates.crt in a private mount namespace per command.
  // With `alone`, the bundle holds `caFile` only: a TLS client then spends next
  // to no time loading its trust store (OpenSSL parses the whole bundle for
  // each new connection).
  void TrustCa(const std::filesystem::path& caFile, bool alone = false);

  // The argument list that runs `argv` inside the namespace (with the trusted
  // bundle in place when TrustCa was called).
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

  // Runs `argv` inside the namespace and waits for it.
  CommandResult Run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Starts `argv` inside the namespace in the background; it is stopped at the
  // latest when the namespace is destroyed.
  BackgroundProcess& Start(const std::vector<std::string>& argv);

 private:
  NetworkNamespace() = default;
  void cleanUp() noexcept;

  std::string name_;
  std::filesystem::path tempDir_;
  std::filesystem::path bundle_;
  bool created_ = false;
  std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

}  // namespace vemora::testing
