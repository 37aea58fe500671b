/*
 * Drives the process-wide logger through its free functions and checks the text that comes out,
 * from level words and line formats to failing writers, batches and journal priorities. A test
 * installs a writer with Init or SetOutput, logs some lines, then reads them back from a shared
 * MemoryLines, from a captured standard stream or from a real file. Init with a writer also brings
 * in the file format, so tests that compare bare messages call SetFormatter after it. Because the
 * logger is global, the fixture puts the console form back after every test.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "logger/file_rotator.hpp"
#include "logger/text_formatter.hpp"
#include "memory_writer.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace vemora::logger {
namespace {

using testing::MemoryLines;
using testing::MemoryWriter;

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::RestoreConsoleLog(); }

  // File phase into memory, as setupLog does with the rotating file.
  std::shared_ptr<MemoryLines> initFile(std::string_view level) {
    // The test and the writer share the sink, while Init takes the writer itself. The writer is in
    // place before a bad level word is reported, so those warnings land in this sink too.
    auto sink = std::make_shared<MemoryLines>();
    Init(std::make_unique<MemoryWriter>(sink), level);
    return sink;
  }

  // Counter for CountingFormatter, which keeps a reference to it. As a fixture member it outlives
  // the test body and is still there when TearDown replaces the formatter.
  int formats_ = 0;
};

struct LevelWordCase {
  std::string word;
  Level level;
  // Expected warnings, empty for a word that is accepted.
  std::vector<std::string> lines;
};

class LevelWordTest : public LoggerTest, public ::testing::WithParamInterface<LevelWordCase> {};

TEST_P(LevelWordTest, SelectsTheLevel) {
  vemora::testing::LogCapture capture(Level::Debug);
  // A null writer leaves the current output in place, so the warnings about a bad word reach the
  // capture instead of a new file.
  Init(nullptr, GetParam().word);
  EXPECT_EQ(GetLevel(), GetParam().level);
  EXPECT_EQ(capture.Lines(), GetParam().lines);
}

// Takes the word in lower case because the logger reports it that way: "ERROR" is named as "error"
// in the first line.
std::vector<std::string> unknownLines(const std::string& lowered) {
  return {"WARNING unknown log level: " + lowered + ", use default level: warn",
          "WARNING support level is [debug,info,warn]"};
}

// Case is ignored but nothing else is forgiven: " info" with its leading space is unknown, and so
// is "warning", although the level it resembles is the one chosen. Unknown words fall back to
// Level::Warning, even "error", which would otherwise suggest a stricter level.
INSTANTIATE_TEST_SUITE_P(
    Words, LevelWordTest,
    ::testing::Values(
        LevelWordCase{"info", Level::Info, {}}, LevelWordCase{"INFO", Level::Info, {}},
        LevelWordCase{"Info", Level::Info, {}}, LevelWordCase{"debug", Level::Debug, {}},
        LevelWordCase{"DEBUG", Level::Debug, {}}, LevelWordCase{"warn", Level::Warning, {}},
        LevelWordCase{"Warn", Level::Warning, {}},
        LevelWordCase{"warning", Level::Warning, unknownLines("warning")},
        LevelWordCase{"error", Level::Warning, unknownLines("error")},
        LevelWordCase{"ERROR", Level::Warning, unknownLines("error")},
        LevelWordCase{"", Level::Warning, unknownLines("")},
        LevelWordCase{" info", Level::Warning, unknownLines(" info")}));

TEST_F(LoggerTest, UnknownLevelWordWarnsInTheNewOutputInTheFileFormat) {
  auto sink = initFile("Error");
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 2u);
  // Brackets, a timestamp with optional fraction and either Z or an offset, then the caller. The
  // caller is logger.cpp because the logger itself issues these warnings. regex_match has to cover
  // the whole line, so each pattern below ends with the line feed.
  const std::string prefix =
      R"(\[WARNING\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[.*logger\.cpp:\d+\]:  )";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(prefix + "unknown log level: error, use default level: warn\n")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(prefix + R"(support level is \[debug,info,warn\]\n)")))
      << lines[1];
}

TEST_F(LoggerTest, FileLinesNameTheCallingStatement) {
  auto sink = initFile("info");
  // Must stay directly above the Infof call: the +1 stands for the next source line, and anything
  // put between the two makes the expected number wrong.
  const auto line = __LINE__ + 1;
  Infof("Server is running on {}:{}", "127.0.0.1", 9119);
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 1u);
  // The path relative to the source tree, whatever folder the build ran in.
  const std::string where = "  [tests/unit/logger/logger_test.cpp:" + std::to_string(line) + "]:  ";
  EXPECT_NE(lines[0].find(where + "Server is running on 127.0.0.1:9119\n"), std::string::npos)
      << lines[0];
}

struct Probe {};
// Counts how often a Probe is turned into text. It sits at namespace scope because fmt calls a
// const format function on a formatter object the test never sees.
int probeFormats = 0;

}  // namespace
}  // namespace vemora::logger

// Both namespaces are closed first, since a specialization of fmt::formatter must be declared in a
// namespace enclosing the template. Parsing is inherited from the string_view formatter, and it
// has to be defined before the first log call that formats a Probe.
template <>
struct fmt::formatter<vemora::logger::Probe> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vemora::logger::Probe&, Context& ctx) const {
    ++vemora::logger::probeFormats;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace vemora::logger {
namespace {

// Returns the bare message, with no time, level, caller or line end. Tests that use it therefore
// put "\n" into the message themselves and can compare whole lines exactly.
class CountingFormatter final : public Formatter {
 public:
  explicit CountingFormatter(int& count) : count_(count) {}
  std::string Format(const Entry& entry) override {
    ++count_;
    return entry.message;
  }

 private:
  int& count_;
};

// Two counters watch two stages: probeFormats the rendering of arguments, formats the building of
// the log line. A disabled level has to stop both, so a costly argument costs no formatting when
// its line is not wanted.
TEST_F(LoggerTest, LinesBelowTheLevelAreNeverFormatted) {
  auto sink = initFile("warn");
  int formats = 0;
  SetFormatter(std::make_unique<CountingFormatter>(formats));
  // Reset here because the counter outlives the test, and a repeated run in the same process would
  // start from the old value.
  probeFormats = 0;
  ::testing::internal::CaptureStdout();
  Infof("{}", Probe{});
  Debugf("{}", Probe{});
  Printf("{}", Probe{});
  WithFields({{"k", std::string("v")}}).Infof("{}", Probe{});
  LogOutput("{}", Probe{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "probe");
  EXPECT_EQ(probeFormats, 1);  // LogOutput's standard-output text only
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(sink->Get().empty());

  // Warning and error pass the "warn" level, so the formatter runs once for each of these two
  // lines.
  Warnf("{}", Probe{});
  WithFields({{"k", std::string("v")}}).Errorf("e");
  EXPECT_EQ(formats, 2);
  EXPECT_EQ(sink->Get(), (std::vector<std::string>{"probe", "e"}));
}

TEST_F(LoggerTest, LogOutputWritesStdoutWithoutLineEndAndLogsAtInfo) {
  auto sink = initFile("info");
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down server...");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...");
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 1u);
  // The caller is a position in logger.hpp, not in this file, because LogOutput logs from inside
  // the header. The line feed appears only in the log line; standard output got the text without
  // one.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\[INFO\] \S+  \[.*logger/logger\.hpp:\d+\]:  Shutting down server\.\.\.\n)")))
      << lines[0];
}

// A writer without a fallback: every failed line is reported and dropped.
TEST_F(LoggerTest, FailedWriteIsReportedOnStderrAndTheLineDropped) {
  auto sink = initFile("info");
  {
    // MemoryWriter::Write reads and changes these fields under the same mutex. The lock is
    // released before logging, as Write takes it again and the mutex is not recursive.
    std::lock_guard lock(sink->mu);
    sink->failuresLeft = 2;
    sink->failure = "open /x/y: no such file or directory";
  }
  ::testing::internal::CaptureStderr();
  // With failuresLeft at 2, "first" and "second" use up the failures and "third" is stored. The
  // identical error is printed twice, unlike with a writer that has a fallback hint.
  Infof("first");
  Errorf("second");
  Infof("third");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, open /x/y: no such file or directory\n"
            "Failed to write to log, open /x/y: no such file or directory\n");
  auto lines = sink->Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":  third\n"), std::string::npos);
}

// A writer that falls back (the log file): the first failure is reported with the
// hint, repeats of the same error are not, and every line reaches standard error.
// A line that gets through ends the run; the next failure is reported again, its
// hint not.
class FallbackWriter final : public Writer {
 public:
  explicit FallbackWriter(std::shared_ptr<testing::MemoryLines> sink) : inner_(std::move(sink)) {}
  Result Write(std::string_view line) override { return inner_.Write(line); }
  // The one difference from MemoryWriter: having a hint is what turns on the fallback to standard
  // error and the muting of repeated reports.
  [[nodiscard]] std::string FallbackHint() const override { return "hint: choose another file"; }

 private:
  testing::MemoryWriter inner_;
};

TEST_F(LoggerTest, FailingLogFileReportsOnceAndKeepsTheLinesOnStderr) {
  auto sink = std::make_shared<testing::MemoryLines>();
  Init(std::make_unique<FallbackWriter>(sink), "info");
  SetFormatter(std::make_unique<CountingFormatter>(formats_));
  // Makes the next n writes fail with the given error. Writes after those succeed again without
  // another call.
  const auto fail = [&](int n, const std::string& error) {
    std::lock_guard lock(sink->mu);
    sink->failuresLeft = n;
    sink->failure = error;
  };
  fail(3, "mkdir /var/log/x: permission denied");
  ::testing::internal::CaptureStderr();
  // All three writes fail with one error: the report and hint come once, ahead of the first line,
  // and the lines follow in order.
  Infof("one\n");
  Errorf("two\n");
  Infof("three\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, mkdir /var/log/x: permission denied\n"
            "hint: choose another file\n"
            "one\ntwo\nthree\n");
  // Another error is news; then the file takes lines again.
  fail(1, "open /var/log/x/y.log: no space left on device");
  ::testing::internal::CaptureStderr();
  Infof("four\n");
  Infof("five\n");
  Infof("six\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, open /var/log/x/y.log: no space left on device\n"
            "four\n");
  EXPECT_EQ(sink->Get(), (std::vector<std::string>{"five\n", "six\n"}));
  // After a good line, the same error as before is reported again.
  fail(2, "open /var/log/x/y.log: no space left on device");
  ::testing::internal::CaptureStderr();
  Infof("seven\n");
  Infof("eight\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, open /var/log/x/y.log: no space left on device\n"
            "seven\neight\n");
}

// A batch holds its own thread's lines, in order, until the outermost one ends;
// an error goes out at once with the lines held before it; other threads' lines
// are not held.
TEST_F(LoggerTest, LineBatchHoldsThisThreadsLinesUntilItEnds) {
  auto sink = initFile("info");
  SetFormatter(std::make_unique<CountingFormatter>(formats_));
  {
    LineBatch outer;
    Infof("one\n");
    Warnf("two\n");
    EXPECT_TRUE(sink->Get().empty());
    // The new thread has no batch open, so its line goes straight to the writer. Joining at once
    // fixes its place ahead of the held lines.
    std::thread([] { Infof("elsewhere\n"); }).join();
    EXPECT_EQ(sink->Get(), (std::vector<std::string>{"elsewhere\n"}));
    // The error releases "one" and "two" before itself, which keeps the thread's own order. The
    // batch stays open afterwards, so later lines are held again.
    Errorf("three\n");
    EXPECT_EQ(sink->Get(), (std::vector<std::string>{"elsewhere\n", "one\n", "two\n", "three\n"}));
    {
      // Ending the inner batch releases nothing: the sink still has 4 lines after this block, and
      // "four" arrives when outer ends.
      LineBatch inner;
      Infof("four\n");
    }
    // Below the info level, so it is dropped rather than held and is absent from the final list.
    Debugf("not at this level\n");
    EXPECT_EQ(sink->Get().size(), 4u);
  }
  EXPECT_EQ(sink->Get(),
            (std::vector<std::string>{"elsewhere\n", "one\n", "two\n", "three\n", "four\n"}));
}

// Held lines that fail are reported as lines written one by one are.
TEST_F(LoggerTest, HeldLinesThatFailAreReportedAsSingleLinesAre) {
  auto sink = initFile("info");
  SetFormatter(std::make_unique<CountingFormatter>(formats_));
  {
    std::lock_guard lock(sink->mu);
    sink->failuresLeft = 1;
    sink->failure = "write /x/y: no space left on device";
  }
  ::testing::internal::CaptureStderr();
  {
    // Held lines are written one at a time when the batch ends. The single failure takes "first",
    // and "second" still gets through; one joined write would have lost both. Standard error is
    // captured around the whole block because the report comes only as the batch is destroyed.
    LineBatch batch;
    Infof("first\n");
    Infof("second\n");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, write /x/y: no space left on device\n");
  EXPECT_EQ(sink->Get(), (std::vector<std::string>{"second\n"}));
}

// Standard error redirected to a file of its own while the object lives.
class StderrToFile {
 public:
  StderrToFile() {
    // A writable array, since mkstemp replaces the X characters in place; the name is copied to
    // path_ only after that.
    char name[] = "/tmp/stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    // Keeps a second descriptor for the real standard error before dup2 replaces it, so the
    // destructor has something to restore.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would restore and close the same descriptors a second time.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // "device:inode", as systemd writes JOURNAL_STREAM.
  [[nodiscard]] std::string Id() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  [[nodiscard]] std::string Text() const {
    // Opens the file by path to get a read position of its own; fd_ shares its offset with the
    // redirected standard error.
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Lines to standard error carry the syslog priority of their level, line by line,
// only when standard error is the stream JOURNAL_STREAM names; otherwise the bytes
// are the same as ever.
TEST_F(LoggerTest, JournalGetsThePriorityOfEveryLine) {
  const char* saved = std::getenv("JOURNAL_STREAM");
  // Copied at once, because the pointer from getenv may not survive the setenv calls below. An
  // empty optional tells "was unset" apart from "was set to an empty text".
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    std::string name;
    // A function rather than a string, as the device and inode are known only once the redirection
    // exists.
    std::function<std::string(const StderrToFile&)> stream;  // "" unsets it
    bool prefixed;
  };
  // For an id such as 5:123, "another stream" yields 5:1231, a well-formed id of a different
  // inode, and "malformed" yields 5:123x, which must not match merely because it begins with the
  // right digits.
  const std::vector<Case> cases = {
      {"unset", [](const StderrToFile&) { return std::string(); }, false},
      {"another stream", [](const StderrToFile& f) { return f.Id() + "1"; }, false},
      {"malformed", [](const StderrToFile& f) { return f.Id() + "x"; }, false},
      {"standard error", [](const StderrToFile& f) { return f.Id(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrToFile err;
    const std::string stream = c.stream(err);
    if (stream.empty()) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }
    Init(NewLogWriter(""), "debug");
    SetFormatter(std::make_unique<CountingFormatter>(formats_));
    Errorf("e\n");
    Warnf("w\n");
    // One message with two lines gets a prefix on both, "<6>two" and "<6>lines"; otherwise the
    // second would reach the journal without a priority.
    Infof("two\nlines\n");
    Debugf("d\n");
    // A failure report from a writer that keeps no line goes the same way.
    auto sink = std::make_shared<testing::MemoryLines>();
    sink->failuresLeft = 1;
    sink->failure = "broken";
    SetOutput(std::make_unique<MemoryWriter>(sink));
    // The lost line was info, but the report about it carries priority 3, that of an error.
    Infof("lost\n");
    // Drops the writers while err still holds the redirection, before its destructor puts the real
    // standard error back.
    testing::RestoreConsoleLog();
    EXPECT_EQ(err.Text(), c.prefixed ? "<3>e\n<4>w\n<6>two\n<6>lines\n<7>d\n"
                                       "<3>Failed to write to log, broken\n"
                                     : "e\nw\ntwo\nlines\nd\nFailed to write to log, broken\n");
  }
  // The environment belongs to the whole process, so later tests would see the last case's value.
  // The checks above are EXPECT, so a failing case still gets here.
  if (before) {
    ::setenv("JOURNAL_STREAM", before->c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

// These numbers are the ones in the "<3>" style prefixes. Lower is more severe; Panic shares 2
// with Fatal, and Trace shares 7 with Debug.
TEST(SyslogPriorityTest, FollowsTheLevel) {
  EXPECT_EQ(SyslogPriority(Level::Panic), 2);
  EXPECT_EQ(SyslogPriority(Level::Fatal), 2);
  EXPECT_EQ(SyslogPriority(Level::Error), 3);
  EXPECT_EQ(SyslogPriority(Level::Warning), 4);
  EXPECT_EQ(SyslogPriority(Level::Info), 6);
  EXPECT_EQ(SyslogPriority(Level::Debug), 7);
  EXPECT_EQ(SyslogPriority(Level::Trace), 7);
}

// The configured log path picks the file phase's output; the line format is the
// file format either way.
TEST_F(LoggerTest, EmptyLogPathSendsFileFormatLinesToStandardError) {
  namespace fs = std::filesystem;
  const vemora::testing::TempDir dir;
  const std::string file = dir.path() + "/vemora_exporter.log";
  // The dots and backslashes of __FILE__ are escaped so that they match literally: logger_test.cpp
  // becomes logger_test\.cpp in the pattern.
  const std::string prefix =
      R"(\[(INFO|ERROR)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[)" +
      std::regex_replace(std::string(__FILE__), std::regex(R"([.\\])"), R"(\$&)") + R"(:\d+\]: )";
  // Without fields, two spaces separate the colon from the message. With fields, "method=GET"
  // follows the first space and two more spaces precede the message.
  const std::regex lines(prefix + " started\n" + prefix + "method=GET  failed\n");
  // The empty path has to go first: its case checks that the file does not exist, and the second
  // case creates it.
  for (const std::string& path : {std::string(), file}) {
    SCOPED_TRACE("log path \"" + path + "\"");
    Init(NewLogWriter(path), "info");
    ::testing::internal::CaptureStderr();
    Infof("started");
    WithFields({{"method", std::string("GET")}}).Errorf("failed");
    const std::string err = ::testing::internal::GetCapturedStderr();
    testing::RestoreConsoleLog();
    // In the empty-path case there is no file to open, so written stays empty and is not looked
    // at.
    std::ifstream in(file);
    std::stringstream written;
    written << in.rdbuf();
    if (path.empty()) {
      EXPECT_TRUE(std::regex_match(err, lines)) << err;
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(std::regex_match(written.str(), lines)) << written.str();
    }
  }
}

TEST_F(LoggerTest, ConsolePhaseUsesTheConsoleFormatWithoutCaller) {
  auto sink = initFile("info");
  SetReportCaller(false);
  SetFormatter(std::make_unique<ConsoleFormatter>([] { return false; }));
  // The second Init has no writer, so it changes the level and keeps the sink and the console
  // formatter set above. Its two warnings are the first lines in the sink, as "info" produced
  // none.
  Init(nullptr, "nonsense");
  // Fields are given with path first but come out sorted by key, method before path.
  WithFields({{"path", std::string("/healthz")}, {"method", std::string("GET")}})
      .Errorf("bad {}", 1);
  auto lines = sink->Get();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "level=warning msg=\"unknown log level: nonsense, use default level: warn\"\n",
                "level=warning msg=\"support level is [debug,info,warn]\"\n",
                "level=error msg=\"bad 1\" method=GET path=/healthz\n"}));
}

}  // namespace
}  // namespace vemora::logger
