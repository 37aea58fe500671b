#include "logger/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

  Result WriteLine(Level level, std::string_view line) override {
    // Decided once, at the first line, like the terminal check of the console form.
    if (!journal_) journal_ = StderrIsJournal();
    if (!*journal_) return Write(line);
    // Every line of the text, a message's own line feeds included, so that no part
    // of an error lands in the journal at its default priority.
    const std::string prefix = fmt::format("<{}>", SyslogPriority(level));
    std::string out;
    out.reserve(line.size() + prefix.size());
    std::size_t start = 0;
    while (start < line.size()) {
      std::size_t end = line.find('\n', start);
      end = end == std::string_view::npos ? line.size() : end + 1;
      out += prefix;
      out += line.substr(start, end - start);
      start = end;
    }
    return Write(out);
  }

 private:
  std::optional<bool> journal_;
};

struct State {
  std::mutex mu;
  std::unique_ptr<Formatter> formatter = std::make_unique<ConsoleFormatter>();
  std::unique_ptr<Writer> output = std::make_unique<StderrWriter>();
  bool reportCaller = false;
  // Failure reports and the lines a failing output passes on; new with each output,
  // so that it looks at standard error again.
  StderrWriter console;
  // The error of the output's latest failure while its lines go to standard error;
  // empty once a line got through.
  std::string failure;
  bool hinted = false;  // the output's hint has been printed
};

State& state() {
  // Never destroyed: threads may still log while the process ends.
  static auto* s = new State();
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
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output = std::move(writer);
  s.console = StderrWriter();
  s.failure.clear();
  s.hinted = false;
}

void SetReportCaller(bool on) {
  std::lock_guard lock(state().mu);
  state().reportCaller = on;
}

namespace {

// The lines a LineBatch of this thread holds, and how deep its batches nest.
struct HeldLines {
  int depth = 0;
  std::vector<Level> levels;
  std::vector<std::string> lines;
};
thread_local HeldLines held;

void writeLine(State& s, Level level, const std::string& line);

// Under the lock. What the output takes in one call goes out so; the rest (a
// failure, or an output that takes lines one by one) line by line, which is
// where failures are reported.
void writeHeld(State& s) {
  std::size_t done = s.output->WriteLines(held.lines);
  if (done > 0) s.failure.clear();
  for (std::size_t i = done; i < held.lines.size(); ++i)
    writeLine(s, held.levels[i], held.lines[i]);
  held.levels.clear();
  held.lines.clear();
}

void writeLine(State& s, Level level, const std::string& line) {
  auto result = s.output->WriteLine(level, line);
  if (!result.err) {
    s.failure.clear();
    return;
  }
  std::string hint = s.output->FallbackHint();
  if (hint.empty()) {
    s.console.WriteLine(Level::Error, fmt::format("Failed to write to log, {}\n", result.err));
    return;
  }
  // A log file that cannot be written (a run without the rights for the built-in
  // path, a full disk) fails every line alike: say so once, with what to do about
  // it, and keep the lines on standard error rather than lose them.
  std::string text = result.err.Message();
  if (text != s.failure) {
    s.console.WriteLine(Level::Error, fmt::format("Failed to write to log, {}\n", text));
    s.failure = std::move(text);
    if (!s.hinted) {
      s.console.WriteLine(Level::Warning, hint + "\n");
      s.hinted = true;
    }
  }
  s.console.WriteLine(level, line);
}

}  // namespace

void Log(Level level, const SourceLocation& location, Fields fields, std::string message) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields),
              std::nullopt};
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.reportCaller) entry.caller = location;
  std::string line = s.formatter->Format(entry);
  if (held.depth > 0 && level >= Level::Warning) {
    held.levels.push_back(level);
    held.lines.push_back(std::move(line));
    return;
  }
  if (!held.lines.empty()) writeHeld(s);
  writeLine(s, level, line);
}

LineBatch::LineBatch() noexcept {
  ++held.depth;
}

LineBatch::~LineBatch() {
  if (--held.depth > 0 || held.lines.empty()) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  writeHeld(s);
}

int SyslogPriority(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return 2;
    case Level::Error:
      return 3;
    case Level::Warning:
      return 4;
    case Level::Info:
      return 6;
    case Level::Debug:
    case Level::Trace:
      return 7;
  }
  return 6;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  // NOLINTNEXTLINE(cert-err34-c): a malformed value simply does not match
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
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
    s.console = StderrWriter();
    s.failure.clear();
    s.hinted = false;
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
  // A failed write has nowhere to be told but the log line that follows.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace vemora::logger
