// The parts of the HTTP layer that need no sockets: header fields, paths, the
// router and the standard replies.
#include <cctype>
#include <string>

#include "platform/http/http.hpp"
#include "platform/http/target.hpp"
#include "utils/text.hpp"

namespace vemora::http {
namespace {

// Letters, digits and the punctuation HTTP allows in a token. Callers pass an unsigned char
// because std::isalnum is undefined for negative values.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Characters a path may carry unescaped in a URL.
bool isPathChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// The value of one hex digit in either case, or -1, which ParseTarget takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes are escaped too, because redirect puts the result inside a double-quoted attribute.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Both headers are set before WriteHeader: once a BufferedWriter has its status, Headers() hands
// out a copy that is never sent.
void redirect(ResponseWriter& w, std::string_view location, int status) {
  // The same headers for GET and HEAD; the server leaves the body out for HEAD.
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Location", std::string(location));
  w.WriteHeader(status);
  if (w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) +
              "</a>.\n\n")) {
    return;
  }
}

}  // namespace

// Upper case at the start and after each '-', lower case elsewhere: "content-TYPE" becomes
// "Content-Type". Every Header method passes its key through here, which is what makes lookups
// ignore case.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : key) {
    // Keys with characters outside a token stay as sent.
    if (!isTokenChar(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Drops every value stored under the key first, so exactly one remains. The erase needs k before
// emplace moves it away.
void Header::Set(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  fields_.erase(k);
  fields_.emplace(std::move(k), std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  fields_.emplace(CanonicalHeaderKey(key), std::move(value));
}

void Header::Del(std::string_view key) {
  fields_.erase(CanonicalHeaderKey(key));
}

// A missing field and an empty one both give an empty view; Has tells them apart. The view points
// into the stored value, so it must not be used after a Set or Del of the same key.
std::string_view Header::Get(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  return it == fields_.end() ? std::string_view{} : std::string_view(it->second);
}

bool Header::Has(std::string_view key) const {
  return fields_.find(CanonicalHeaderKey(key)) != fields_.end();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Turns whatever the handler had prepared into a plain text error. A Content-Length set for
// another body is removed, and the headers are finished before WriteHeader fixes them.
void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  // A failed write leaves nothing to do: the connection is gone.
  if (w.Write(body)) return;
}

// Works on whole segments, using the list as a stack: "/a/./b//../c/" pushes a and b, pops b,
// pushes c and gives "/a/c/". The result starts with '/' even when the input does not.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.back() == '/';
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // pos may equal the size, which yields one last empty segment; the step to next + 1 then ends
  // the loop.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
      // Repeated slashes and "." add nothing.
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

// Works byte by byte: a space (0x20) becomes "%20", and '%' itself becomes "%25", so decoding the
// result restores the path.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (isPathChar(u)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// Splits a request target into a decoded path and a query left as sent: "/a%20b?x=1#f" gives "/a
// b" and "x=1". On false the outputs may already be partly written, so callers must not use them.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Absolute form ("http://host/path") is accepted as well: the host is ignored.
  std::string_view rest = target;
  if (rest.size() >= 7 && (utils::EqualFold(rest.substr(0, 7), "http://") ||
                           (rest.size() >= 8 && utils::EqualFold(rest.substr(0, 8), "https://")))) {
    rest.remove_prefix(rest.find("//") + 2);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') {
      rawQuery = std::string(rest.substr(1));
      path = "/";
      return true;
    }
  }
  // Also refuses targets such as "*" or "host:443", which name no path.
  if (rest.empty() || rest.front() != '/') return false;
  // The query is split off before any decoding, so an escaped "%3F" stays part of the path.
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  std::size_t hash = rawQuery.find('#');
  if (hash != std::string::npos) rawQuery.resize(hash);
  if (rawPath.find('#') != std::string_view::npos) rawPath = rawPath.substr(0, rawPath.find('#'));
  path.clear();
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c == '%') {
      // Both digits must exist: in "/%4" the '%' is at 1, and 1 + 2 reaches the size 3.
      if (i + 2 >= rawPath.size()) return false;
      int hi = hexValue(rawPath[i + 1]);
      int lo = hexValue(rawPath[i + 2]);
      if (hi < 0 || lo < 0) return false;
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += c;
    }
  }
  return true;
}

// Accepts only patterns in the form ServeHTTP looks up: cleaned, without a trailing slash, and
// without '%', since request paths are matched decoded. "/a/" and "/a/../b" are therefore refused.
Error Router::Handle(std::string pattern, HandlerFunction handler, bool blocking) {
  if (pattern.empty() || pattern.front() != '/' || CleanPath(pattern) != pattern ||
      (pattern != "/" && pattern.back() == '/') ||
      pattern.find_first_of("?#% \t\r\n") != std::string::npos) {
    return Errorf("http: invalid pattern \"{}\"", pattern);
  }
  // Tested before the pattern is moved into the table, while the message can still use it.
  if (routes_.contains(pattern)) {
    return Errorf("http: multiple registrations for {}", pattern);
  }
  routes_.emplace(std::move(pattern), Route{std::move(handler), blocking});
  return {};
}

// Paths match whole, not by prefix. One that is not in clean form is redirected to its clean form
// first, so a handler sees a single spelling of its path.
void Router::ServeHTTP(ResponseWriter& w, const Request& r) {
  std::string clean = CleanPath(r.Path);
  if (clean != r.Path) {
    std::string location = EscapePath(clean);
    // The path was decoded and has to be escaped again; the query never was, so it goes back
    // unchanged.
    if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
    redirect(w, location, 301);
    return;
  }
  auto it = routes_.find(r.Path);
  // The "/" route, if there is one, takes every path without a route of its own.
  if (it == routes_.end()) it = routes_.find(std::string_view("/"));
  if (it == routes_.end()) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  const Route& route = it->second;
  if (route.blocking) {
    // The closure holds references only, so the route, writer and request must outlive the work. A
    // writer already on the pool's thread runs it before this call returns.
    w.RunBlocking([&route, &w, &r] { route.handler(w, r); });
  } else {
    route.handler(w, r);
  }
}

}  // namespace vemora::http
