/*
 * Follows Registry from registration to gathering, using collectors put together from given
 * samples and descriptors. Register compares the announced descriptors with those it already holds
 * and may refuse the collector. Gather runs the collectors, merges their samples into sorted
 * protobuf families, and returns the usable families together with an error listing what was
 * dropped. A collector that announces nothing is checked only while gathering; one that announces
 * descriptors is held to them there as well. Error texts are compared in full, so their wording
 * and order matter.
 */
#include "platform/prom/registry.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vemora::prom {
namespace {

// A collector made of two lambdas.
class FakeCollector final : public Collector {
 public:
  FakeCollector(std::vector<std::shared_ptr<const Desc>> descs,
                std::function<void(SampleSink&)> collect)
      : descs_(std::move(descs)), collect_(std::move(collect)) {}
  void Describe(DescSink& sink) override {
    // With an empty descs_ nothing is announced, which is what makes a collector unchecked.
    for (const auto& d : descs_) sink.Put(d);
  }
  void Collect(SampleSink& sink) override { collect_(sink); }

 private:
  std::vector<std::shared_ptr<const Desc>> descs_;
  std::function<void(SampleSink&)> collect_;
};

// Label values are matched by position to the variable labels of the descriptor. The check is an
// EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
Sample mustSample(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
                  std::vector<std::string> labelValues = {}) {
  auto [sample, err] = NewConstSample(desc, type, value, labelValues);
  EXPECT_FALSE(err) << err.Message();
  return sample;
}

std::shared_ptr<Collector> emitting(std::vector<Sample> samples,
                                    std::vector<std::shared_ptr<const Desc>> descs = {}) {
  // The lambda keeps its own copy of the samples, since it runs during Gather, long after this
  // call has returned. Leaving out descs yields an unchecked collector.
  return std::make_shared<FakeCollector>(std::move(descs), [samples](SampleSink& sink) {
    for (const auto& s : samples) sink.Put(s);
  });
}

TEST(Registry, GathersFamiliesSortedByNameAndSamplesByLabelValues) {
  auto b = NewDesc("b_metric", "B", {"k"});
  auto a = NewDesc("a_metric", "A", {});
  auto c = NewDesc("C_upper", "C", {});
  Registry registry;
  // The samples arrive as y before x with another family in between, so both the grouping and the
  // two sort orders have work to do.
  ASSERT_FALSE(registry.Register(
      emitting({mustSample(b, ValueType::Counter, 2, {"y"}), mustSample(a, ValueType::Gauge, 1),
                mustSample(b, ValueType::Counter, 1, {"x"})})));
  ASSERT_FALSE(registry.Register(emitting({mustSample(c, ValueType::Untyped, 3)})));

  auto [families, err] = registry.Gather();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name(), "C_upper");  // byte order: upper case first
  EXPECT_EQ(families[1].name(), "a_metric");
  EXPECT_EQ(families[1].type(), io::prometheus::client::GAUGE);
  EXPECT_EQ(families[2].name(), "b_metric");
  EXPECT_EQ(families[2].help(), "B");
  ASSERT_EQ(families[2].metric_size(), 2);
  EXPECT_EQ(families[2].metric(0).label(0).value(), "x");
  EXPECT_EQ(families[2].metric(1).label(0).value(), "y");
}

TEST(Registry, ConflictingSamplesAreDroppedAndReported) {
  auto m = NewDesc("m", "help", {});
  auto otherHelp = NewDesc("m", "other help", {"l"});
  auto n = NewDesc("n", "help", {});
  Registry registry;
  ASSERT_FALSE(registry.Register(emitting({mustSample(m, ValueType::Gauge, 1)})));
  // Registration succeeds because no descriptors are announced; the clashes are found in Gather.
  // The sample that came first sets the help text and type of its family, so m keeps 1 and n keeps
  // 4. The last sample breaks two rules but is reported once, for its type.
  ASSERT_FALSE(registry.Register(emitting({
      mustSample(m, ValueType::Gauge, 2),                 // same series again
      mustSample(otherHelp, ValueType::Gauge, 3, {"v"}),  // second help text
      mustSample(n, ValueType::Gauge, 4),
      mustSample(n, ValueType::Counter, 5)  // second type; also a duplicate series
  })));

  auto [families, err] = registry.Gather();
  EXPECT_EQ(err.Message(),
            "3 error(s) occurred:\n"
            "* collected metric \"m\" { gauge { value: 2 } } was collected before with the same "
            "name and label values\n"
            "* collected metric m label { name: \"l\" value: \"v\" } gauge { value: 3 } has help "
            "\"other help\" but should have \"help\"\n"
            "* collected metric n counter { value: 5 } should be a gauge");
  // An error does not empty the result: the families still hold the samples that were accepted.
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].metric(0).gauge().value(), 1);
  EXPECT_EQ(families[1].metric(0).gauge().value(), 4);
}

