#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.hpp"
#include "utils/error.hpp"

namespace vemora::logger {

// Appends log lines to the file at a base path and rotates it when, before a
// write, its counted size exceeds `maxSize` bytes or its age exceeds `maxAge`:
// backups "<path>.1" (newest) to "<path>.4" (oldest) shift up, ".4" is dropped and
// a new empty base file starts. The file is opened at the first write, not before.
// Every failure is returned from Write (the logger reports it and drops the line);
// the next Write starts over, reopening or creating the base file. A line that
// fails part-way is taken back out of the file (or, failing that, ended with a
// line feed), so the next line starts on a line of its own and the counted size
// matches the file.
//
// Ownership and threading: owns its open file. No lock of its own: the logger
// calls it under its lock, one Write at a time; do not call it any other way.
class FileRotator final : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Prefer NewFileRotator. `now` gives the current time (injected by tests).
  FileRotator(std::string basePath, std::int64_t maxSize, std::chrono::nanoseconds maxAge,
              Clock now);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  Result Write(std::string_view line) override;
  // Consecutive lines that no rotation falls between go out in one write; a write
  // that fails is taken back out whole, and its lines count as not written.
  std::size_t WriteLines(std::span<const std::string> lines) override;
  // Names the file and how to choose another; while it cannot be written, the
  // logger keeps the lines on standard error.
  [[nodiscard]] std::string FallbackHint() const override;
  // Closes the current file, if one is open. The service never calls it.
  vemora::Error Close();

  // "<basePath>.<n>".
  std::string getLogPath(int n) const;

 private:
  vemora::Error setupCurrent();
  bool shouldRotate() const;
  vemora::Error rotate();
  vemora::Error createCurrent();
  vemora::Error writeAll(std::string_view text, std::size_t& done);

  std::string basePath;
  std::int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  int current = -1;  // file descriptor, -1 when no file is open
  std::int64_t size = 0;
  std::chrono::system_clock::time_point startTime;
  int keepFiles = 5;
  Clock now_;
};

// A rotator for `path` with no file open; creates the directory of `path` (mode
// 0755 less the umask, with missing parents) when it does not exist. A failure
// is left to the first write, which tries once more and reports the mkdir error. `now` defaults to
// the system clock.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now = {});

// The service's rotator: `path`, 10485760 bytes, 7 days.
std::unique_ptr<FileRotator> NewConfig(std::string path);

// The output of the file phase for the configured `path`: the service's rotator,
// or standard error when `path` is empty, so that a service manager's journal
// collects the file-format lines.
std::unique_ptr<Writer> NewLogWriter(std::string path);

// The system's text for `errnum` in lower case, e.g. "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace vemora::logger
