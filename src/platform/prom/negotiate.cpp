/*
 * Chooses the metrics format and the body compression from two HTTP request headers. An Accept
 * header is split at commas, parsed into media ranges and sorted by preference; NegotiateFormat
 * then walks the sorted list and stops at the first range it can serve. NegotiateEncoding does no
 * sorting and compares the best weight found for gzip with that for identity. Both end in a
 * default, so a missing or unusable header still gives an answer.
 */
#include "platform/prom/negotiate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "utils/text.hpp"

namespace vemora::prom {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

using utils::ToLower;
using utils::TrimSpace;

// Empty pieces are kept, and an empty input gives one empty piece, so callers may read element 0
// without a check. The pieces are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// A quality value; what does not parse counts as 0.
double parseQuality(std::string_view text) {
  text = TrimSpace(text);
  double q = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // A number with something after it, such as "0.5x", is refused as a whole.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return q;
}

struct MediaRange {
  std::string type;
  std::string subtype;
  // Stays 1 when the entry carries no q parameter.
  double q = 1;
  std::map<std::string, std::string> params;
  std::size_t index = 0;
};

// Parameter names compare case-insensitively; values as sent, without surrounding
// quotes. A quality parameter sets the range's q.
void parseParams(const std::vector<std::string_view>& fields, MediaRange& range) {
  // Field 0 is the media type itself.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto eq = fields[i].find('=');
    if (eq == std::string_view::npos) continue;
    auto name = ToLower(TrimSpace(fields[i].substr(0, eq)));
    auto value = TrimSpace(fields[i].substr(eq + 1));
    // The size test keeps a lone quote character from matching as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "q") {
      range.q = parseQuality(value);
    } else {
      range.params[name] = std::string(value);
    }
  }
}

// One entry of an Accept header; nullopt when its media type is malformed. Media
// types compare case-insensitively.
std::optional<MediaRange> parseMediaRange(std::string_view part) {
  auto fields = split(TrimSpace(part), ';');
  auto typeParts = split(fields[0], '/');
  MediaRange range;
  range.type = ToLower(TrimSpace(typeParts[0]));
  if (typeParts.size() == 1 && range.type == "*") {
    range.subtype = "*";
  } else if (typeParts.size() == 2) {
    range.subtype = ToLower(TrimSpace(typeParts[1]));
  } else {
    return std::nullopt;
  }
  if (range.type.empty() || range.subtype.empty()) return std::nullopt;
  parseParams(fields, range);
  return range;
}

// Higher quality first; at equal quality a concrete type, then a concrete subtype,
// ahead of a wildcard.
bool precedes(const MediaRange& a, const MediaRange& b) {
  if (a.q != b.q) return a.q > b.q;
  bool aWildType = a.type == "*";
  bool bWildType = b.type == "*";
  if (aWildType != bWildType) return bWildType;
  bool aWildSub = a.subtype == "*";
  bool bWildSub = b.subtype == "*";
  if (aWildSub != bWildSub) return bWildSub;
  // Equal ranges must compare false both ways; the stable sort then keeps their header order.
  return false;
}

// The entries of an Accept header in the order they are considered.
std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (auto part : split(header, ',')) {
    auto range = parseMediaRange(part);
    if (!range) continue;
    range->index = ranges.size();
    ranges.push_back(std::move(*range));
  }
  std::stable_sort(ranges.begin(), ranges.end(), precedes);
  return ranges;
}

// A missing parameter and an empty one look alike to the caller.
std::string param(const MediaRange& range, const std::string& name) {
  auto it = range.params.find(name);
  return it == range.params.end() ? std::string() : it->second;
}

}  // namespace

std::string Negotiated::ContentType() const {
  std::string type;
  switch (format) {
    case Format::Text:
      type = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::ProtoDelimited:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
             "; encoding=delimited";
      break;
    case Format::ProtoText:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) + "; encoding=text";
      break;
    case Format::ProtoCompact:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
             "; encoding=compact-text";
      break;
  }
  return type + "; escaping=" + escaping;
}

// For "text/plain;version=1.0.0;escaping=dots, text/plain;version=0.0.4" the first range sets the
// escaping but its version is not served; the second then decides, giving Text with escaping dots.
Negotiated NegotiateFormat(std::string_view accept) {
  Negotiated result;
  for (const auto& range : parseAccept(accept)) {
    auto escaping = param(range, "escaping");
    if (escaping == "allow-utf-8" || escaping == "underscores" || escaping == "dots" ||
        escaping == "values") {
      result.escaping = escaping;
    }
    if (range.type + "/" + range.subtype == kProtoType && param(range, "proto") == kProtoProtocol) {
      auto encoding = param(range, "encoding");
      if (encoding == "delimited") {
        result.format = Format::ProtoDelimited;
        return result;
      }
      if (encoding == "text") {
        result.format = Format::ProtoText;
        return result;
      }
      if (encoding == "compact-text") {
        result.format = Format::ProtoCompact;
        return result;
      }
    }
    if (range.type == "text" && range.subtype == "plain") {
      auto version = param(range, "version");
      // A range without a version is taken as asking for 0.0.4.
      if (version.empty() || version == "0.0.4") {
        result.format = Format::Text;
        return result;
      }
    }
  }
  result.format = Format::Text;
  return result;
}

ContentEncoding NegotiateEncoding(std::string_view acceptEncoding) {
  // -1 marks a coding the header does not mention, which ranks below an explicit q=0.
  double identity = -1;
  double gzip = -1;
  for (auto part : split(acceptEncoding, ',')) {
    auto fields = split(TrimSpace(part), ';');
    auto coding = ToLower(TrimSpace(fields[0]));
    if (coding.empty()) continue;
    double q = 1;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      auto eq = fields[i].find('=');
      if (eq != std::string_view::npos && ToLower(TrimSpace(fields[i].substr(0, eq))) == "q") {
        q = parseQuality(fields[i].substr(eq + 1));
      }
    }
    if (coding == "identity" || coding == "*") identity = std::max(identity, q);
    if (coding == "gzip" || coding == "*") gzip = std::max(gzip, q);
  }
  // "gzip;q=0.5, identity;q=0.8" keeps identity, plain "gzip" compresses (1 against -1), and a
  // lone "*" gives both 1, where the tie goes to identity.
  return gzip > 0 && gzip > identity ? ContentEncoding::Gzip : ContentEncoding::Identity;
}

}  // namespace vemora::prom
