/*
 * Redirects the logger's output into memory so that tests can inspect it. Constructing a
 * LogCapture installs a formatter and a writer; each line written then lands in a sink that the
 * writer and the LogCapture share, guarded by one mutex. Readers work on a copy taken under that
 * lock, so logging may go on meanwhile. Destruction puts the default log set-up back.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <cctype>

namespace vemora::testing {

struct LogCapture::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

class CaptureWriter final : public logger::Writer {
 public:
  explicit CaptureWriter(std::shared_ptr<LogCapture::Sink> sink) : sink_(std::move(sink)) {}
  Result Write(std::string_view line) override;

 private:
  // Shared with the LogCapture, so the sink lives as long as either of them needs it.
  std::shared_ptr<LogCapture::Sink> sink_;
};

class LevelMessageFormatter final : public logger::Formatter {
 public:
  std::string Format(const logger::Entry& entry) override {
    std::string level(logger::LevelText(entry.level));
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return level + " " + entry.message;
  }
};

}  // namespace

logger::Writer::Result CaptureWriter::Write(std::string_view line) {
  std::lock_guard lock(sink_->mu);
  sink_->lines.emplace_back(line);
  return {line.size(), {}};
}

LogCapture::LogCapture(logger::Level level) : sink_(std::make_shared<Sink>()) {
  logger::SetFormatter(std::make_unique<LevelMessageFormatter>());
  logger::SetOutput(std::make_unique<CaptureWriter>(sink_));
  logger::SetReportCaller(false);
  logger::SetLevel(level);
}

LogCapture::~LogCapture() {
  logger::InitDefaultLog();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

bool LogCapture::Contains(const std::string& line) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A search from position 0 backwards can only match at the start, so this tests the prefix
    // without scanning the line.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace vemora::testing
