#pragma once

// Request-target helpers shared by the router and the server.

#include <string>
#include <string_view>

namespace vemora::http {

// Splits an origin-form ("/a/b?q") or absolute-form ("http://h/a?q") target into
// its percent-decoded path and its raw query. False for any other form or a bad
// escape.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery);

// Escapes a path for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace vemora::http
