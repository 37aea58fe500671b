/*
 * Renders one metric family as text lines. WriteText checks the family, writes its header lines
 * and hands each metric to writeMetric, which picks the layout for the family's type. The
 * single-value types give one line through appendSample, while summaries and histograms call it
 * several times with name suffixes and an extra label. Text is collected in a local string and
 * reaches the caller's buffer only when the whole family has succeeded.
 */
#include "platform/prom/text_format.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "utils/format_value.hpp"

namespace vemora::prom {
namespace {

namespace dto = io::prometheus::client;

template <typename Int>
void appendInt(std::string& out, Int value) {
  // The longest 64-bit value has 20 characters, sign included, so to_chars cannot run out of room.
  std::array<char, 24> buf;  // written by to_chars before use
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

// These three characters would end the quoted value or the line, or be read as an escape; a"b
// becomes a\"b.
void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// name[suffix]{labels[,extraName="extraValue"]} value[ timestamp]
void appendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const dto::Metric& metric, std::string_view extraName,
                  const std::string& extraValue, const std::string& value) {
  out += name;
  out += suffix;
  // A metric with neither labels of its own nor an extra label gets no braces.
  if (metric.label_size() > 0 || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& label : metric.label()) {
      if (!first) out += ',';
      first = false;
      out += label.name();
      out += "=\"";
      appendLabelValue(out, label.value());
      out += '"';
    }
    // `first` is still true when the metric has no labels of its own, which keeps a comma from
    // opening the list.
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      appendLabelValue(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  if (metric.has_timestamp_ms()) {
    out += ' ';
    appendInt(out, metric.timestamp_ms());
  }
  out += '\n';
}

// The quantile samples, then _sum and _count.
void writeSummary(std::string& out, const std::string& name, const dto::Metric& metric) {
  const auto& summary = metric.summary();
  for (const auto& q : summary.quantile()) {
    appendSample(out, name, "", metric, "quantile", utils::FormatValue(q.quantile()),
                 utils::FormatValue(q.value()));
  }
  // The empty extra name leaves the quantile label out of the two totals.
  appendSample(out, name, "_sum", metric, "", "", utils::FormatValue(summary.sample_sum()));
  std::string count;
  appendInt(count, summary.sample_count());
  appendSample(out, name, "_count", metric, "", "", count);
}

// The bucket samples (with a +Inf bucket when none is given), then _sum and _count.
void writeHistogram(std::string& out, const std::string& name, const dto::Metric& metric) {
  const auto& histogram = metric.histogram();
  bool infSeen = false;
  for (const auto& bucket : histogram.bucket()) {
    std::string count;
    // A float count, when present, replaces the integer one; the same rule picks the total below.
    if (bucket.has_cumulative_count_float()) {
      count = utils::FormatValue(bucket.cumulative_count_float());
    } else {
      appendInt(count, bucket.cumulative_count());
    }
    appendSample(out, name, "_bucket", metric, "le", utils::FormatValue(bucket.upper_bound()),
                 count);
    if (bucket.upper_bound() == std::numeric_limits<double>::infinity()) infSeen = true;
  }
  std::string total;
  if (histogram.has_sample_count_float()) {
    total = utils::FormatValue(histogram.sample_count_float());
  } else {
    appendInt(total, histogram.sample_count());
  }
  // Bucket counts are cumulative, so the last bucket must equal the total. With buckets 1 and 2
  // holding 3 and 5 and a total of 7, the added +Inf line carries 7.
  if (!infSeen) appendSample(out, name, "_bucket", metric, "le", "+Inf", total);
  appendSample(out, name, "_sum", metric, "", "", utils::FormatValue(histogram.sample_sum()));
  appendSample(out, name, "_count", metric, "", "", total);
}

Error writeMetric(std::string& out, const dto::MetricFamily& family, const dto::Metric& metric) {
  const std::string& name = family.name();
  // Builds the error for a metric whose value field is not the one its family's type calls for;
  // without the check the getters would yield default zeros.
  auto mismatch = [&](std::string_view expected) {
    return Errorf("expected {} in metric {} {}", expected, name, metric.ShortDebugString());
  };
  switch (family.type()) {
    case dto::COUNTER:
      if (!metric.has_counter()) return mismatch("counter");
      appendSample(out, name, "", metric, "", "", utils::FormatValue(metric.counter().value()));
      return {};
    case dto::GAUGE:
      if (!metric.has_gauge()) return mismatch("gauge");
      appendSample(out, name, "", metric, "", "", utils::FormatValue(metric.gauge().value()));
      return {};
    case dto::UNTYPED:
      if (!metric.has_untyped()) return mismatch("untyped");
      appendSample(out, name, "", metric, "", "", utils::FormatValue(metric.untyped().value()));
      return {};
    case dto::SUMMARY:
      if (!metric.has_summary()) return mismatch("summary");
      writeSummary(out, name, metric);
      return {};
    case dto::HISTOGRAM:
      if (!metric.has_histogram()) return mismatch("histogram");
      writeHistogram(out, name, metric);
      return {};
    default:
      return Errorf("unexpected type in metric {} {}", name, metric.ShortDebugString());
  }
}

// An empty result means the format has no word for the type. WriteText tests for that before it
// writes a line, so the types that reach writeMetric from there have a case of their own.
std::string_view typeWord(dto::MetricType type) {
  switch (type) {
    case dto::COUNTER:
      return "counter";
    case dto::GAUGE:
      return "gauge";
    case dto::SUMMARY:
      return "summary";
    case dto::HISTOGRAM:
      return "histogram";
    case dto::UNTYPED:
      return "untyped";
    default:
      return {};
  }
}

}  // namespace

// Unlike a label value, help text is not quoted, so a double quote stays as it is.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Error WriteText(std::string& out, const dto::MetricFamily& family) {
  if (family.metric_size() == 0) return Errorf("MetricFamily has no metrics: {}", family.name());
  if (family.name().empty()) return Error("MetricFamily has no name");
  const auto type = typeWord(family.type());
  if (type.empty()) {
    return Errorf("unknown metric type {} in MetricFamily {}", static_cast<int>(family.type()),
                  family.name());
  }

  std::string text;
  // has_help is also true for a help text that is set but empty, so such a family still gets its
  // HELP line.
  if (family.has_help()) {
    text += "# HELP ";
    text += family.name();
    text += ' ';
    text += EscapeHelp(family.help());
    text += '\n';
  }
  text += "# TYPE ";
  text += family.name();
  text += ' ';
  text += type;
  text += '\n';
  for (const auto& metric : family.metric()) {
    if (Error err = writeMetric(text, family, metric)) return err;
  }
  out += text;
  return {};
}

}  // namespace vemora::prom