TEST(Registry, UncheckedCollectorCannotFailToRegister) {
  Registry registry;
  auto collector = emitting({});
  EXPECT_FALSE(registry.Register(collector));
  EXPECT_FALSE(registry.Register(collector));  // nothing announced, nothing to clash
  auto [families, err] = registry.Gather();
  EXPECT_FALSE(err);
  // A collector that emits no samples leads to no family, not to an empty one.
  EXPECT_TRUE(families.empty());
}

TEST(Registry, CheckedCollectorsAreValidatedAtRegistration) {
  auto m = NewDesc("m", "help", {"a"});
  Registry registry;
  ASSERT_FALSE(registry.Register(emitting({}, {m})));

  // The descriptor is a new object with equal contents, so duplicates are recognised by content
  // and not by pointer.
  EXPECT_EQ(registry.Register(emitting({}, {NewDesc("m", "help", {"a"})})).Message(),
            "duplicate metrics collector registration attempted: Desc{fqName: \"m\", help: "
            "\"help\", constLabels: {}, variableLabels: {\"a\"}}");
  // The constant label c changes the set of label names, which must be the same for all
  // descriptors of one metric name.
  EXPECT_EQ(registry.Register(emitting({}, {NewDesc("m", "help", {"a"}, {{"c", "1"}})})).Message(),
            "a previously registered descriptor with the same fully-qualified name as "
            "Desc{fqName: \"m\", help: \"help\", constLabels: {c=\"1\"}, variableLabels: {\"a\"}} "
            "has different label names or a different help string");
  // NewDesc reports no error for a bad name itself; the problem travels inside the descriptor and
  // surfaces in Register.
  EXPECT_EQ(registry.Register(emitting({}, {NewDesc("x y", "h", {})})).Message(),
            "descriptor Desc{fqName: \"x y\", help: \"h\", constLabels: {}, variableLabels: {}} "
            "is invalid: \"x y\" is not a valid metric name");
  auto n = NewDesc("n", "h", {});
  // The two descriptors clash with each other inside one collector, before anything named n is
  // registered.
  EXPECT_TRUE(registry.Register(emitting({}, {n, NewDesc("n", "h", {})})));
  // A rejected collector leaves nothing behind: its descriptor can still be registered.
  EXPECT_FALSE(registry.Register(emitting({}, {n})));
}

TEST(Registry, CheckedCollectorMayOnlyUseAnnouncedDescriptors) {
  auto announced = NewDesc("m", "help", {});
  auto other = NewDesc("other", "help", {});
  Registry registry;
  // Registration passes because only the announced descriptor is looked at; the stray sample is
  // noticed once it is collected.
  ASSERT_FALSE(registry.Register(
      emitting({mustSample(announced, ValueType::Gauge, 1), mustSample(other, ValueType::Gauge, 2)},
               {announced})));
  auto [families, err] = registry.Gather();
  EXPECT_EQ(err.Message(),
            "1 error(s) occurred:\n* collected metric other gauge { value: 2 } with unregistered "
            "descriptor Desc{fqName: \"other\", help: \"help\", constLabels: {}, variableLabels: "
            "{}}");
  // Only the sample without an announced descriptor is lost, not the whole output of its
  // collector.
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name(), "m");
}

}  // namespace
}  // namespace vemora::prom
