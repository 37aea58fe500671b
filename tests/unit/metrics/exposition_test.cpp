/*
 * Checks what a scrape returns, from content negotiation and compression to metric values, log
 * lines and the number of source calls. Most tests build an Exposition with sample results, call
 * Serve with chosen Accept headers and inspect the response. Compressed bodies go through gunzip
 * first and protobuf bodies through parseDelimited, so the same expectations apply whatever the
 * encoding. Both helpers report problems as non-fatal test failures and still return what they
 * decoded.
 */
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "unit/metrics/exposition_fixture.hpp"

namespace vemora::metrics {
namespace {

using testing::ExampleResults;
using testing::Exposition;
using testing::Header;

constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
// A request value, written without spaces after the semicolons. The response's Content-Type has
// spaces and an escaping parameter, so the tests spell that out separately.
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Inflates the whole body in one call into a 65536-byte buffer. A larger text would not reach
// Z_STREAM_END and would fail the expectation, so raise the size if the exposition grows that far.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // gzip only, no zlib or raw streams
  std::string out(1 << 16, '\0');
  // The cast only satisfies zlib's non-const pointer type; inflate reads the input and does not
  // write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Input left over would mean extra bytes after the gzip trailer.
  EXPECT_EQ(stream.avail_in, 0u);
  // Cuts off the zero filler, which would otherwise break comparisons with the plain text.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// Splits a body made of records, each a varint byte count followed by one serialized MetricFamily.
// A 300-byte family, for example, is preceded by the bytes AC 02. An empty body gives an empty
// vector.
std::vector<io::prometheus::client::MetricFamily> parseDelimited(const std::string& body) {
  std::vector<io::prometheus::client::MetricFamily> families;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // A protobuf message does not mark its own end, so without this limit the parser would read on
    // into the next record's length.
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily family;
    EXPECT_TRUE(family.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    // Lifts the limit again; otherwise the next length read would stop at once and the loop would
    // end after one family.
    in.PopLimit(limit);
    families.push_back(std::move(family));
  }
  // The loop ends on any failed length read, not only at the end of the data, so the position
  // shows whether bytes were left unread.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return families;
}

TEST(Exposition, WorkedExampleWithoutHeaders) {
  Exposition exposition(ExampleResults());
  auto response = exposition.Serve();
  EXPECT_EQ(response.status, 200);
  // Comparing the whole list also proves that no Content-Encoding or other header was added.
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", kTextType}}));
  EXPECT_TRUE(vemora::testing::MatchesGolden("exposition.txt", response.body));
}

TEST(Exposition, HeadersToContentTypeAndEncoding) {
  struct Case {
    const char* accept;
    const char* acceptEncoding;
    std::string contentType;
    const char* contentEncoding;  // "<absent>" when none
  };
  const std::string delimitedType =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited; escaping=underscores";
  // Gzip is expected only when it outranks identity: "gzip, identity" ties and stays plain, while
  // "identity;q=0.5, gzip" compresses. OpenMetrics requests fall back to the text type, and a
  // protobuf entry wins over lower-weighted alternatives.
  const Case cases[] = {
      {"", "gzip", kTextType, "gzip"},
      {"", "gzip, identity", kTextType, "<absent>"},
      {"", "*", kTextType, "<absent>"},
      {"", "identity;q=0.5, gzip", kTextType, "gzip"},
      {"*/*", "", kTextType, "<absent>"},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", "", kTextType, "<absent>"},
      {"text/plain; version=0.0.4; escaping=allow-utf-8", "",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8", "<absent>"},
      {kDelimited, "gzip", delimitedType, "gzip"},
      // What a Prometheus server with native histograms asks for.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
       "application/openmetrics-text;version=1.0.0;q=0.8,application/"
       "openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       "gzip", delimitedType, "gzip"},
      // And without them.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0."
       "75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       "gzip", kTextType, "gzip"},
      {"*/*;q=0.9, text/plain;version=2.0", "", kTextType, "<absent>"},
  };
  Exposition exposition(ExampleResults());
  for (const auto& c : cases) {
    auto response = exposition.Serve(c.accept, c.acceptEncoding);
    SCOPED_TRACE(std::string("Accept: ") + c.accept + " / Accept-Encoding: " + c.acceptEncoding);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(Header(response, "Content-Type"), c.contentType);
    EXPECT_EQ(Header(response, "Content-Encoding"), c.contentEncoding);
    // Decoding follows the response header, so a header that disagrees with the actual bytes makes
    // gunzip or the comparison below fail.
    std::string body =
        Header(response, "Content-Encoding") == "gzip" ? gunzip(response.body) : response.body;
    // The allow-utf-8 case matches neither branch, so only its status and headers are checked.
    if (c.contentType == kTextType) {
      EXPECT_TRUE(vemora::testing::MatchesGolden(
          "exposition.txt", body));  // OpenMetrics requests get no "# EOF" line either
    } else if (c.contentType == delimitedType) {
      EXPECT_EQ(parseDelimited(body).size(), 3u);
    }
  }
}

TEST(Exposition, GzipBodyIsAGzipStreamOfTheText) {
  Exposition exposition(ExampleResults());
  auto response = exposition.Serve("", "gzip");
  // A gzip stream has at least a 10-byte header and an 8-byte trailer. Asserting the size first
  // also keeps the two index reads in range.
  ASSERT_GE(response.body.size(), 18u);
  // The casts matter because char may be signed, in which case 0x8b would compare as -117.
  EXPECT_EQ(static_cast<unsigned char>(response.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(response.body[1]), 0x8b);
  EXPECT_EQ(gunzip(response.body), exposition.Serve().body);
}

TEST(Exposition, DelimitedProtobufHoldsThreeFamiliesSortedByName) {
  Exposition exposition(ExampleResults());
  auto response = exposition.Serve(kDelimited, "");
  EXPECT_EQ(Header(response, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  auto families = parseDelimited(response.body);
  // Has to be fatal, because the loop below indexes three families.
  ASSERT_EQ(families.size(), 3u);
  const struct {
    const char* name;
    const char* help;
    double value;
  } expected[] = {{"vemora_download", "Download bandwidth (Mbps).", 93.51234},
                  {"vemora_ping", "Latency (ms)", 42},
                  {"vemora_upload", "Upload bandwidth (Mbps).", 11.87}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(families[i].name(), expected[i].name);
    EXPECT_EQ(families[i].help(), expected[i].help);
    EXPECT_EQ(families[i].type(), io::prometheus::client::GAUGE);
    ASSERT_EQ(families[i].metric_size(), 1);
    const auto& metric = families[i].metric(0);
    EXPECT_EQ(metric.label_size(), 0);
    EXPECT_FALSE(metric.has_timestamp_ms());
    // Exact equality works because protobuf carries the double's 8 bytes unchanged, with no trip
    // through decimal text.
    EXPECT_EQ(metric.gauge().value(), expected[i].value);
  }
}

TEST(Exposition, FailedProbesGiveZerosWithStatus200) {
  Exposition exposition(measure::ZeroResults());
  auto response = exposition.Serve();
  EXPECT_EQ(response.status, 200);
  // Matching the full body shows that zero results still produce HELP, TYPE and sample lines for
  // each gauge.
  EXPECT_EQ(response.body,
            "# HELP vemora_download Download bandwidth (Mbps).\n# TYPE vemora_download gauge\n"
            "vemora_download 0\n"
            "# HELP vemora_ping Latency (ms)\n# TYPE vemora_ping gauge\nvemora_ping 0\n"
            "# HELP vemora_upload Upload bandwidth (Mbps).\n# TYPE vemora_upload gauge\n"
            "vemora_upload 0\n");
}

TEST(Exposition, MissingKeysGiveAWarningAndZero) {
  struct Case {
    const char* missing;
    const char* warning;
    const char* line;
  };
  const Case cases[] = {
      {"upload", "WARNING Upload metric not found in vemora results", "vemora_upload 0\n"},
      {"download", "WARNING Download metric not found in vemora results", "vemora_download 0\n"},
      {"ping", "WARNING Ping metric not found in vemora results", "vemora_ping 0\n"},
  };
  for (const auto& c : cases) {
    auto results = ExampleResults();
    // The key must go before the Exposition is built, since the fixture holds its own map.
    results.erase(c.missing);
    Exposition exposition(results);
    vemora::testing::LogCapture logs;
    auto response = exposition.Serve();
    EXPECT_EQ(response.status, 200);
    // The newline in the expected line makes the value exactly 0; without it 0.5 would match too.
    EXPECT_NE(response.body.find(c.line), std::string::npos) << response.body;
    EXPECT_TRUE(logs.Contains(c.warning)) << c.missing;
    auto lines = logs.Lines();
    // Exactly one warning means the two gauges whose keys are still present did not complain.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("WARNING"); }),
              1);
  }
}

TEST(Exposition, EveryScrapeAsksEachGaugeOnceInRegistrationOrder) {
  Exposition exposition(ExampleResults());
  vemora::testing::LogCapture logs;
  exposition.Serve();
  // A different format and compression on the second scrape shows that neither changes how the
  // gauges are asked.
  exposition.Serve(kDelimited, "gzip");
  const std::vector<std::string> once = {"INFO Vemora ping measurement requested",
                                         "INFO Vemora download measurement requested",
                                         "INFO Vemora upload measurement requested"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // Compares the complete log, so an extra line or another order fails. The order here is that of
  // registration, not the sorted order of the output.
  EXPECT_EQ(logs.Lines(), twice);
  // Two scrapes of three gauges give 2 x 3 = 6 source calls.
  EXPECT_EQ(exposition.Calls(), 6);
}

TEST(Exposition, EachScrapeReadsTheResultsAnew) {
  Exposition exposition(ExampleResults());
  // Scraping once before the swap means that any value kept from the first scrape would show up in
  // the second.
  exposition.Serve();
  // The large and small values also exercise exponent form: 1.5e6 prints as 1.5e+06 and 0.00001 as
  // 1e-05, while 7 stays plain.
  exposition.SetResults({{"download", 1.5e6}, {"ping", 7}, {"upload", 0.00001}});
  auto body = exposition.Serve().body;
  EXPECT_NE(body.find("vemora_download 1.5e+06\n"), std::string::npos) << body;
  EXPECT_NE(body.find("vemora_ping 7\n"), std::string::npos) << body;
  EXPECT_NE(body.find("vemora_upload 1e-05\n"), std::string::npos) << body;
}

}  // namespace
}  // namespace vemora::metrics
