// Which weights are placeable, the QMoE expert layouts met on the way, lazy
// handles for providers that speak the "dovra" protocol, and the residency
// plan and placement list built from the expert splits.
#include "dovra-session/executor/state/lazy_weights.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/state/residency_plan.hpp"
#include "dovra-session/kind_provider.hpp"
#include "dovra-tracer/trace_sink.hpp"

namespace dovra::session {
namespace {

namespace fs = std::filesystem;
using ir::DataType;
using ir::NodeId;
using ir::ValueId;
using Kind = WeightConsumerKind;

// A graph under construction with helpers for initializers and nodes.
struct WeightGraph {
  ir::Graph g;
  WeightGraph() { g.opset_imports[""] = 17; }

  ValueId inline_weight(std::vector<uint64_t> dims, DataType dtype = DataType::Uint8) {
    ValueId v = g.add_value(dtype, {});
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    ir::TensorData t;
    t.dtype = dtype;
    t.dims = std::move(dims);
    t.data = support::Bytes(std::vector<uint8_t>(n * ir::checked_storage_bytes(dtype, std::vector<uint64_t>{1}).value_or(1)));
    g.set_initializer(v, ir::InitializerData{std::move(t)});
    return v;
  }
  ValueId external_weight(const std::string& path, uint64_t offset, std::vector<uint64_t> dims, uint64_t length) {
    ValueId v = g.add_value(DataType::Uint8, {});
    g.set_initializer(v, ir::InitializerData{ir::ExternalInitializer{path, offset, length, DataType::Uint8, std::move(dims)}});
    return v;
  }
  ValueId value() { return g.add_value(DataType::Float32, {}); }
  NodeId node(std::string op, std::string domain, std::vector<std::optional<ValueId>> in,
              std::map<std::string, ir::AttributeValue> attrs = {}) {
    ir::Node n;
    n.op_type = std::move(op);
    n.domain = std::move(domain);
    n.inputs = std::move(in);
    n.outputs = {value()};
    n.attributes = std::move(attrs);
    return g.add_node(std::move(n));
  }
};

ir::AttributeValue int_attr(int64_t v) { return ir::AttributeValue{v}; }

TEST(WeightConsumers, KindsByDomainAndOperator) {
  struct Row {
    const char* domain;
    const char* op;
    std::optional<Kind> kind;
  };
  const Row rows[] = {
      {"", "MatMul", Kind::MatMul},
      {"ai.onnx", "MatMul", std::nullopt},
      {"com.microsoft", "MatMul", std::nullopt},
      {"com.microsoft", "MatMulNBits", Kind::MatMulNBits},
      {"com.microsoft", "QMoE", Kind::QMoE},
      {"", "QMoE", std::nullopt},
      {"pkg.dovra", "BlockQuantizedMoE", Kind::BlockQuantizedMoE},
      {"", "Add", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(weight_consumer_kind(r.domain, r.op), r.kind) << r.domain << "::" << r.op;
}

TEST(WeightConsumers, PlaceableWeights) {
  WeightGraph w;
  ValueId x = w.value();
  ValueId only_matmul = w.inline_weight({2});
  ValueId matmul_and_add = w.inline_weight({2});
  ValueId output = w.inline_weight({2});
  ValueId input = w.inline_weight({2});
  ValueId unused = w.inline_weight({2});
  ValueId mixed = w.inline_weight({2});
  w.g.add_output(output);
  w.g.add_input(input);
  NodeId nbits = w.node("MatMulNBits", "com.microsoft", {x, mixed});
  w.node("MatMul", "", {x, only_matmul});
  w.node("MatMul", "", {x, matmul_and_add});
  w.node("Add", "", {x, matmul_and_add});
  w.node("MatMul", "", {x, output});
  w.node("MatMul", "", {x, input});
  w.node("MatMul", "", {x, mixed});
  (void)unused;
  auto placeable = collect_placeable_weights(w.g);
  ASSERT_EQ(placeable.size(), 3u);
  EXPECT_EQ(placeable[0].value, only_matmul);
  EXPECT_EQ(placeable[0].kind, Kind::MatMul);
  EXPECT_EQ(placeable[1].value, input);
  // Consumers of two kinds: the lowest-numbered names it.
  EXPECT_EQ(placeable[2].value, mixed);
  EXPECT_EQ(placeable[2].first_consumer, nbits);
  EXPECT_EQ(placeable[2].kind, Kind::MatMulNBits);
}

// A QMoE node with weights at 2, 3, 5, 6 (and optionally 8, 9, 11, 12, 13)
// whose scales at 3, 6 and 9 are 3-d.
struct Qmoe {
  WeightGraph w;
  std::vector<std::optional<ValueId>> inputs;
  explicit Qmoe(size_t count) : inputs(count) {
    for (size_t i = 0; i < count; ++i) inputs[i] = w.inline_weight({2, 4, 3});
  }
  QmoeLayoutTable table(std::map<std::string, ir::AttributeValue> attrs) {
    w.node("QMoE", "com.microsoft", inputs, std::move(attrs));
    return qmoe_layout_table(w.g);
  }
  std::vector<size_t> registered(const QmoeLayoutTable& t) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < inputs.size(); ++i)
      if (inputs[i] && t.contains(*inputs[i])) out.push_back(i);
    return out;
  }
};

TEST(QmoeLayouts, WhichInputPairsRegister) {
  std::map<std::string, ir::AttributeValue> block{{"block_size", int_attr(32)}};
  {
    Qmoe q(8);  // no input 8: the third projection is left out
    EXPECT_EQ(q.registered(q.table(block)), (std::vector<size_t>{2, 3, 5, 6}));
  }
  {
    Qmoe q(14);
    EXPECT_EQ(q.registered(q.table(block)), (std::vector<size_t>{2, 3, 5, 6, 8, 9, 11, 12, 13}));
  }
  {
    Qmoe q(14);
    q.inputs[8].reset();  // absent: (9, 8), (9, 9) and (9, 13) are skipped
    q.inputs[11].reset();
    EXPECT_EQ(q.registered(q.table(block)), (std::vector<size_t>{2, 3, 5, 6, 12}));
  }
}

TEST(QmoeLayouts, AttributesThatDisqualifyANode) {
  struct Row {
    const char* what;
    std::map<std::string, ir::AttributeValue> attrs;
    std::optional<uint64_t> bits;  // none: no layouts
  };
  const Row rows[] = {
      {"bits default to 4", {{"block_size", int_attr(16)}}, 4},
      {"8 bits", {{"block_size", int_attr(16)}, {"expert_weight_bits", int_attr(8)}}, 8},
      {"3 bits", {{"block_size", int_attr(16)}, {"expert_weight_bits", int_attr(3)}}, std::nullopt},
      {"16 bits", {{"block_size", int_attr(16)}, {"expert_weight_bits", int_attr(16)}}, std::nullopt},
      {"negative bits", {{"block_size", int_attr(16)}, {"expert_weight_bits", int_attr(-4)}}, std::nullopt},
      {"float bits", {{"block_size", int_attr(16)}, {"expert_weight_bits", ir::AttributeValue{4.0f}}}, std::nullopt},
      {"block size 0", {{"block_size", int_attr(0)}}, std::nullopt},
      {"no block size", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Qmoe q(7);
    QmoeLayoutTable t = q.table(r.attrs);
    if (!r.bits) {
      EXPECT_TRUE(t.empty());
      continue;
    }
    const QmoeExpertLayout& e = t.at(*q.inputs[2]);
    EXPECT_EQ(e, (QmoeExpertLayout{QmoeLayout{*r.bits, 16, 3, {2, 4, 3}}, 1, false}));
  }
}

TEST(QmoeLayouts, CastsMissingScalesAndSharedWeights) {
  WeightGraph w;
  ValueId raw = w.inline_weight({2, 4, 3});
  ir::Node cast;
  cast.op_type = "Cast";
  cast.inputs = {raw};
  ValueId cast_out = w.value();
  cast.outputs = {cast_out};
  w.g.add_node(std::move(cast));
  ValueId flat_scales = w.inline_weight({2, 4});
  ValueId scales = w.inline_weight({2, 4, 5});
  ValueId other_scales = w.inline_weight({2, 4, 7});
  ValueId x = w.value();
  // Weight at 2 comes through a Cast; its scales at 3 are 2-d.
  w.node("QMoE", "", {x, x, cast_out, flat_scales, x, x, x}, {{"block_size", int_attr(8)}});
  // Two nodes share the weight at 5: the later one's layout wins.
  ValueId shared = w.inline_weight({2, 4, 3});
  w.node("QMoE", "com.microsoft", {x, x, x, x, x, shared, scales}, {{"block_size", int_attr(8)}});
  w.node("QMoE", "com.microsoft", {x, x, x, x, x, shared, other_scales}, {{"block_size", int_attr(16)}});
  QmoeLayoutTable t = qmoe_layout_table(w.g);
  EXPECT_EQ(t.at(cast_out), (QmoeExpertLayout{std::nullopt, 1, true}));
  EXPECT_EQ(t.at(shared), (QmoeExpertLayout{QmoeLayout{4, 16, 7, {2, 4, 3}}, 1, false}));
}

// 64 bytes in a mapped file: external weights are windows of it.
struct MappedWeights {
  fs::path dir, path;
  std::shared_ptr<loader::WeightStore> store = std::make_shared<loader::WeightStore>();
  MappedWeights() {
    std::string tmpl = (fs::temp_directory_path() / "dovra-lazy-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = fs::canonical(tmpl);
    path = dir / "experts.bin";
    std::ofstream(path, std::ios::binary).write(std::string(64, '\x5').data(), 64);
    EXPECT_TRUE(store->map_file(path.string(), {"w", "experts.bin", dir.string()}));
  }
  ~MappedWeights() { fs::remove_all(dir); }
};

TEST(LazyWeightHandles, ProtocolProviderGetsHandlesAndExpertSplits) {
  MappedWeights file;
  WeightGraph w;
  ValueId x = w.value();
  ValueId scales = w.inline_weight({2, 4, 1});
  // Two experts of 4 x 3 bytes: 24 bytes at offset 8.
  ValueId experts = w.external_weight(file.path.string(), 8, {2, 4, 3}, 24);
  ValueId held_inline = w.inline_weight({4, 4});
  // Its length does not match its dims, so it cannot be cut.
  ValueId bad_length = w.external_weight(file.path.string(), 32, {3, 4, 2}, 20);
  w.node("QMoE", "com.microsoft", {x, x, experts, scales, x, bad_length, scales}, {{"block_size", int_attr(16)}});
  w.node("MatMul", "", {x, held_inline});

  testing::KindProvider lazy(ir::DeviceType::Kind::Cpu);
  lazy.keys = {"dovra"};
  auto built = create_lazy_weight_handles(w.g, file.store, lazy);
  ASSERT_TRUE(built) << built.error().display();
  const LazyWeightHandles& h = built.value();
  // Mapped weights get a handle with their one window; inline ones do not.
  ASSERT_EQ(h.handles.size(), 2u);
  EXPECT_FALSE(h.handles.contains(held_inline));
  const LazyWeightHandle& handle = h.handles.at(experts);
  EXPECT_EQ(handle.consumer_kind, Kind::QMoE);
  EXPECT_EQ(handle.dims, (std::vector<int64_t>{2, 4, 3}));
  ASSERT_EQ(handle.regions.size(), 1u);
  EXPECT_EQ(handle.regions[0].offset, 8u);
  EXPECT_EQ(handle.regions[0].length, 24u);
  auto resident = handle.source->materialize();
  ASSERT_TRUE(resident) << resident.error();
  EXPECT_EQ(resident.value().bytes->size(), 24u);
  // Every QMoE weight with a layout is a candidate, cut or not; the scales
  // sit in weight slots 3 and 6 as well.
  ASSERT_EQ(h.expert_regions.size(), 3u);
  const ExpertSplitOutcome& cut = h.expert_regions.at(experts);
  ASSERT_TRUE(cut.pageable());
  EXPECT_EQ(cut.catalog()->regions, (std::vector<loader::ExpertRegion>{{0, 8, 12}, {1, 20, 12}}));
  EXPECT_FALSE(h.expert_regions.at(bad_length).pageable());
  EXPECT_NE(h.expert_regions.at(bad_length).catalog()->status.as<loader::ExpertCatalogStatus::LengthMismatch>(),
            nullptr);
  EXPECT_NE(h.expert_regions.at(scales).catalog()->status.as<loader::ExpertCatalogStatus::InlineTensor>(), nullptr);

  // A provider without the protocol (the CPU provider's answer) gets neither.
  testing::CountingProvider cpu;
  for (const ep::ExecutionProvider* p : std::initializer_list<const ep::ExecutionProvider*>{&cpu, nullptr}) {
    testing::KindProvider other(ir::DeviceType::Kind::Cpu);
    other.keys = {"other"};
    auto none = create_lazy_weight_handles(w.g, file.store, p != nullptr ? *p : other);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.value().handles.empty());
    EXPECT_TRUE(none.value().expert_regions.empty());
  }
}

TEST(LazyWeightHandles, ExpertSplitWithoutOrWithABadLayout) {
  ir::InitializerData entry{ir::ExternalInitializer{"/x", 0, 24, DataType::Uint8, {2, 4, 3}}};
  EXPECT_EQ(split_expert_regions(entry, {}).catalog(), nullptr);
  EXPECT_FALSE(split_expert_regions(entry, {}).pageable());
  // Bits that are not a small power of two cannot describe blocks.
  ExpertSplitOutcome bad = split_expert_regions(entry, {QmoeLayout{3, 16, 1, {2, 4, 3}}, 1, false});
  ASSERT_NE(bad.catalog(), nullptr);
  const auto* invalid = bad.catalog()->status.as<loader::ExpertCatalogStatus::InvalidBlockLayout>();
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->message, "bits=3, block_size=16, blocks_per_row=1");
}

// A pageable split of `experts` experts of which the first `ranged` have a
// byte range.
ExpertSplitOutcome split(uint64_t experts, uint64_t ranged) {
  loader::ExpertCatalog c;
  c.layout.experts = experts;
  for (uint64_t i = 0; i < ranged; ++i) c.regions.push_back({i, i * 4, 4});
  return {std::move(c)};
}

TEST(ResidencyPlan, PerExpertProposalsAreChecked) {
  using P = WeightPlacement;
  auto per = [](std::vector<uint64_t> e) { return P{P::PerExpert{std::move(e)}}; };
  auto rejected = [](std::string r) { return P{P::Rejected{std::move(r)}}; };
  struct Row {
    const char* what;
    ExpertSplitOutcome regions;
    P proposal;
    P want;
  };
  const Row rows[] = {
      {"sorted", split(4, 4), per({3, 1}), per({1, 3})},
      {"repeated", split(4, 4), per({1, 1}), rejected("expert index 1 appears more than once in one plan entry")},
      {"out of range", split(4, 4), per({4}), rejected("expert index 4 out of range for a 4-expert bank")},
      {"no byte range", split(4, 2), per({2}), rejected("expert 2 has no validated byte range in its catalog")},
      {"not pageable", {ExpertSplitOutcome::LayoutMissing{}}, per({0}),
       rejected("policy proposed per-expert placement over a nonpageable catalog")},
      {"whole bank passes", {ExpertSplitOutcome::LayoutMissing{}}, P{P::WholeBankResident{}}, P{P::WholeBankResident{}}},
  };
  for (const Row& r : rows) EXPECT_EQ(validate_placement(r.regions, r.proposal), r.want) << r.what;
}

// Proposes expert 9 for every weight, which no split here has.
class PagingPolicy final : public WeightPlacementPolicy {
 public:
  std::string_view name() const override { return "paging"; }
  WeightPlacement place(const PlacementRequest&) const override { return {WeightPlacement::PerExpert{{9}}}; }
};

TEST(ResidencyPlan, BuiltFromCandidatesWithAPlaceableKind) {
  ExpertRegionTable candidates;
  candidates.emplace(ValueId(1), split(2, 2));
  candidates.emplace(ValueId(2), split(2, 2));
  candidates.emplace(ValueId(3), ExpertSplitOutcome{ExpertSplitOutcome::LayoutMissing{}});

  ResidencyPlan empty = build_residency_plan(candidates, {}, WholeBankResidentPolicy{}, std::nullopt);
  EXPECT_TRUE(empty.placements.empty());
  EXPECT_EQ(empty.policy, "whole_bank_resident");
  EXPECT_EQ(empty.total, 3u);

  PlaceableKinds kinds{{ValueId(1), Kind::QMoE}, {ValueId(3), Kind::QMoE}, {ValueId(7), Kind::MatMul}};
  ResidencyPlan whole = build_residency_plan(candidates, kinds, WholeBankResidentPolicy{}, std::nullopt);
  EXPECT_EQ(whole.placements.size(), 2u);  // value 2 has no kind, value 7 no split
  EXPECT_EQ(whole.resident(), 2u);
  EXPECT_EQ(whole.degraded(), 0u);

  ResidencyPlan paged = build_residency_plan(candidates, kinds, PagingPolicy{}, 1024);
  EXPECT_EQ(paged.policy, "paging");
  EXPECT_EQ(paged.resident(), 0u);
  EXPECT_EQ(paged.degraded(), 2u);
  EXPECT_EQ(paged.placements.at(ValueId(1)),
            (WeightPlacement{WeightPlacement::Rejected{"expert index 9 out of range for a 2-expert bank"}}));
}

TEST(ResidencyPlan, ExecutorPlanAndPlacementList) {
  WeightGraph w;
  ValueId x = w.value();
  ValueId expert_weight = w.inline_weight({2, 4, 3});
  ValueId matmul_weight = w.inline_weight({3, 3});
  w.node("QMoE", "com.microsoft", {x, x, expert_weight}, {{"block_size", int_attr(16)}});
  w.node("MatMul", "", {x, matmul_weight});
  ExpertRegionTable candidates;
  candidates.emplace(expert_weight, split(2, 2));
  ResidencyPlan plan = plan_residency(w.g, candidates);
  EXPECT_EQ(plan.policy, "whole_bank_resident");
  EXPECT_EQ(plan.resident(), 1u);
  EXPECT_EQ(plan.total, 1u);
  EXPECT_TRUE(plan_residency(w.g, {}).placements.empty());

  auto list = collect_weight_placements(w.g, {}, plan);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].weight.value, expert_weight);
  EXPECT_EQ(list[0].placement, (WeightPlacement{WeightPlacement::WholeBankResident{}}));
  EXPECT_FALSE(list[0].lazy);
  EXPECT_EQ(list[1].weight.value, matmul_weight);
  EXPECT_EQ(list[1].placement, std::nullopt);
}

