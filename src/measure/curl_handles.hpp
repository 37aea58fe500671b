/*
 * A unique_ptr runs the matching libcurl cleanup on destruction or reset and skips a null handle,
 * so a failed init needs none.
 */
#pragma once

// Owning handles for libcurl's C objects.

#include <curl/curl.h>

#include <memory>

namespace vemora::measure {

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
// The share must outlive the easy handles attached to it: curl_share_cleanup refuses one still in
// use.
struct CurlShareDeleter {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

}  // namespace vemora::measure
