/*
 * Pins down content negotiation with two tables, one for Accept and one for Accept-Encoding. Each
 * row passes a raw header value to NegotiateFormat or NegotiateEncoding and compares the result,
 * so a new rule can be covered by adding a row. The format is compared through its complete
 * Content-Type string, which shows the chosen encoding and the escaping scheme together. Requests
 * that match nothing on offer end in the text format or in an uncompressed answer, not in an
 * error.
 */
#include "platform/prom/negotiate.hpp"

#include <gtest/gtest.h>

namespace vemora::prom {
namespace {

// This is the answer both when text/plain matches and when nothing does, so a row expecting it
// cannot tell the two apart unless another entry in the same header could have won.
constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
    "escaping=underscores";
constexpr const char* kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text; escaping=underscores";

TEST(NegotiateFormat, AcceptHeaderToContentType) {
  struct Case {
    const char* accept;
    std::string contentType;
  };
  // Has to outlive the table below, which keeps only the pointer from c_str(). It is written
  // without spaces after the semicolons, while other rows have them, so both spellings are
  // covered.
  const std::string delimQ =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  // Entries are tried by falling quality, 1 when none is given, and one that is not offered can
  // still leave its escaping behind. In the row with "values" and "bogus", the OpenMetrics entry
  // comes first and sets values; text/plain at 0.5 then decides the format, and its invalid
  // escaping leaves values in place. With "dots" on text/plain first, that entry decides at once
  // and the later "values" is not reached.
  const Case cases[] = {
      {"", kText},
      {"*/*", kText},
      {"*", kText},
      {"garbage", kText},
      {"text/plain", kText},
      {"text/plain;version=0.0.4", kText},
      {"text/plain;version=1.0.0", kText},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1",
       kText},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", kText},
      {"application/vnd.google.protobuf", kText},  // no proto parameter
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       kText},
      {delimQ.c_str(), kDelim},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       kCompact},
      {"Application/Vnd.Google.Protobuf;Proto=io.prometheus.client.MetricFamily;"
       "Encoding=delimited",
       kDelim},
      // Quality first, whatever the header order.
      {"text/plain;version=0.0.4;q=0.3,application/vnd.google.protobuf;proto=io.prometheus.client."
       "MetricFamily;encoding=delimited;q=0.7,*/*;q=0.2",
       kDelim},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
       "q=0.5,text/plain",
       kText},
      // Equal quality: header order.
      {"text/plain,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       kText},
      // Equal quality: a concrete type ahead of a wildcard, which decides nothing here anyway.
      {"*/*,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       kDelim},
      // Unparseable quality counts as 0.
      {"text/plain;q=abc,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=text;q=0.1",
       kProtoText},
      // OpenMetrics preferred, but not offered: the next entry decides.
      {"application/openmetrics-text;version=1.0.0,application/vnd.google.protobuf;proto=io."
       "prometheus.client.MetricFamily;encoding=delimited;q=0.9",
       kDelim},
      // Escaping: the last valid value met up to the deciding entry.
      {"text/plain; version=0.0.4; escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"text/plain;escaping=bogus", kText},
      {"application/openmetrics-text;escaping=dots,text/plain;q=0.5",
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"application/openmetrics-text;escaping=values,text/plain;escaping=bogus;q=0.5",
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      {"text/plain;escaping=dots,application/openmetrics-text;escaping=values",
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"application/openmetrics-text;escaping=values,*/*;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
       "escaping=\"underscores\"",
       kDelim},
  };
  for (const auto& c : cases) {
    // The header is added to the message because a failure in this loop would otherwise not tell
    // which row it came from.
    EXPECT_EQ(NegotiateFormat(c.accept).ContentType(), c.contentType) << "Accept: " << c.accept;
  }
}

// Gzip has to beat identity in quality, and a tie goes to identity. An encoding that is not named
// takes the quality of "*" if there is one; without it, an unnamed identity does not stand in the
// way of gzip.
TEST(NegotiateEncoding, GzipOnlyWhenStrictlyPreferred) {
  struct Case {
    const char* acceptEncoding;
    ContentEncoding expected;
  };
  // For "*;q=0.5, gzip" gzip has 1 against 0.5 for identity and wins. For "gzip;q=0.5, *" the
  // wildcard gives identity 1, so gzip loses. A lone "*" rates both at 1, which is a tie.
  // "gzip;q=0" refuses gzip outright, even with no competitor.
  const Case cases[] = {
      {"", ContentEncoding::Identity},
      {"*", ContentEncoding::Identity},
      {"identity", ContentEncoding::Identity},
      {"gzip, identity", ContentEncoding::Identity},
      {"identity, gzip", ContentEncoding::Identity},
      {"gzip", ContentEncoding::Gzip},
      {"GZIP", ContentEncoding::Gzip},
      {"gzip;q=0.5", ContentEncoding::Gzip},
      {"gzip;q=0", ContentEncoding::Identity},
      {"gzip, deflate, br", ContentEncoding::Gzip},
      {"deflate, br", ContentEncoding::Identity},
      {"gzip;q=1.0, identity;q=0.5, *;q=0", ContentEncoding::Gzip},
      {"gzip;q=0.5, identity", ContentEncoding::Identity},
      {"identity;q=0, gzip;q=0.1", ContentEncoding::Gzip},
      {"*;q=0.5, gzip", ContentEncoding::Gzip},
      {"gzip;q=0.5, *", ContentEncoding::Identity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateEncoding(c.acceptEncoding), c.expected)
        << "Accept-Encoding: " << c.acceptEncoding;
  }
}

}  // namespace
}  // namespace vemora::prom
