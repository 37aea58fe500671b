/*
 * Runs commands and background processes for tests, and builds throwaway network namespaces for
 * them to run in. Both kinds of process go through spawn, which gives each its own process group
 * and log file, and through waitFor, which polls for the end. NetworkNamespace prefixes commands
 * with the `ip netns exec` wrapping and hands them to RunCommand or BackgroundProcess. A
 * namespace's name carries the process id of its creator, which lets a later Create remove those
 * whose creator has died. TrustCa affects only commands wrapped after it.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vemora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The creator's process id must follow directly, as in vemora-t1234-1, because sweepStale reads it
// back from that position.
constexpr const char* kNamePrefix = "vemora-t";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Forks and execs `argv` in a new process group with both output streams going to
// `logFile`. Everything the child needs is prepared before the fork, since the
// test process has other threads.
int spawn(const std::vector<std::string>& argv, const fs::path& logFile) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into the caller's strings, which stay alive until spawn returns; the child
  // has its own copy of them after the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log = logFile.string();
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    setpgid(0, 0);
    // This only reports a parent death that happens after the call, so the parent's id is compared
    // next to catch an earlier one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the test process is already gone
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Standard output and error share this one open file, so their text lands in the order
    // written. Close-on-exec does not carry over to the dup2 copies.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails, so a command that cannot be started shows up as exit code
    // 127, not as an exception.
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that a group kill right after the fork works
  return pid;
}

// Waits up to `timeout` for `pid`; true with its status once it has ended.
bool waitFor(int pid, std::chrono::milliseconds timeout, int& status) {
  // The status is checked before the deadline, so a timeout of 0 still makes one check and returns
  // without sleeping; Running relies on that.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = 0;
      return true;  // not our child any more; nothing to wait for
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path makeTempDir(const char* prefix) {
  // mkdtemp replaces the six X characters in place, so afterwards this string holds the real path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return tmpl;
}

std::string describe(const std::vector<std::string>& argv, const CommandResult& r) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return cmd + (r.timedOut ? " timed out" : " exited with " + std::to_string(r.exitCode)) + ": " +
         r.output;
}

void mustRun(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv, 30s);
  // A time-out is covered too, since RunCommand then reports exit code -1.
  if (r.exitCode != 0) throw std::runtime_error(describe(argv, r));
}

// Removes namespaces that earlier test processes, now gone, left behind.
void sweepStale() {
  std::error_code ec;
  // With the error code passed in, a missing /run/netns gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    // Parsing stops at the dash: vemora-t1234-2 gives 1234. A name with no digits there gives 0
    // and is skipped below.
    long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kNamePrefix), nullptr, 10);
    // Signal 0 only tests whether the process exists. Just ESRCH proves it gone; another error,
    // such as EPERM, means it may still be running, so its namespace stays.
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    RunCommand({"ip", "netns", "del", name}, 30s);
    fs::remove_all(fs::path("/etc/netns") / name, ec);
  }
}

}  // namespace

std::string NetnsUnavailableReason() {
  // The probe runs once per process, and later calls return the stored answer.
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "needs root to create network namespaces and bind mounts";
    std::string name = std::string(kNamePrefix) + std::to_string(getpid()) + "-probe";
    CommandResult add = RunCommand({"ip", "netns", "add", name}, 30s);
    if (add.exitCode != 0) return "cannot create a network namespace: " + add.output;
    // The same bind mount that TrustCa relies on, of the bundle onto itself.
    CommandResult mount = RunCommand({"ip", "netns", "exec", name, "unshare", "-m", "--propagation",
                                      "private", "mount", "--bind", kSystemBundle, kSystemBundle},
                                     30s);
    // Deleted before the mount result is looked at, so that a failed probe leaves no namespace
    // behind either.
    RunCommand({"ip", "netns", "del", name}, 30s);
    if (mount.exitCode != 0) return "cannot mount inside a namespace: " + mount.output;
    return "";
  }();
  return reason;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // The process id and this counter together keep the log files of simultaneous calls apart.
  static std::atomic<int> counter{0};
  fs::path log = fs::temp_directory_path() /
                 ("vemora-cmd-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  CommandResult result;
  int pid = spawn(argv, log);
  int status = 0;
  if (!waitFor(pid, timeout, status)) {
    result.timedOut = true;
    // The negative id addresses the whole group, so children started by the command are killed as
    // well. The waitpid after it reaps the leader.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  result.exitCode = result.timedOut ? -1 : exitCodeOf(status);
  result.output = readFile(log);
  std::error_code ec;
  fs::remove(log, ec);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, fs::path logFile)
    : logFile_(std::move(logFile)) {
  pid_ = spawn(argv, logFile_);
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
}

bool BackgroundProcess::Running() {
  if (reaped_) return false;
  // Reaping happens here, so the status is kept for a later Stop, and reaped_ prevents a second
  // wait for an id the system may have given to another process.
  if (waitFor(pid_, 0ms, status_)) reaped_ = true;
  return !reaped_;
}

int BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (!reaped_) {
    kill(-pid_, SIGTERM);
    if (!waitFor(pid_, grace, status_)) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    reaped_ = true;
  }
  kill(-pid_, SIGKILL);  // whatever the leader left running in its group
  return exitCodeOf(status_);
}

std::string BackgroundProcess::Output() const {
  return readFile(logFile_);
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::Create(const std::vector<std::string>& hosts,
                                                           const std::string& address) {
  static std::atomic<int> counter{0};
  sweepStale();

  // Owned from the start, so an exception in a later step runs the destructor, which removes
  // whatever exists by then.
  std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace());
  ns->name_ = std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter);
  ns->tempDir_ = makeTempDir("vemora-netns-");

  mustRun({"ip", "netns", "add", ns->name_});
  ns->created_ = true;
  mustRun({"ip", "-n", ns->name_, "link", "set", "lo", "up"});

  fs::path dir = fs::path("/etc/netns") / ns->name_;
  fs::create_directories(dir);
  std::ofstream out(dir / "hosts");
  out << "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  for (const auto& host : hosts) out << address << "\t" << host << "\n";
  // Closing flushes the buffer, so the check after it also sees a write that failed late.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + (dir / "hosts").string());
  return ns;
}

NetworkNamespace::~NetworkNamespace() {
  cleanUp();
}

void NetworkNamespace::cleanUp() noexcept {
  try {
    // The processes must end first, as they run in the namespace and their logs lie in the
    // temporary folder.
    processes_.clear();  // stops each one
    if (created_) RunCommand({"ip", "netns", "del", name_}, 30s);
  } catch (...) {
    // Best effort: the next run's sweep removes what is left.
  }
  std::error_code ec;
  if (!name_.empty()) fs::remove_all(fs::path("/etc/netns") / name_, ec);
  if (!tempDir_.empty()) fs::remove_all(tempDir_, ec);
}

void NetworkNamespace::TrustCa(const fs::path& caFile, bool alone) {
  fs::path bundle = tempDir_ / "ca-bundle.crt";
  std::ofstream out(bundle, std::ios::binary);
  if (!alone) out << readFile(kSystemBundle) << "\n";
  out << readFile(caFile);
  out.close();
  if (!out) throw std::runtime_error("cannot write " + bundle.string());
  // Set only once the file is complete, so Wrap never mounts a half-written bundle.
  bundle_ = bundle;
}

std::vector<std::string> NetworkNamespace::Wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped = {"ip", "netns", "exec", name_};
  if (!bundle_.empty()) {
    // A private mount namespace per command, so the bundle never shows outside it.
    wrapped.insert(wrapped.end(),
                   {"unshare", "-m", "--propagation", "private", "sh", "-c",
                    std::string("mount --bind \"$0\" ") + kSystemBundle + " && exec \"$@\"",
                    bundle_.string()});
  }
  // After `sh -c` and its script, the bundle path becomes $0 and these arguments become $@, so
  // they need no quoting. The exec replaces the shell, so signals and the exit code belong to the
  // command itself.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

CommandResult NetworkNamespace::Run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) const {
  return RunCommand(Wrap(argv), timeout);
}

BackgroundProcess& NetworkNamespace::Start(const std::vector<std::string>& argv) {
  fs::path log = tempDir_ / ("process-" + std::to_string(processes_.size()) + ".log");
  // Held by pointer, so references returned earlier stay valid when the vector grows.
  processes_.push_back(std::make_unique<BackgroundProcess>(Wrap(argv), log));
  return *processes_.back();
}

}  // namespace vemora::testing
