#include "server/request.hpp"

namespace vemora::server {

void Request::Fail(int code) {
  ResponseWriter.Headers().Set("Content-Type", "text/html");
  ResponseWriter.WriteHeader(code);
  // Nothing is left to do when the client is gone.
  if (ResponseWriter.Write(Error.Message())) return;
}

}  // namespace vemora::server
