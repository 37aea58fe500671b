#pragma once

#include <map>
#include <string>

namespace vemora::measure {

// One measurement run's values: "ping" (whole milliseconds), "download" and
// "upload" (megabits per second). All three keys present; a failed probe holds 0.
using ResultMap = std::map<std::string, double>;

// A new map holding the three keys, each 0.
ResultMap ZeroResults();

}  // namespace vemora::measure