class RecordingWriter final : public tracer::TraceWriter {
 public:
  void write(const tracer::TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<tracer::TraceEvent> events;
};

TEST(WeightPhases, BuildRecordsHandlesResidencyAndBuffers) {
  auto sink = tracer::TraceSink::create();
  auto writer = std::make_shared<RecordingWriter>();
  sink->set_writer(writer);
  sink->set_enabled(true);
  tracer::install_global_sink(sink);
  WeightGraph w;
  ValueId x = w.g.add_value(DataType::Float32, {ir::Dim::fixed(4)});
  w.g.add_input(x);
  ValueId weight = w.inline_weight({4}, DataType::Float32);
  ValueId y = w.g.add_value(DataType::Float32, {ir::Dim::fixed(4)});
  ir::Node add;
  add.op_type = "Add";
  add.inputs = {x, weight};
  add.outputs = {y};
  w.g.add_node(std::move(add));
  w.g.add_output(y);
  auto built = build_executor_instance({std::move(w.g), std::make_shared<loader::WeightStore>(),
                                        std::make_shared<testing::CountingProvider>()});
  tracer::install_global_sink(nullptr);
  ASSERT_TRUE(built) << built.error().display();
  const Executor& ex = built.value();
  EXPECT_TRUE(ex.buffers.lazy_weights.handles.empty());
  EXPECT_EQ(ex.buffers.residency_plan.policy, "whole_bank_resident");
  EXPECT_TRUE(ex.buffers.weight_placements.empty());  // the provider's artifacts do not ask

  std::vector<std::string> names;
  std::map<std::string, tracer::PhaseFields> fields;
  for (const auto& e : writer->events) {
    if (e.category != "session" || !e.name.starts_with("session.") || e.name.ends_with("_materialize") ||
        e.name.ends_with("_compile_plan") || e.name.ends_with("_placement"))
      continue;
    names.push_back(e.name);
    if (e.args) fields[e.name] = *e.args;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session.lazy_weight_handles", "session.residency_plan",
                                             "session.initializer_buffers", "session.execution_plan"}));
  // Records also name their source line; only the phase's own fields count.
  auto expect_fields = [&](const std::string& phase, const tracer::PhaseFields& want) {
    for (const auto& [key, value] : want.entries()) {
      const tracer::FieldValue* got = fields[phase].get(key);
      ASSERT_NE(got, nullptr) << phase << " " << key;
      EXPECT_EQ(*got, value) << phase << " " << key;
    }
  };
  expect_fields("session.lazy_weight_handles",
                tracer::PhaseFields().with_u64("handles", 0).with_u64("initializers", 1).with_u64("expert_region_candidates", 0));
  expect_fields("session.residency_plan", tracer::PhaseFields()
                                              .with_str("policy", "whole_bank_resident")
                                              .with_u64("resident", 0)
                                              .with_u64("degraded", 0)
                                              .with_u64("total", 0));
  const tracer::PhaseFields& buffers = fields["session.initializer_buffers"];
  EXPECT_EQ(*buffers.get("initializers")->as_u64(), 1u);
  EXPECT_EQ(*buffers.get("bytes")->as_u64(), 16u);
  EXPECT_EQ(*buffers.get("buffers")->as_u64(), 1u);
  const tracer::PhaseFields& plan = fields["session.execution_plan"];
  EXPECT_EQ(*plan.get("plan_len")->as_u64(), 1u);
  EXPECT_FALSE(*plan.get("has_symbols")->as_bool());
}

}  // namespace
}  // namespace dovra::session
