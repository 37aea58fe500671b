#pragma once

#include <string>
#include <string_view>

namespace vemora::prom {

enum class Format {
  Text,            // text/plain; version=0.0.4
  ProtoDelimited,  // length-delimited MetricFamily messages
  ProtoText,       // Protocol Buffers text form
  ProtoCompact,    // compact Protocol Buffers text form
};

// A negotiated exposition format and the name-escaping scheme it carries.
struct Negotiated {
  Format format = Format::Text;
  std::string escaping = "underscores";

  // E.g. "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
  std::string ContentType() const;

  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

// Chooses the format from an Accept header: entries by decreasing quality, a
// concrete type or subtype ahead of a wildcard, otherwise in header order; the
// first entry naming a supported format decides, else the text format. The escaping
// scheme is the last valid escaping parameter met up to the deciding entry.
Negotiated NegotiateFormat(std::string_view accept);

enum class ContentEncoding { Identity, Gzip };

// Chooses between identity and gzip from an Accept-Encoding header: gzip only when
// its best quality ("gzip" or "*") is above 0 and above identity's ("identity" or
// "*").
ContentEncoding NegotiateEncoding(std::string_view acceptEncoding);

}  // namespace vemora::prom
