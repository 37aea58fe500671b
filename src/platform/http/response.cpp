/*
 * Gathers a handler's status, headers and body in memory, then turns them into the text that goes
 * on the wire. The first status set is the one that counts, and a write without one settles on
 * 200. SerializeHead has to run before TakeBody, since it measures Content-Length from the body
 * that TakeBody moves away. A request that could not be read has no writer, so its reply is built
 * from the status alone.
 */
#include "platform/http/response.hpp"

#include <array>
#include <ctime>

namespace vemora::http {
namespace {

// Formatted once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // last starts at 0, so a thread's first call formats the text.
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::array<char, 64> buf{};
    std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf.data(), n);
    last = now;
  }
  return text;
}

}  // namespace

void BufferedWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Error BufferedWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_)) {
    return Error("http: request method or response status code does not allow body");
  }
  body_.append(data);
  return {};
}

void BufferedWriter::RunBlocking(std::function<void()> work) {
  if (onOwnThread_) {
    work();
    return;
  }
  // Replaces work left by an earlier call: a writer holds one piece at a time.
  blockingWork_ = std::move(work);
}

bool BufferedWriter::BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string BufferedWriter::SerializeHead(bool keepAlive, bool http10) {
  if (status_ == 0) status_ = 200;
  Header& h = headers_;
  if (BodyAllowed(status_)) {
    // Overrides a length the handler set itself. An answer to HEAD keeps the length its body would
    // have had.
    h.Set("Content-Length", std::to_string(body_.size()));
  } else {
    h.Del("Content-Length");
  }
  if (!h.Has("Date")) h.Set("Date", httpDate());
  if (!keepAlive) {
    h.Set("Connection", "close");
  } else if (http10) {
    h.Set("Connection", "keep-alive");
  }
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  std::string_view reason = StatusText(status_);
  // 299 has no text of its own, so its line reads "HTTP/1.1 299 status code 299".
  out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
  out += "\r\n";
  for (const auto& [key, value] : h.Fields()) {
    out += key;
    out += ": ";
    // A line break inside a value would split the header.
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string BufferedWriter::TakeBody(bool head) {
  if (head || !BodyAllowed(status_)) return {};
  return std::move(body_);
}

std::string RawErrorReply(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  // No Content-Length is given: the close marks where the body ends.
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace vemora::http
