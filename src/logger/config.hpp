#pragma once

#include <chrono>
#include <string>

namespace vemora::logger {

// The log settings of the configuration file ("log:"). Only Level and LogPath are
// used; MaxSize and MaxAge are decoded and ignored (the rotating file has fixed
// limits).
struct Config {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  std::chrono::nanoseconds MaxAge{0};

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace vemora::logger
