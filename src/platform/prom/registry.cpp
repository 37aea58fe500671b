/*
 * Keeps a list of collectors and turns what they deliver into sorted metric families. Register
 * asks a collector for its descriptors and checks them against the ones already known before
 * storing anything. Gather runs the collectors and passes their samples one at a time to a
 * Gathering, which files or rejects each. A rejected sample does not stop the run: its reason
 * joins a list that comes back as one error beside the remaining families.
 */
#include "platform/prom/registry.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

namespace vemora::prom {
namespace {

namespace dto = io::prometheus::client;

class VectorDescSink final : public DescSink {
 public:
  void Put(std::shared_ptr<const Desc> desc) override { descs.push_back(std::move(desc)); }
  std::vector<std::shared_ptr<const Desc>> descs;
};

// Put takes a lock so that a collector may deliver from several threads. Gather reads `samples`
// without the lock once Collect has returned, so a collector must finish its deliveries before it
// returns.
class VectorSampleSink final : public SampleSink {
 public:
  void Put(Sample sample) override {
    std::lock_guard lock(mu);
    samples.push_back(std::move(sample));
  }
  std::mutex mu;
  std::vector<Sample> samples;
};

std::string typeName(dto::MetricType type) {
  std::string name = dto::MetricType_Name(type);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Name and labels of a sample: two samples with the same key are the same series.
std::string seriesKey(const std::string& name, const Labels& labels) {
  // Byte 0xFF cannot occur in valid UTF-8, so it separates without clashing: label "ab" with value
  // "c" and label "a" with value "bc" give different keys. The labels must come in a fixed order,
  // which NewConstSample provides by sorting.
  std::string key = name;
  for (const auto& label : labels) {
    key += '\xff';
    key += label.name;
    key += '\xff';
    key += label.value;
  }
  return key;
}

// Values are compared position by position without looking at the names. When the shared positions
// are equal, fewer labels sort first, and then the time stamp decides.
bool metricLess(const dto::Metric& a, const dto::Metric& b) {
  auto n = std::min(a.label_size(), b.label_size());
  for (int i = 0; i < n; ++i) {
    if (a.label(i).value() != b.label(i).value()) return a.label(i).value() < b.label(i).value();
  }
  if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
  return a.timestamp_ms() < b.timestamp_ms();
}

// The families of one gathering so far, and the samples it dropped.
struct Gathering {
  std::map<std::string, dto::MetricFamily> families;
  std::set<std::string> seen;  // series keys
  std::vector<std::string> errors;

  // Files a sample of a collector that announced `descIds` (empty: unchecked), or
  // drops it with the reason in `errors`.
  void Add(const Sample& sample, const std::set<std::string>& descIds) {
    const auto& desc = sample.GetDesc();
    if (!desc) {
      errors.emplace_back("collected a sample without descriptor");
      return;
    }
    const std::string& name = desc->FqName();
    dto::Metric metric;
    sample.Write(metric);
    const auto type = ToProto(sample.Type());

    if (!descIds.empty() && !descIds.contains(desc->Id())) {
      errors.push_back(fmt::format("collected metric {} {} with unregistered descriptor {}", name,
                                   metric.ShortDebugString(), desc->String()));
      return;
    }
    auto family = families.find(name);
    if (family != families.end()) {
      if (family->second.help() != desc->Help()) {
        errors.push_back(fmt::format(R"(collected metric {} {} has help "{}" but should have "{}")",
                                     name, metric.ShortDebugString(), desc->Help(),
                                     family->second.help()));
        return;
      }
      if (family->second.type() != type) {
        errors.push_back(fmt::format("collected metric {} {} should be a {}", name,
                                     metric.ShortDebugString(), typeName(family->second.type())));
        return;
      }
    }
    // Runs after the other checks, so a sample rejected above does not reserve its key and block a
    // later valid one.
    if (!seen.insert(seriesKey(name, sample.GetLabels())).second) {
      errors.push_back(
          fmt::format("collected metric \"{}\" {{ {} }} was collected before with the same name "
                      "and label values",
                      name, metric.ShortDebugString()));
      return;
    }
    // The first accepted sample of a name fixes the help text and type that later ones must match.
    if (family == families.end()) {
      family = families.emplace(name, dto::MetricFamily()).first;
      family->second.set_name(name);
      family->second.set_help(desc->Help());
      family->second.set_type(type);
    }
    *family->second.add_metric() = std::move(metric);
  }
};

Error joinErrors(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& error : errors) text += "\n* " + error;
  return Error(std::move(text));
}

}  // namespace

Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error("no collector");
  // Describe runs before the lock is taken, so a slow collector does not hold up gatherings.
  VectorDescSink sink;
  collector->Describe(sink);

  std::unique_lock lock(mu_);
  Entry entry{std::move(collector), {}};
  // New names are staged here and new ids in `entry`; the members change only after the whole loop
  // has passed, so a failed registration leaves the registry as it was.
  std::map<std::string, std::string> newDimensions;
  for (const auto& desc : sink.descs) {
    if (!desc) return Error("nil descriptor announced");
    if (desc->Err()) {
      return Errorf("descriptor {} is invalid: {}", desc->String(), desc->Err().Message());
    }
    if (descIds_.contains(desc->Id())) {
      return Errorf("duplicate metrics collector registration attempted: {}", desc->String());
    }
    // Catches a descriptor announced twice by the same collector; the check above covers the
    // collectors registered earlier.
    if (!entry.descIds.insert(desc->Id()).second) {
      return Errorf(
          "descriptor {} already exists with the same fully-qualified name and const "
          "label values",
          desc->String());
    }
    // A name may be known from earlier registrations or from this collector's previous
    // descriptors; the new descriptor must agree with either.
    auto known = dimensionKeys_.find(desc->FqName());
    auto pending = newDimensions.find(desc->FqName());
    const std::string* existing = known != dimensionKeys_.end()    ? &known->second
                                  : pending != newDimensions.end() ? &pending->second
                                                                   : nullptr;
    if (existing != nullptr && *existing != desc->DimensionKey()) {
      return Errorf(
          "a previously registered descriptor with the same fully-qualified name as {} "
          "has different label names or a different help string",
          desc->String());
    }
    newDimensions.emplace(desc->FqName(), desc->DimensionKey());
  }
  descIds_.insert(entry.descIds.begin(), entry.descIds.end());
  dimensionKeys_.merge(newDimensions);
  collectors_.push_back(std::move(entry));
  return {};
}

std::pair<MetricFamilies, Error> Registry::Gather() const {
  std::vector<Entry> collectors;
  {
    std::shared_lock lock(mu_);
    // The copied entries share ownership of the collectors, keeping them alive through the
    // unlocked collection.
    collectors = collectors_;
  }

  Gathering gathering;
  for (const auto& entry : collectors) {
    VectorSampleSink sink;
    entry.collector->Collect(sink);
    for (const auto& sample : sink.samples) gathering.Add(sample, entry.descIds);
  }

  MetricFamilies out;
  out.reserve(gathering.families.size());
  for (auto& [name, family] : gathering.families) {  // std::map: ascending byte order of names
    auto* metrics = family.mutable_metric();
    std::stable_sort(metrics->begin(), metrics->end(), metricLess);
    out.push_back(std::move(family));
  }
  return {std::move(out), joinErrors(gathering.errors)};
}

}  // namespace vemora::prom
