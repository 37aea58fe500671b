/*
 * Checks which endpoint URLs are accepted, how a redirect's Location is resolved against its base,
 * and how a scheme is read. Acceptance is reported as an Error whose message is empty on success.
 * Resolution returns the absolute URL, or empty text when it cannot be followed.
 */
#include "measure/endpoint_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemora::measure {
namespace {

TEST(MeasureEndpointUrl, LibcurlsOwnParserDecides) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  // A URL can parse well and still be refused: http and ftp fail on the scheme alone. The scheme's
  // case does not matter, and spaces or line breaks in the path are rejected.
  const std::vector<Case> cases = {
      {"https://speed.example.net/__down?bytes=10000000", ""},
      {"https://127.0.0.1:8443/post", ""},
      {"https://[::1]:8443/post", ""},
      {"https://www.example.org", ""},
      {"HTTPS://upper.example.org/post", ""},
      {"https://h<o>st/post", "Bad hostname"},
      {"https://exa mple.com/", "Bad hostname"},
      {"https://bad\"quote.example/", "Bad hostname"},
      {"https://host:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"https://host:12ab/", "Port number was not a decimal number between 0 and 65535"},
      {"https://[::1/post", "Bad IPv6 address"},
      {"https://", "No host part in the URL"},
      {"https://host/pa th", "Bad path"},
      {"https://host/\r\nX: y", "Bad path"},
      {"http://plain.example/post", "not an https URL"},
      {"ftp://files.example/10MB.bin", "not an https URL"},
      {"not a url", "Bad scheme"},
      {"", "Bad scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Error err = CheckEndpointURL(c.url);
    EXPECT_EQ(err.Message(), c.error);
    // The error's truth value and its message must agree, so callers may test either.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  }
}

TEST(MeasureEndpointUrl, LocationsResolveAsCurlFollowsThem) {
  struct Case {
    std::string base;
    std::string location;
    std::string resolved;  // empty: cannot be followed
  };
  // Relative text replaces the last path segment, so z?q=1 on /x/y gives /x/z?q=1, and a leading
  // // keeps only the scheme. A space is encoded as %20 here, though CheckEndpointURL rejects it.
  // An http target is still resolved; its scheme is not judged at this step.
  const std::vector<Case> cases = {
      {"https://a.example/x/y", "/home", "https://a.example/home"},
      {"https://a.example/x/y", "z?q=1", "https://a.example/x/z?q=1"},
      {"https://a.example/x", "//b.example/p", "https://b.example/p"},
      {"https://a.example/x", "http://b.example:8080/", "http://b.example:8080/"},
      {"https://a.example/x", "/a b", "https://a.example/a%20b"},
      {"https://a.example/x", "https://h<o>st/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(ResolveLocation(c.base, c.location), c.resolved);
  }
  EXPECT_EQ(SchemeOf("HTTPS://a.example/"), "https");
  EXPECT_EQ(SchemeOf("http://a.example/"), "http");
  EXPECT_EQ(SchemeOf("no scheme"), "");
}

}  // namespace
}  // namespace vemora::measure
