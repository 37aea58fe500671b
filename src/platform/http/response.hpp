#pragma once

// Answers as the server sends them: the writer handlers fill, and its wire form.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vemora::http {

// The answer a handler builds; sent whole once the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  // Once the status is out, changes go to a scratch copy that is never sent.
  Header& Headers() override { return status_ == 0 ? headers_ : late_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  // Keeps `work` for the server to run on the blocking pool, unless the writer is
  // already there.
  void RunBlocking(std::function<void()> work) override;

  [[nodiscard]] int Status() const { return status_; }
  // Taken by the server: the work that RunBlocking asked for, or empty.
  std::function<void()> TakeBlockingWork() { return std::move(blockingWork_); }
  // The work runs on a pool thread from now on: RunBlocking runs at once.
  void OnOwnThread() { onOwnThread_ = true; }
  // Head (with Content-Length, Date and Connection as needed) for the wire.
  [[nodiscard]] std::string SerializeHead(bool keepAlive, bool http10);
  // The body to send: none for HEAD or a status without one.
  std::string TakeBody(bool head);

  static bool BodyAllowed(int status);

 private:
  int status_ = 0;
  Header headers_;
  Header late_;
  std::string body_;
  std::function<void()> blockingWork_;
  bool onOwnThread_ = false;
};

// The reply to a request that could not be read; the connection closes after it.
std::string RawErrorReply(int status);

}  // namespace vemora::http
