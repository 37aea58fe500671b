#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace vemora::testing {

// Sends every log line, as "LEVEL message" (fields left out), to memory for the
// lifetime of the object, at the given level. Restores the console form afterwards.
class LogCapture {
 public:
  explicit LogCapture(logger::Level level = logger::Level::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines so far, without their line ends.
  std::vector<std::string> Lines() const;
  // True when some line equals `line` exactly.
  bool Contains(const std::string& line) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// The lines of `lines` that start with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix);

}  // namespace vemora::testing
