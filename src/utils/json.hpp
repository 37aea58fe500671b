#pragma once

#include <string>
#include <string_view>

namespace vemora::utils {

// Appends `s` as a JSON string, quotes included. Besides the escapes JSON requires,
// "<", ">" and "&" become \u003c, \u003e and \u0026, and U+2028 and U+2029 their
// \u escapes, so that the text is also safe inside HTML and JavaScript.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vemora::utils
