// The configuration record's defaults, its option and its YAML decoding; kept apart
// from GetConfig so that they build without the logger (the fuzz targets use them).
#include <fmt/format.h>

#include <algorithm>

#include "exporter/config.hpp"
#include "measure/endpoint_url.hpp"
#include "metrics/scheduler.hpp"
#include "platform/yaml/decoder.hpp"
#include "utils/convert.hpp"

namespace vemora::exporter {

namespace {

void decodeLog(yaml::Decoder& d, const yaml::Node& node, logger::Config& log) {
  d.Struct(
      node, "logger.Config", [&] { log = {}; },
      {
          {"level", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, log.Level); }},
          {"log_path", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, log.LogPath); }},
          {"max_size", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, log.MaxSize); }},
          {"max_age", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Duration(v, log.MaxAge); }},
      });
}

constexpr std::string_view kHttpsScheme = "https://";

bool hasNoSpaceOrControl(std::string_view url) {
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// The scheme compares case-insensitively; something must follow it.
bool hasHttpsScheme(std::string_view url) {
  if (url.size() <= kHttpsScheme.size()) return false;
  for (std::size_t i = 0; i < kHttpsScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttpsScheme[i]) return false;
  }
  return true;
}

// Splits an authority without user info into host (an IPv6 literal keeps its
// brackets) and port; false when a bracket is unclosed or empty, or a colon has no
// port after it.
bool splitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  host = authority;
  port = {};
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  return true;
}

// Decimal digits only, 1 to 65535.
bool isPort(std::string_view port) {
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value != 0 && value <= 65535;
}

// An absolute https URL with a host: the probes speak HTTPS only, and a typo here
// would otherwise surface only as failed probes at run time.
bool isHttpsURL(std::string_view url) {
  if (!hasNoSpaceOrControl(url) || !hasHttpsScheme(url)) return false;
  std::string_view rest = url.substr(kHttpsScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(authority, host, port) || host.empty()) return false;
  return port.empty() || isPort(port);
}

// One endpoint list: null leaves the built-in list; an empty list or an entry that
// is no https URL is an error at its line.
void decodeEndpoints(yaml::Decoder& d, const yaml::Node& node, std::string_view key,
                     std::optional<std::vector<std::string>>& out) {
  if (d.IsNull(node)) {
    out.reset();
    return;
  }
  std::vector<std::string> list;
  const std::size_t before = d.ErrorCount();
  d.Sequence(node, "[]string", [&](yaml::Decoder& dd, const yaml::Node& item) {
    std::string url;
    const std::size_t itemBefore = dd.ErrorCount();
    dd.Text(item, url);
    if (dd.ErrorCount() != itemBefore) return;
    if (!isHttpsURL(url)) {
      dd.Invalid(item, fmt::format("invalid measurement.endpoints.{} entry `{}`: not an absolute "
                                   "https URL (https://host[:port][/path])",
                                   key, url));
    } else if (Error err = measure::CheckEndpointURL(url)) {
      // The client's own parser: what passes here is what it will accept at run time.
      dd.Invalid(item,
                 fmt::format("invalid measurement.endpoints.{} entry `{}`: {}", key, url, err));
    }
    list.push_back(std::move(url));
  });
  if (d.ErrorCount() != before) return;
  if (list.empty()) {
    d.Invalid(node, fmt::format("invalid measurement.endpoints.{}: the list is empty; leave the "
                                "key out to use the built-in endpoints",
                                key));
    return;
  }
  out = std::move(list);
}

// The text of a scalar as written (an alias: its target's), for error messages.
const std::string& writtenText(const yaml::Node& v) {
  return v.kind == yaml::Node::Kind::Alias && v.alias != nullptr ? v.alias->value : v.value;
}

// The text of an optional key: null clears `out` and gives nothing, as does a
// value that is not text (already reported).
template <typename T>
std::optional<std::string> optionalText(yaml::Decoder& d, const yaml::Node& v,
                                        std::optional<T>& out) {
  if (d.IsNull(v)) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  const std::size_t before = d.ErrorCount();
  d.Text(v, text);
  if (d.ErrorCount() != before) return std::nullopt;
  return text;
}

void decodeIpFamily(yaml::Decoder& d, const yaml::Node& v, std::optional<measure::IpFamily>& out) {
  const auto written = optionalText(d, v, out);
  if (!written) return;
  const std::string& text = *written;
  const auto family = measure::ParseIpFamily(text);
  if (!family) {
    d.Invalid(v, fmt::format("invalid measurement.ip_family `{}`: must be any, ipv4, ipv6 or both",
                             text));
    return;
  }
  out = family;
}

