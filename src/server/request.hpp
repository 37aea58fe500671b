#pragma once

#include <functional>
#include <vector>

#include "platform/http/http.hpp"
#include "utils/error.hpp"

namespace vemora::server {

struct Request;

// A middleware: lets the request pass by doing nothing, or answers it through
// Fail and leaves the reason in Error.
using HandlerFunc = std::function<void(Request&)>;

// One request on its way through the middleware list. Lives on the stack of the
// connection that serves the request; used by one thread.
struct Request {
  // A member cannot carry its class's name, hence the underscore.
  const http::Request& Request_;
  http::ResponseWriter& ResponseWriter;
  vemora::Error Error;
  std::vector<HandlerFunc> handlers;

  // Answers with `code` and the text of Error, as HTML, without a line end.
  void Fail(int code);
};

}  // namespace vemora::server
