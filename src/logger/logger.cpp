#include "logger/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "logger/file_formatter.hpp"
#include "logger/file_rotator.hpp"
#include "logger/text_formatter.hpp"

namespace vemora::logger {
namespace {

// Unbuffered, so a line is on standard error before the call returns.
class StderrWriter final : public Writer {
 public:
  Result Write(std::string_view line) override {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, vemora::Error("write /dev/stderr: " + ErrnoText(errno))};
      if (n == 0) return {done, vemora::Error("write /dev/stderr: short write")};
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }
};

struct State {
  std::mutex mu;
  std::unique_ptr<Formatter> formatter = std::make_unique<ConsoleFormatter>();
  std::unique_ptr<Writer> output = std::make_unique<StderrWriter>();
  bool reportCaller = false;
};

State& state() {
  // Never destroyed: threads may still log while the process ends.
  static State* s = new State();
  return *s;
}

std::atomic<int> currentLevel{static_cast<int>(Level::Info)};

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

void SetLevel(Level level) {
  currentLevel.store(static_cast<int>(level));
}
Level GetLevel() {
  return static_cast<Level>(currentLevel.load());
}
bool Enabled(Level level) {
  return static_cast<int>(level) <= currentLevel.load();
}

void SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard lock(state().mu);
  state().formatter = std::move(formatter);
}

void SetOutput(std::unique_ptr<Writer> writer) {
  std::lock_guard lock(state().mu);
  state().output = std::move(writer);
}

void SetReportCaller(bool on) {
  std::lock_guard lock(state().mu);
  state().reportCaller = on;
}

void Log(Level level, const SourceLocation& location, Fields fields, std::string message) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields),
              std::nullopt};
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.reportCaller) entry.caller = location;
  std::string line = s.formatter->Format(entry);
  auto result = s.output->Write(line);
  if (result.err) {
    std::string report = fmt::format("Failed to write to log, {}\n", result.err);
    StderrWriter().Write(report);
  }
}

std::unique_ptr<Writer> NewStderrWriter() {
  return std::make_unique<StderrWriter>();
}

void InitDefaultLog() {
  Init(nullptr, "info");
  SetFormatter(std::make_unique<ConsoleFormatter>());
}

void Init(std::unique_ptr<Writer> writer, std::string_view level) {
  if (writer) {
    // One critical section, so no line sees the file formatter with the old output.
    State& s = state();
    std::lock_guard lock(s.mu);
    s.reportCaller = true;
    s.formatter = std::make_unique<FileFormatter>();
    s.output = std::move(writer);
  }
  std::string word(level);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (word == "info") {
    SetLevel(Level::Info);
  } else if (word == "warn") {
    SetLevel(Level::Warning);
  } else if (word == "debug") {
    SetLevel(Level::Debug);
  } else {
    SetLevel(Level::Warning);
    Warnf("unknown log level: {}, use default level: warn", word);
    Warnf("support level is [debug,info,warn]");
  }
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vemora::logger
