/*
 * Gives tests temporary folders, small file helpers and child processes whose output can be read
 * while they run. A Process sends its child's two output streams to files in its own TempDir, and
 * the readers simply load those files again on each call. Wait polls for the end and stores the
 * status, which also tells the destructor whether there is still a child to kill and reap.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vemora::testing {

std::string MakeTempDir() {
  char tmpl[] = "/tmp/vemora-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  return dir == nullptr ? std::string("/tmp") : std::string(dir);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, so WaitForStdout can start polling before
  // the child has created its output file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // MakeTempDir falls back to /tmp itself when mkdtemp fails; this prefix test keeps that folder
  // from being wiped.
  if (path_.starts_with("/tmp/vemora-test-")) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  WriteFile(file, content);
  return file;
}

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  std::string out = dir_.path() + "/stdout";
  std::string err = dir_.path() + "/stderr";
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv, so argv must not change before the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // The child starts with the default signal dispositions and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(path.c_str(), cargv.data());
    _exit(127);
  }
}

Process::~Process() {
  // A failed fork leaves pid_ at -1, and kill(-1) would signal every process it may reach. A
  // stored status means the child was already reaped.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int signo) const {
  kill(pid_, signo);
}

int Process::Wait(int seconds) {
  if (status_ >= 0) return status_;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137. Both forms are zero or more, which leaves -1 free
      // to mean "not finished".
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Process::Stdout() const {
  return ReadFile(dir_.path() + "/stdout");
}
std::string Process::Stderr() const {
  return ReadFile(dir_.path() + "/stderr");
}

bool Process::WaitForStdout(const std::string& text, int seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::pair<std::string, int> RunShell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

long ProcStatusField(const std::string& name, int pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string word;
  // Reads word by word: for "VmRSS:  5120 kB" the name matches the first word and 5120 is
  // returned. An unreadable file ends the loop at once and gives -1.
  while (in >> word) {
    if (word == name + ":") {
      long value = 0;
      in >> value;
      return value;
    }
  }
  return -1;
}

}  // namespace vemora::testing
