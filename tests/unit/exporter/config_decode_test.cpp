/*
 * Pins how DecodeConfig lays a YAML document over a Config that already holds the defaults, and
 * the exact error text it gives back. Two tables of rows carry the bulk of it: a row pairs a
 * document with either an expected record or an expected message, and a loop decodes it into a
 * fresh DefaultConfig() and compares one of the two. The remaining tests cover what a table row
 * does not express: syntax errors matched by prefix, fields still filled in after a type error,
 * and documents whose aliases would expand without bound. Expected records are themselves edits of
 * DefaultConfig(), so both sides of a comparison start from the same values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "exporter/config.hpp"

namespace vemora::exporter {

// How failed expectations show a record.
void PrintTo(const Config& c, std::ostream* os);
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Config and outside the unnamed namespace below. MaxAge is written as a raw tick count with a
// literal "ns" after it, so 1h30m shows up as 5400000000000ns.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{address=" << c.Address << " port=" << c.Port << " metricsPath=" << c.MetricsPath
      << " level=" << c.Log.Level << " log_path=" << c.Log.LogPath << " max_size=" << c.Log.MaxSize
      << " max_age=" << c.Log.MaxAge.count() << "ns}";
}

namespace {

using namespace std::chrono_literals;

// Builds an expected record by applying the change to a copy of the defaults. A row then spells
// out just the fields its document alters, and the fields it leaves alone must come out of the
// decode with their default values.
Config with(const std::function<void(Config&)>& change) {
  Config c = DefaultConfig();
  change(c);
  return c;
}

// One table row. An empty error means that the decode must succeed and give want; with a non-empty
// error the loops never look at want, which is why failing rows put {} there. The name is appended
// to a failed expectation, since the loops themselves do not say which row they are on.
struct Case {
  std::string name;
  std::string document;
  Config want;        // used when error is empty
  std::string error;  // the whole error text
};

// Opening of the message that collects type and value errors. The first error follows directly,
// and further ones are joined with a newline and two spaces, as in the row with two type errors.
// Rows whose message does not start with this text, such as the merge of a scalar or the
// self-containing anchor, expect a single error with no list and no line number.
const std::string kErrors = "yaml: unmarshal errors:\n  ";

// Covers the general keys: how scalars convert, what null does, repeated keys, aliases and merges,
// and the wording of errors.
TEST(ConfigDecodeTest, Documents) {
  // Numbers follow their YAML spelling: 0x23a0 is 8192 + 768 + 160 = 9120, and both 017 and 0o17
  // give 15. 08 is no valid octal, so it is read as a float and becomes 8. Fractions are cut
  // toward zero, so -9119.9 gives -9119. In "cannot unmarshal" messages a value of up to ten
  // characters is shown whole, while a longer one keeps its first seven and gains "...":
  // abcdefghij stays, 9223372036854775808 becomes 9223372... The limit counts characters, not
  // bytes, which the row with two-byte characters checks.
  const std::vector<Case> cases = {
      {"empty file", "", DefaultConfig(), ""},
      {"comments only", "# nothing here\n\n   # more\n", DefaultConfig(), ""},
      {"complete example",
       "address: 0.0.0.0\nport: 9119\nmetricsPath: /metrics\nlog:\n  level: debug\n"
       "  log_path: /var/log/zev-exporter/vemora_exporter.log\n  max_size: 10M\n  max_age: 168h\n",
       with([](Config& c) {
         // The document also gives port, metricsPath and log_path, yet they are not set here. The
         // row therefore passes only while the defaults for those three equal the values in the
         // document, so changing such a default means setting the field here as well.
         c.Address = "0.0.0.0";
         c.Log.Level = "debug";
         c.Log.MaxSize = "10M";
         c.Log.MaxAge = 168h;
       }),
       ""},
      {"quoted port",
       "port: \"9119\"\n",
       {},
       kErrors + "line 1: cannot unmarshal !!str `9119` into int"},
      {"word for port",
       "address: x\nport: abc\n",
       {},
       kErrors + "line 2: cannot unmarshal !!str `abc` into int"},
      {"float port", "port: 9119.9", with([](Config& c) { c.Port = 9119; }), ""},
      {"negative float port", "port: -9119.9", with([](Config& c) { c.Port = -9119; }), ""},
      {"hex port", "port: 0x23a0", with([](Config& c) { c.Port = 9120; }), ""},
      {"octal 0o port", "port: 0o17", with([](Config& c) { c.Port = 15; }), ""},
      {"octal leading zero", "port: 017", with([](Config& c) { c.Port = 15; }), ""},
      {"binary port", "port: 0b101", with([](Config& c) { c.Port = 5; }), ""},
      {"signed with separators", "port: -1_000", with([](Config& c) { c.Port = -1000; }), ""},
      {"plus sign", "port: +12", with([](Config& c) { c.Port = 12; }), ""},
      {"exponent", "port: 1e3", with([](Config& c) { c.Port = 1000; }), ""},
      {"not octal, so float", "port: 08", with([](Config& c) { c.Port = 8; }), ""},
      {"null port", "port: ~\n", with([](Config& c) { c.Port = 0; }), ""},
      {"empty port", "port:\naddress: a\n", with([](Config& c) {
         // A key that is present without a value counts as null and sets the number to zero. It
         // does not fall back to the default, which is kept only when the key is absent.
         c.Port = 0;
         c.Address = "a";
       }),
       ""},
      {"port beyond int64",
       "port: 9223372036854775808",
       {},
       kErrors + "line 1: cannot unmarshal !!int `9223372...` into int"},
      {"port beyond uint64",
       "port: 99999999999999999999",
       {},
       kErrors + "line 1: cannot unmarshal !!float `9999999...` into int"},
      {"port of ten characters is shown whole",
       "port: abcdefghij",
       {},
       kErrors + "line 1: cannot unmarshal !!str `abcdefghij` into int"},
      {"cut counts characters",
       "port: "
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       {},
       kErrors + "line 1: cannot unmarshal !!str "
                 "`\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...` into int"},
      {"bool port", "port: yes", {}, kErrors + "line 1: cannot unmarshal !!bool `yes` into int"},
      {"infinite port",
       "port: .inf",
       {},
       kErrors + "line 1: cannot unmarshal !!float `.inf` into int"},
      {"date port",
       "port: 2001-12-14",
       {},
       kErrors + "line 1: cannot unmarshal !!timestamp `2001-12-14` into int"},
      {"sequence port", "port: [1]", {}, kErrors + "line 1: cannot unmarshal !!seq into int"},
      {"mapping port", "port:\n  a: 1\n", {}, kErrors + "line 2: cannot unmarshal !!map into int"},
      {"explicit str tag",
       "port: !!str 9119",
       {},
       kErrors + "line 1: cannot unmarshal !!str `9119` into int"},
      {"explicit int tag on quoted", "port: !!int \"9119\"", with([](Config& c) { c.Port = 9119; }),
       ""},
      {"explicit float tag on int", "port: !!float 12", with([](Config& c) { c.Port = 12; }), ""},
      {"explicit int tag that does not fit",
       "port: !!int abc",
       {},
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"custom tag",
       "port: !custom 5",
       {},
       kErrors + "line 1: cannot unmarshal !custom `5` into int"},
      {"text takes scalars as written",
       "address: yes\nmetricsPath: 010\nlog: {max_size: 10, level: ~}\n", with([](Config& c) {
         // A text field takes the characters of the scalar, whatever type YAML would give them:
         // yes does not turn into true, 010 does not turn into 8, and the integer 10 is accepted
         // as "10".
         c.Address = "yes";
         c.MetricsPath = "010";
         c.Log.MaxSize = "10";
         // Null is the exception to taking text as written: ~ clears the field to an empty string
         // instead of storing the tilde.
         c.Log.Level = "";
       }),
       ""},
      {"quoted and block scalars", "address: 'single ''q'''\nmetricsPath: |\n  /block\n",
       with([](Config& c) {
         // Inside single quotes a doubled quote stands for one quote character.
         c.Address = "single 'q'";
         // The literal block style drops the indentation but keeps the final line break, so the
         // newline belongs to the expected value.
         c.MetricsPath = "/block\n";
       }),
       ""},
      {"sequence for text",
       "address: [a, b]",
       {},
       kErrors + "line 1: cannot unmarshal !!seq into string"},
      {"partial log", "log:\n  level: debug\n", with([](Config& c) { c.Log.Level = "debug"; }), ""},
      {"log without value", "log:\n", with([](Config& c) { c.Log = {}; }), ""},
      {"log null", "log: null\nport: 1\n", with([](Config& c) {
         // A null section resets the whole of Log to its value-initialised state, so the default
         // level and log path are gone too. Compare the partial log row, where a section with one
         // key leaves the other fields at their defaults.
         c.Log = {};
         c.Port = 1;
       }),
       ""},
      {"log scalar",
       "log: abc",
       {},
       kErrors + "line 1: cannot unmarshal !!str `abc` into logger.Config"},
      {"log sequence",
       "log:\n  - level\n",
       {},
       kErrors + "line 2: cannot unmarshal !!seq into logger.Config"},
      {"max_age 7d",
       "log:\n  max_age: 7d\n",
       {},
       kErrors + "line 2: cannot unmarshal !!str `7d` into time.Duration"},
      {"max_age quoted 5",
       "log:\n  max_age: \"5\"\n",
       {},
       kErrors + "line 2: cannot unmarshal !!str `5` into time.Duration"},
      {"max_age forms", "log: {max_age: 1h30m}", with([](Config& c) { c.Log.MaxAge = 90min; }), ""},
      {"max_age quoted duration", "log: {max_age: \"30m\"}",
       with([](Config& c) { c.Log.MaxAge = 30min; }), ""},
      {"max_age integer", "log: {max_age: 1000}", with([](Config& c) { c.Log.MaxAge = 1000ns; }),
       ""},
      {"max_age float", "log: {max_age: 1.9}", with([](Config& c) { c.Log.MaxAge = 1ns; }), ""},
      {"two type errors in order",
       "port: abc\nlog:\n  level: x\n  max_age: 7d\naddress: [1]\n",
       {},
       kErrors + "line 1: cannot unmarshal !!str `abc` into int\n  line 4: cannot unmarshal !!str "
                 "`7d` into time.Duration\n  line 5: cannot unmarshal !!seq into string"},
      {"key twice", "port: 1\nport: 2\n", with([](Config& c) { c.Port = 2; }), ""},
      {"log twice merges field by field", "log: {level: a}\nlog: {log_path: b}\n",
       with([](Config& c) {
         // The second log mapping is applied on top of the first, so level survives from the first
         // and log_path is added by the second. For a plain value such as port, the later key
         // simply replaces the earlier one.
         c.Log.Level = "a";
         c.Log.LogPath = "b";
       }),
       ""},
      {"keys are case-sensitive", "Address: 0.0.0.0\nPORT: 1\nscrape_uri: x\n", DefaultConfig(),
       ""},
      {"lone document marker", "---\n", Config{}, ""},
      {"null document", "~\n", Config{}, ""},
      {"only the first document", "port: 1\n---\nport: 2\n", with([](Config& c) { c.Port = 1; }),
       ""},
      {"top level scalar",
       "abc",
       {},
       kErrors + "line 1: cannot unmarshal !!str `abc` into exporter.Config"},
      {"top level sequence",
       "- a\n",
       {},
       kErrors + "line 1: cannot unmarshal !!seq into exporter.Config"},
      {"alias", "base: &p 1234\nport: *p\n", with([](Config& c) { c.Port = 1234; }), ""},
      {"alias error names the anchored line",
       "base: &p abc\n\nport: *p\n",
       {},
       kErrors + "line 1: cannot unmarshal !!str `abc` into int"},
      {"merge key",
       "defaults: &d\n  level: debug\n  log_path: /tmp/a.log\nlog:\n  <<: *d\n  level: warn\n",
       with([](Config& c) {
         // A key written in the mapping itself beats the merged one, even though << stands before
         // it: level is warn here, not the debug of the anchored map. The defaults key is unknown
         // to Config and is ignored apart from supplying the anchor.
         c.Log.Level = "warn";
         c.Log.LogPath = "/tmp/a.log";
       }),
       ""},
      {"merge list: earlier maps win",
       "a: &a {address: 1.2.3.4}\nb: &b {address: 5.6.7.8, port: 1}\n<<: [*a, *b]\n",
       with([](Config& c) {
         // Both merged maps have an address, and the one listed first wins.
         c.Address = "1.2.3.4";
         // The first map has no port, so this value is filled in from the second.
         c.Port = 1;
       }),
       ""},
      {"merge of inline map", "<<: {port: 7}\n", with([](Config& c) { c.Port = 7; }), ""},
      {"merge of a scalar",
       "<<: 5\n",
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"self-containing anchor",
       "log: &a {<<: *a}\n",
       {},
       "yaml: anchor 'a' value contains itself"},
      {"quoted << is a plain key", "'<<': {port: 7}\n", DefaultConfig(), ""},
  };
  // Rows near the end of the table separate two kinds of empty input. A document with no content,
  // or just comments, leaves the defaults in place, whereas one holding an explicit or implied
  // null ("~" or a lone "---") yields Config{}.
  for (const Case& c : cases) {
    // Created anew for each row, because decoding keeps the fields a document does not mention; a
    // shared record would carry values from one row into the next.
    Config got = DefaultConfig();
    Error err = DecodeConfig(c.document, got);
    if (c.error.empty()) {
      // Error tests true when it holds a failure, so false means success. The message is appended
      // to show what went wrong if a good document is refused.
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // The whole text is compared, including line numbers and the order of the errors. The record
      // is not checked here, since a failed decode may already have stored other keys.
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
  }
}

// The opt-in measurement keys: absent or null means unset (today's behaviour);
// wrong values fail with the line of the value.
TEST(ConfigDecodeTest, MeasurementKeys) {
  using Endpoints = std::vector<std::string>;
  // The interval must lie between 1s and 168h, both included: 168h passes and one nanosecond more
  // is refused. A bare 300 means 300 ns and so falls below the minimum. Budget units are decimal
  // or binary: 500MB is 500 * 10^6, while 2 GiB is 2 * 2^30 = 2147483648. 20000000TB would be 2 *
  // 10^19 bytes, above the 64-bit maximum of about 1.8 * 10^19, hence "too large". Unlike the
  // conversion errors, the "invalid measurement" messages quote the value uncut, as with
  // 168h0m0.000000001s.
  const std::vector<Case> cases = {
      {"absent", "port: 1\n", with([](Config& c) { c.Port = 1; }), ""},
      {"null section", "measurement:\n", DefaultConfig(), ""},
      {"null values", "measurement:\n  interval:\n  endpoints:\n    ping: ~\n  status_metrics:\n",
       DefaultConfig(), ""},
      {"all keys",
       "measurement:\n  interval: 5m\n  endpoints:\n"
       "    ping: [\"https://a.example\", \"https://b.example:8443/x?y=1\"]\n"
       "    download:\n      - https://[::1]:4433/10MB.bin\n"
       "    upload: [https://u.example/post]\n  status_metrics: yes\n",
       with([](Config& c) {
         c.Measurement.Interval = 5min;
         c.Measurement.PingEndpoints =
             Endpoints{"https://a.example", "https://b.example:8443/x?y=1"};
         // A bracketed IPv6 host is accepted. This list uses the block style and the other two the
         // flow style, so both forms are exercised.
         c.Measurement.DownloadEndpoints = Endpoints{"https://[::1]:4433/10MB.bin"};
         c.Measurement.UploadEndpoints = Endpoints{"https://u.example/post"};
         // For a bool field the plain word yes means true, in contrast to the text fields of the
         // first table, where it stays a word. Numbers are not taken as bools: 2 and 3 are refused
         // in later rows.
         c.Measurement.StatusMetrics = true;
       }),
       ""},
      {"one list only leaves the others built in",
       "measurement: {endpoints: {upload: [\"HTTPS://U.example/post\"]}}\n",
       with([](Config& c) { c.Measurement.UploadEndpoints = Endpoints{"HTTPS://U.example/post"}; }),
       ""},
      {"status metrics off", "measurement: {status_metrics: false}\n", DefaultConfig(), ""},
      {"quality metrics on", "measurement:\n  quality_metrics: true\n",
       with([](Config& c) { c.Measurement.QualityMetrics = true; }), ""},
      {"quality metrics null or off", "measurement:\n  quality_metrics:\n", DefaultConfig(), ""},
      {"the later quality key wins", "measurement: {quality_metrics: on, quality_metrics: false}\n",
       DefaultConfig(), ""},
      {"interval of one second", "measurement: {interval: 1s}\n",
       with([](Config& c) { c.Measurement.Interval = 1s; }), ""},
      {"zero interval",
       "measurement:\n  interval: 0s\n",
       {},
       kErrors +
           "line 2: invalid measurement.interval `0s`: must be at least 1s (write a unit, as in "
           "5m; a plain number counts nanoseconds)"},
      {"negative interval",
       "measurement:\n  interval: -5m\n",
       {},
       kErrors +
           "line 2: invalid measurement.interval `-5m`: must be at least 1s (write a unit, as in "
           "5m; a plain number counts nanoseconds)"},
      {"plain number counts nanoseconds",
       "measurement:\n  interval: 300\n",
       {},
       kErrors +
           "line 2: invalid measurement.interval `300`: must be at least 1s (write a unit, as in "
           "5m; a plain number counts nanoseconds)"},
      {"largest interval", "measurement: {interval: 168h}\n",
       with([](Config& c) { c.Measurement.Interval = 168h; }), ""},
      {"interval beyond a week",
       "measurement:\n  interval: 168h0m0.000000001s\n",
       {},
       kErrors + "line 2: invalid measurement.interval `168h0m0.000000001s`: must be at most 168h "
                 "(7 days)"},
      {"interval that would overflow the clock",
       "measurement:\n  interval: 2562047h47m\n",
       {},
       kErrors + "line 2: invalid measurement.interval `2562047h47m`: must be at most 168h (7 "
                 "days)"},
      {"interval word",
       "measurement:\n  interval: often\n",
       {},
       kErrors + "line 2: cannot unmarshal !!str `often` into time.Duration"},
      {"endpoint the client's URL parser refuses",
       "measurement:\n  endpoints:\n    upload: [\"https://h<o>st/post\"]\n",
       {},
       kErrors + "line 3: invalid measurement.endpoints.upload entry `https://h<o>st/post`: Bad "
                 "hostname"},
      {"empty list",
       "measurement:\n  endpoints:\n    download: []\n",
       {},
       kErrors +
           "line 3: invalid measurement.endpoints.download: the list is empty; leave the key out "
           "to use the built-in endpoints"},
      {"plain http",
       "measurement:\n  endpoints:\n    ping:\n      - https://ok.example\n"
       "      - http://plain.example\n",
       {},
       kErrors + "line 5: invalid measurement.endpoints.ping entry `http://plain.example`: not an "
                 "absolute https URL (https://host[:port][/path])"},
      {"no host, bad port, blank",
       "measurement:\n  endpoints:\n    upload: [\"https:///post\", \"https://h:99999/\", "
       "\"https://h /x\"]\n",
       {},
       kErrors +
           "line 3: invalid measurement.endpoints.upload entry `https:///post`: not an absolute "
           "https URL (https://host[:port][/path])\n  line 3: invalid "
           "measurement.endpoints.upload entry `https://h:99999/`: not an absolute https URL "
           "(https://host[:port][/path])\n  line 3: invalid measurement.endpoints.upload entry "
           "`https://h /x`: not an absolute https URL (https://host[:port][/path])"},
      {"list as a scalar",
       "measurement:\n  endpoints:\n    ping: https://a.example\n",
       {},
       kErrors + "line 3: cannot unmarshal !!str `https:/...` into []string"},
      {"entry as a map",
       "measurement:\n  endpoints:\n    ping: [{a: b}]\n",
       {},
       kErrors + "line 3: cannot unmarshal !!map into string"},
      {"quality metrics word",
       "measurement:\n  status_metrics: true\n  quality_metrics: 2\n",
       {},
       kErrors + "line 3: cannot unmarshal !!int `2` into bool"},
      {"status metrics word",
       "measurement:\n  status_metrics: sometimes\n",
       {},
       kErrors + "line 2: cannot unmarshal !!str `sometimes` into bool"},
      {"errors in document order with other keys",
       "port: x\nmeasurement:\n  interval: 0s\n  status_metrics: 3\n",
       {},
       kErrors +
           "line 1: cannot unmarshal !!str `x` into int\n  line 3: invalid "
           "measurement.interval `0s`: must be at least 1s (write a unit, as in 5m; a "
           "plain number counts nanoseconds)\n  line 4: cannot unmarshal !!int `3` into bool"},
      // The address family: four words, exactly.
      {"ip family ipv6", "measurement: {ip_family: ipv6}\n",
       with([](Config& c) { c.Measurement.IpFamily = measure::IpFamily::V6; }), ""},
      {"ip family both", "measurement:\n  ip_family: \"both\"\n",
       with([](Config& c) { c.Measurement.IpFamily = measure::IpFamily::Both; }), ""},
      {"ip family any is set, not absent", "measurement: {ip_family: any}\n",
       with([](Config& c) { c.Measurement.IpFamily = measure::IpFamily::Any; }), ""},
      {"ip family ipv4", "measurement: {ip_family: ipv4}\n",
       with([](Config& c) { c.Measurement.IpFamily = measure::IpFamily::V4; }), ""},
      {"ip family null", "measurement: {ip_family: ~}\n", DefaultConfig(), ""},
      {"ip family in capitals",
       "measurement:\n  ip_family: IPv6\n",
       {},
       kErrors + "line 2: invalid measurement.ip_family `IPv6`: must be any, ipv4, ipv6 or both"},
      {"ip family as a number",
       "measurement:\n  ip_family: 6\n",
       {},
       kErrors + "line 2: invalid measurement.ip_family `6`: must be any, ipv4, ipv6 or both"},
      {"ip family as a list",
       "measurement:\n  ip_family: [ipv4, ipv6]\n",
       {},
       kErrors + "line 2: cannot unmarshal !!seq into string"},
      // The daily budget: bytes, with or without a unit.
      {"budget in bytes", "measurement: {max_bytes_per_day: 500000000}\n",
       with([](Config& c) { c.Measurement.MaxBytesPerDay = 500'000'000; }), ""},
      {"budget in MB", "measurement: {max_bytes_per_day: 500MB}\n",
       with([](Config& c) { c.Measurement.MaxBytesPerDay = 500'000'000; }), ""},
      {"budget in GiB with a space", "measurement:\n  max_bytes_per_day: 2 GiB\n",
       with([](Config& c) { c.Measurement.MaxBytesPerDay = 2ULL << 30; }), ""},
      {"budget null", "measurement: {max_bytes_per_day: }\n", DefaultConfig(), ""},
      {"budget of zero",
       "measurement:\n  max_bytes_per_day: 0\n",
       {},
       kErrors + "line 2: invalid measurement.max_bytes_per_day `0`: must be more than 0; leave "
                 "the key out for no limit"},
      {"budget with a fraction",
       "measurement:\n  max_bytes_per_day: 1.5GB\n",
       {},
       kErrors + "line 2: invalid measurement.max_bytes_per_day `1.5GB`: want a whole number of "
                 "bytes, e.g. 500MB or 2GiB"},
      {"budget with an unknown unit",
       "measurement:\n  max_bytes_per_day: 5 MiBs\n",
       {},
       kErrors + "line 2: invalid measurement.max_bytes_per_day `5 MiBs`: want a whole number of "
                 "bytes, e.g. 500MB or 2GiB"},
      {"negative budget",
       "measurement:\n  max_bytes_per_day: -1\n",
       {},
       kErrors + "line 2: invalid measurement.max_bytes_per_day `-1`: want a whole number of "
                 "bytes, e.g. 500MB or 2GiB"},
      {"budget beyond 64 bits",
       "measurement:\n  max_bytes_per_day: 20000000TB\n",
       {},
       kErrors + "line 2: invalid measurement.max_bytes_per_day `20000000TB`: too large"},
      {"alias reports the anchored line",
       "i: &i 0s\nmeasurement:\n  interval: *i\n",
       {},
       kErrors +
           "line 1: invalid measurement.interval `0s`: must be at least 1s (write a unit, as in "
           "5m; a plain number counts nanoseconds)"},
  };
  for (const Case& c : cases) {
    Config got = DefaultConfig();
    Error err = DecodeConfig(c.document, got);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      // For null keys the expected record is plain DefaultConfig(), so null here means unset, not
      // zero as it does for port. An ip_family of any is expected as a set value, distinct from
      // leaving the key out.
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // Exact comparison also covers the hints inside the messages, such as the advice to write a
      // unit, so rewording one in the decoder means updating these rows.
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
  }
}

// Malformed YAML is reported as one line beginning with "yaml: line ", not as the collected list
// behind kErrors. The number itself is left unchecked; just the prefix is fixed.
TEST(ConfigDecodeTest, SyntaxErrorsNameTheLine) {
  // The inputs are an unclosed list, a misindented key with an unclosed list, a second mapping
  // value on one line, and an alias whose anchor was never defined. The last one is well formed
  // character by character but still counts as a syntax error.
  for (const std::string& document :
       {std::string("port: [1, 2\n"), std::string("port: 1\n  bad: [\n"), std::string("a: b: c\n"),
        std::string("port: *nowhere\n")}) {
    Config got = DefaultConfig();
    Error err = DecodeConfig(document, got);
    // ASSERT ends the test at once, because the checks on the message below have no meaning if the
    // document was accepted.
    ASSERT_TRUE(err) << document;
    EXPECT_TRUE(err.Message().starts_with("yaml: line ")) << err.Message();
    // The collected form has a line break after its heading, so the absence of one tells the two
    // kinds of error apart.
    EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
  }
}

// A value of the wrong type is recorded and decoding goes on, which is also what lets the tables
// expect several errors from one document. Callers therefore get a partly updated record together
// with the error.
TEST(ConfigDecodeTest, TypeErrorDoesNotStopOtherKeys) {
  Config got = DefaultConfig();
  Error err = DecodeConfig("port: abc\naddress: 10.0.0.1\nlog: {level: debug}\n", got);
  EXPECT_TRUE(err);
  // This key comes after the bad port, so it is stored only if decoding continued past the error.
  EXPECT_EQ(got.Address, "10.0.0.1");
  // The same holds for a key inside a nested section.
  EXPECT_EQ(got.Log.Level, "debug");
}

// Checks two separate limits on alias expansion, one on the amount of work and one on nesting,
// with documents that are small as text. Both end in the same message, which stands alone without
// the kErrors heading or a line number.
TEST(ConfigDecodeTest, AliasExplosionIsBounded) {
  // Each level merges the previous one ten times: 10^9 visits if expanded.
  std::string doc = "l0: &l0 {address: x}\n";
  // Writes lines of the form "l1: &l1 {<<: [*l0, *l0, ...]}", ten aliases to the level before. An
  // anchor has to be defined before it is used, so the levels are built in ascending order.
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    doc += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 10; ++i) doc += (i ? ", " : "") + prev;
    doc += "]}\n";
  }
  // The keys l0 to l9 match no field of Config. Merging the top level at the root asks for its
  // keys as config keys, so resolving it would have to descend through the nine levels.
  doc += "<<: *l9\n";
  Config got = DefaultConfig();
  Error err = DecodeConfig(doc, got);
  EXPECT_EQ(err.Message(), "yaml: document contains excessive aliasing");

  // A long chain of anchors merging each other is bounded in depth, not just visits.
  std::string chain = "a0: &a0 {port: 1}\n";
  // Produces a1 to a4999, each merging just its predecessor. Nothing branches here, so full
  // expansion takes about 5000 steps and stays far below the billion of the first document; what
  // grows is the nesting, one level per link.
  for (int i = 1; i < 5000; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" +
             std::to_string(i - 1) + "}\n";
  }
  // Merging the last anchor at the root makes the walk start at the deep end and go down towards
  // a0.
  chain += "<<: *a4999\n";
  // Reuses the record from the first decode. Its contents do not matter, as only the message is
  // compared.
  err = DecodeConfig(chain, got);
  EXPECT_EQ(err.Message(), "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace vemora::exporter
