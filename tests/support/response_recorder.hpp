#pragma once

#include <string>

#include "platform/http/http.hpp"

namespace vemora::testing {

// A ResponseWriter that keeps what a handler wrote, for handler tests without
// sockets. `failWrites` makes every Write fail as a vanished client would.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Error Write(std::string_view data) override {
    if (status == 0) status = 200;
    if (failWrites) return Error("write tcp 127.0.0.1:9119->127.0.0.1:50000: broken pipe");
    body.append(data);
    return {};
  }
  void RunBlocking(std::function<void()> work) override {
    ++blockingRuns;
    work();
  }

  http::Header headers;
  int status = 0;
  std::string body;
  bool failWrites = false;
  int blockingRuns = 0;
};

inline http::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RawQuery = std::move(query);
  r.RequestURI = r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  r.Proto = "HTTP/1.1";
  return r;
}

}  // namespace vemora::testing
