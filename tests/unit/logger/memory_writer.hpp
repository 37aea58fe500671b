#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace vemora::logger::testing {

// Lines written through a MemoryWriter; shared so the test keeps them after the
// logger has dropped the writer.
struct MemoryLines {
  std::mutex mu;
  std::vector<std::string> lines;
  int failuresLeft = 0;  // the next writes that fail
  std::string failure;

  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class MemoryWriter final : public Writer {
 public:
  explicit MemoryWriter(std::shared_ptr<MemoryLines> sink) : sink_(std::move(sink)) {}
  Result Write(std::string_view line) override {
    std::lock_guard lock(sink_->mu);
    if (sink_->failuresLeft > 0) {
      --sink_->failuresLeft;
      return {0, vemora::Error(sink_->failure)};
    }
    sink_->lines.emplace_back(line);
    return {line.size(), {}};
  }

 private:
  std::shared_ptr<MemoryLines> sink_;
};

// Puts the logger back into its console form on standard error.
inline void RestoreConsoleLog() {
  SetOutput(NewStderrWriter());
  SetReportCaller(false);
  InitDefaultLog();
}

}  // namespace vemora::logger::testing
