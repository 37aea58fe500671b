#pragma once

#include <string>

#include "metrics.pb.h"
#include "utils/error.hpp"

namespace vemora::prom {

// Appends one family in the text exposition format 0.0.4 to `out`: the HELP line
// (when the family has a help text), the TYPE line, then one line per sample.
// Written without streams, so the global locale has no say in any number. Fails,
// leaving `out` unchanged, for a family without name or samples, a sample whose
// value does not match the family's type, or a type the format cannot express.
Error WriteText(std::string& out, const io::prometheus::client::MetricFamily& family);

// The help text with backslash and line feed escaped.
std::string EscapeHelp(const std::string& help);

}  // namespace vemora::prom