// Bytes as a whole number or with a unit (500MB, 2GiB); 0 is refused, since it
// would allow nothing but the day's first cycle.
void decodeByteBudget(yaml::Decoder& d, const yaml::Node& v, std::optional<std::uint64_t>& out) {
  const auto text = optionalText(d, v, out);
  if (!text) return;
  std::string error;
  const auto bytes = utils::ParseByteSize(*text, error);
  if (!bytes) {
    // ParseByteSize says `invalid size "<text>": <why>`; the key names the text.
    const auto why = error.rfind("\": ");
    d.Invalid(v, fmt::format("invalid measurement.max_bytes_per_day `{}`: {}", writtenText(v),
                             why == std::string::npos ? error : error.substr(why + 3)));
    return;
  }
  if (*bytes == 0) {
    d.Invalid(v, fmt::format("invalid measurement.max_bytes_per_day `{}`: must be more than 0; "
                             "leave the key out for no limit",
                             writtenText(v)));
    return;
  }
  out = bytes;
}

void decodeMeasurement(yaml::Decoder& d, const yaml::Node& node, MeasurementConfig& m) {
  d.Struct(node, "exporter.MeasurementConfig", [&] { m = {}; },
           {
               {"interval",
                [&](yaml::Decoder& dd, const yaml::Node& v) {
                  if (dd.IsNull(v)) {
                    m.Interval.reset();
                    return;
                  }
                  std::chrono::nanoseconds interval{0};
                  const std::size_t before = dd.ErrorCount();
                  dd.Duration(v, interval);
                  if (dd.ErrorCount() != before) return;
                  const std::string& text = writtenText(v);
                  if (interval < kMinInterval) {
                    dd.Invalid(v,
                               fmt::format("invalid measurement.interval `{}`: must be at least 1s "
                                           "(write a unit, as in 5m; a plain number counts "
                                           "nanoseconds)",
                                           text));
                    return;
                  }
                  if (interval > metrics::kMaxInterval) {
                    dd.Invalid(v, fmt::format("invalid measurement.interval `{}`: must be at most "
                                              "168h (7 days)",
                                              text));
                    return;
                  }
                  m.Interval = interval;
                }},
               {"endpoints",
                [&](yaml::Decoder& dd, const yaml::Node& v) {
                  dd.Struct(v, "exporter.EndpointsConfig",
                            [&] {
                              m.PingEndpoints.reset();
                              m.DownloadEndpoints.reset();
                              m.UploadEndpoints.reset();
                            },
                            {
                                {"ping",
                                 [&](yaml::Decoder& e, const yaml::Node& l) {
                                   decodeEndpoints(e, l, "ping", m.PingEndpoints);
                                 }},
                                {"download",
                                 [&](yaml::Decoder& e, const yaml::Node& l) {
                                   decodeEndpoints(e, l, "download", m.DownloadEndpoints);
                                 }},
                                {"upload",
                                 [&](yaml::Decoder& e, const yaml::Node& l) {
                                   decodeEndpoints(e, l, "upload", m.UploadEndpoints);
                                 }},
                            });
                }},
               {"status_metrics",
                [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Bool(v, m.StatusMetrics); }},
               {"quality_metrics",
                [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Bool(v, m.QualityMetrics); }},
               {"ip_family",
                [&](yaml::Decoder& dd, const yaml::Node& v) { decodeIpFamily(dd, v, m.IpFamily); }},
               {"max_bytes_per_day",
                [&](yaml::Decoder& dd, const yaml::Node& v) {
                  decodeByteBudget(dd, v, m.MaxBytesPerDay);
                }},
           });
}

}  // namespace

const Config& DefaultConfig() {
  static const Config defaults{
      .Address = "127.0.0.1",
      .Port = 9119,
      .MetricsPath = "/metrics",
      .Log = {.Level = "info",
              .LogPath = "/var/log/zev-exporter/vemora_exporter.log",
              .MaxSize = "",
              .MaxAge = std::chrono::nanoseconds{0}},
      .Measurement = {},
  };
  return defaults;
}

Error DecodeConfig(std::string_view text, Config& config) {
  return yaml::Decode(text, [&](yaml::Decoder& d, const yaml::Node& root) {
    d.Struct(
        root, "exporter.Config", [&] { config = {}; },
        {
            {"address",
             [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, config.Address); }},
            {"port", [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Int(v, config.Port); }},
            {"metricsPath",
             [&](yaml::Decoder& dd, const yaml::Node& v) { dd.Text(v, config.MetricsPath); }},
            {"log", [&](yaml::Decoder& dd, const yaml::Node& v) { decodeLog(dd, v, config.Log); }},
            {"measurement",
             [&](yaml::Decoder& dd, const yaml::Node& v) {
               decodeMeasurement(dd, v, config.Measurement);
             }},
        });
  });
}

}  // namespace vemora::exporter
