/*
 * Answers each URL question with a fresh libcurl URL handle: setting the text parses it, then one
 * part is read back. The unique_ptr wrappers free handles and returned strings on every path.
 */
#include "measure/endpoint_url.hpp"

#include <curl/curl.h>

#include <memory>

namespace vemora::measure {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct TextDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, TextDeleter>;

// Empty both when libcurl reports an error and when the part is absent; the text is copied out
// before libcurl's buffer is freed.
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK) return {};
  const CurlText text(raw);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

Error CheckEndpointURL(std::string_view url) {
  const UrlHandle u(curl_url());
  if (!u) return Error("out of memory");
  // A string_view need not end in a null byte, which curl_url_set relies on.
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  if (part(u.get(), CURLUPART_SCHEME) != "https") return Error("not an https URL");
  return {};
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  const UrlHandle u(curl_url());
  if (!u) return {};
  const unsigned int flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  // The second set resolves against the URL the handle already holds: base path /a/b with location
  // c gives /a/c.
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
    return {};
  }
  return part(u.get(), CURLUPART_URL);
}

std::string SchemeOf(const std::string& url) {
  const UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return part(u.get(), CURLUPART_SCHEME);
}

}  // namespace vemora::measure
