/*
 * Turns a scrape request's two negotiation headers into a finished HTTP response. Gathering comes
 * first, then the format is chosen and the families are encoded into the body, and compression
 * works on that finished body. Each failure leaves through errorResponse, which builds a fresh
 * reply.
 */
#include "platform/prom/handler.hpp"

#include "platform/prom/encode.hpp"
#include "platform/prom/negotiate.hpp"

namespace vemora::prom {
namespace {

// The HTTP server's standard error reply, carrying the error text.
Response errorResponse(const Error& err) {
  return {500,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "An error has occurred while serving metrics:\n\n" + err.Message() + "\n"};
}

}  // namespace

Handler::Handler(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

Response Handler::Serve(std::string_view accept, std::string_view acceptEncoding) const {
  auto [families, err] = registry_->Gather();
  if (err) return errorResponse(err);

  const Negotiated negotiated = NegotiateFormat(accept);
  Response response;
  response.headers.emplace_back("Content-Type", negotiated.ContentType());
  if (Error encodeErr = Encode(response.body, families, negotiated.format)) {
    // Returning a new response drops the partly written body and the Content-Type already set for
    // the metrics.
    return errorResponse(Errorf("error encoding metric family: {}", encodeErr));
  }
  if (NegotiateEncoding(acceptEncoding) == ContentEncoding::Gzip) {
    auto [compressed, gzipErr] = Gzip(response.body);
    if (gzipErr) return errorResponse(gzipErr);
    response.body = std::move(compressed);
    response.headers.emplace_back("Content-Encoding", "gzip");
  }
  return response;
}

}  // namespace vemora::prom
