#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vemora::testing {

// A new folder under /tmp.
std::string MakeTempDir();

// A new folder under /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process with its standard output and error captured in files of a
// temporary folder. Killed (SIGKILL) if still running when destroyed.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  void Signal(int signo) const;
  // Waits up to `seconds`; the exit status, 128 + the signal number when a signal
  // ended it, or -1 when it is still running.
  int Wait(int seconds);
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  // Waits until standard output contains `text` (up to `seconds`).
  bool WaitForStdout(const std::string& text, int seconds) const;

 private:
  int pid_ = -1;
  int status_ = -1;
  TempDir dir_;
};

void WriteFile(const std::string& path, const std::string& text);

// Runs `command` with /bin/sh; its standard output and exit status (-1 when a
// signal ended it).
std::pair<std::string, int> RunShell(const std::string& command);
std::string ReadFile(const std::string& path);

// A numeric field of /proc/PID/status ("Threads", "VmRSS" in KiB), or -1; pid 0
// is this process.
long ProcStatusField(const std::string& name, int pid = 0);

}  // namespace vemora::testing
