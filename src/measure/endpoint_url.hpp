#pragma once

// Endpoint URLs as libcurl itself reads them.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vemora::measure {

// Empty when `url` can serve as a measurement endpoint: an absolute https URL
// that libcurl's URL parser accepts as it is (so "https://h<o>st/post" fails
// with "Bad hostname"). Otherwise the parser's reason, or "not an https URL".
Error CheckEndpointURL(std::string_view url);

// `location` of an answer to `base`, resolved as libcurl follows it (relative
// references allowed, unsafe bytes percent-encoded); empty when it cannot be.
std::string ResolveLocation(const std::string& base, const std::string& location);

// The scheme of an absolute URL in lower case ("https"); empty when there is none.
std::string SchemeOf(const std::string& url);

}  // namespace vemora::measure
