#pragma once

// The process-wide leveled logger.
//
// Every part of the service logs through the free functions below. Formatting
// uses fmt ("{}" where the service's texts say "%v", "%s" or "%d"); the format is
// checked at compile time and the caller's source location is captured
// implicitly. A line whose level does not pass the current level is never
// formatted.
//
// Thread safety: every function may be called from any thread. One lock is held
// while a line is formatted and handed to the output writer, so lines never
// interleave and the writer is called by one thread at a time. The level is read
// and set atomically; the caller is captured before the lock is taken.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace vemora::logger {

// From most to least severe.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelText(Level level);

using FieldValue = std::variant<std::string, bool, std::int64_t, double, vemora::Error,
                                std::chrono::system_clock::time_point>;

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

// Where a log call was written. SourceLocation would do, but Debian's clang
// 14 (clang-tidy, the fuzz build) cannot compile libstdc++'s; these builtins give
// the call site on both compilers, the same way libstdc++ 11 built its own.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation location;
    location.file_ = file;
    location.line_ = line;
    location.function_ = function;
    return location;
  }
  [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }
  [[nodiscard]] constexpr std::uint_least32_t line() const noexcept { return line_; }
  [[nodiscard]] constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

// What a formatter turns into one line.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::optional<SourceLocation> caller;  // set while caller reporting is on
};

// Turns an entry into the bytes of one line. Called under the logger's lock.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// Where lines go. Called under the logger's lock, one line per call.
class Writer {
 public:
  virtual ~Writer() = default;
  struct Result {
    std::size_t written = 0;
    vemora::Error err;
  };
  virtual Result Write(std::string_view line) = 0;
  // The logger's call: the line with the level it was logged at, for writers whose
  // reader wants it apart from the text (the journal).
  virtual Result WriteLine(Level /*level*/, std::string_view line) { return Write(line); }
  // Whole lines in order, in as few system calls as the writer can; returns how
  // many went out in full, stopping silently at a failure (the logger then passes
  // the rest one by one, which reports it). None for writers that keep each line
  // apart.
  virtual std::size_t WriteLines(std::span<const std::string> /*lines*/) { return 0; }
  // Empty for a writer whose failed lines are dropped (each failure reported).
  // Otherwise the writer's lines go to standard error while it fails, its first
  // failure is followed by this hint, and a failure that repeats the previous one's
  // text is not reported again until a line gets through.
  [[nodiscard]] virtual std::string FallbackHint() const { return {}; }
};

// A format string that remembers where it was written.
template <typename... Args>
struct Format {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s,  // NOLINT(google-explicit-constructor)
                   SourceLocation loc = SourceLocation::current())
      : str(s), location(loc) {}
  fmt::format_string<Args...> str;
  SourceLocation location;
};
template <typename... Args>
using FormatOf = Format<std::type_identity_t<Args>...>;

// --- Set-up ---------------------------------------------------------------

// Console form: standard error, level info, caller reporting off, the console
// formatter (plain key=value, or coloured when standard error is a terminal).
void InitDefaultLog();

// With a writer: caller reporting on, the file line formatter, `writer` as the
// output. Without one (nullptr) the output, formatter and caller reporting stay.
// Then selects the level from `level` ("info", "warn", "debug", any case); any
// other word selects warning and logs the two warning lines about it.
void Init(std::unique_ptr<Writer> writer, std::string_view level);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormatter(std::unique_ptr<Formatter> formatter);
void SetOutput(std::unique_ptr<Writer> writer);
void SetReportCaller(bool on);
// The console output: each line written to standard error at once. When standard
// error is the systemd journal (JOURNAL_STREAM names its device and inode), every
// line of it starts with the syslog priority of its level, "<3>" for error to "<7>"
// for debug, which the journal takes as the priority and strips; otherwise the
// bytes are the line's alone.
std::unique_ptr<Writer> NewStderrWriter();

// Keeps the warning, info and debug lines this thread logs until the outermost
// batch ends, then writes them with one output call: for the burst of lines of a
// request that never waits (a scrape answered from the cache), one write and one
// lock instead of one per line. Errors and worse go out at once, after the lines
// held before them. Only around code that does not block, or lines would appear
// late.
class LineBatch {
 public:
  LineBatch() noexcept;
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  LineBatch(LineBatch&&) = delete;
  LineBatch& operator=(LineBatch&&) = delete;
};

// The syslog priority the journal records for `level`: 2 for panic and fatal, 3
// error, 4 warning, 6 info, 7 debug and trace.
int SyslogPriority(Level level);

// True when standard error is the stream JOURNAL_STREAM ("device:inode") names.
bool StderrIsJournal();

// Logs one entry: the one entry point all the helpers below end in. Nothing is
// formatted or written when `level` does not pass the current level.
void Log(Level level, const SourceLocation& location, Fields fields, std::string message);

// --- Logging ----------------------------------------------------------------

#define VEMORA_LOGGER_LEVEL_FN(Name, LevelValue)                                                \
  template <typename... Args>                                                                   \
  void Name(FormatOf<Args...> format, Args&&... args) {                                         \
    if (!Enabled(LevelValue)) return;                                                           \
    Log(LevelValue, format.location, {}, fmt::format(format.str, std::forward<Args>(args)...)); \
  }

VEMORA_LOGGER_LEVEL_FN(Errorf, Level::Error)
VEMORA_LOGGER_LEVEL_FN(Warnf, Level::Warning)
VEMORA_LOGGER_LEVEL_FN(Infof, Level::Info)
VEMORA_LOGGER_LEVEL_FN(Debugf, Level::Debug)
// The printf-style call without a level: info.
VEMORA_LOGGER_LEVEL_FN(Printf, Level::Info)
#undef VEMORA_LOGGER_LEVEL_FN

// A line with named fields: WithFields({{"method", "GET"}, {"error", err}}).Errorf("...").
class FieldLogger {
 public:
  explicit FieldLogger(Fields fields) : fields_(std::move(fields)) {}

#define VEMORA_LOGGER_FIELD_FN(Name, LevelValue)               \
  template <typename... Args>                                  \
  void Name(FormatOf<Args...> format, Args&&... args) const {  \
    if (!Enabled(LevelValue)) return;                          \
    Log(LevelValue, format.location, fields_,                  \
        fmt::format(format.str, std::forward<Args>(args)...)); \
  }
  VEMORA_LOGGER_FIELD_FN(Errorf, Level::Error)
  VEMORA_LOGGER_FIELD_FN(Warnf, Level::Warning)
  VEMORA_LOGGER_FIELD_FN(Infof, Level::Info)
  VEMORA_LOGGER_FIELD_FN(Debugf, Level::Debug)
#undef VEMORA_LOGGER_FIELD_FN

 private:
  Fields fields_;
};

inline FieldLogger WithFields(Fields fields) {
  return FieldLogger(std::move(fields));
}

// Writes the filled format to standard output, adding no line end, then logs the
// same text at info level. The standard-output text is written whatever the level.
void WriteStdout(std::string_view text);
template <typename... Args>
void LogOutput(FormatOf<Args...> format, Args&&... args) {
  std::string text = fmt::format(format.str, std::forward<Args>(args)...);
  WriteStdout(text);
  if (Enabled(Level::Info)) Log(Level::Info, SourceLocation::current(), {}, std::move(text));
}

}  // namespace vemora::logger
