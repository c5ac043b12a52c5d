// The executor's small helpers: list conversions, output collection, id-set
// gathering, the Resize aspect-ratio scale and value mapping.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/value_mapping.hpp"
#include "dovra-session/executor/plan/id_sets.hpp"
#include "dovra-session/executor/plan/list_conversions.hpp"
#include "dovra-session/executor/run/output_collection.hpp"
#include "dovra-session/executor/run/phase_annotations.hpp"
#include "dovra-session/executor/run/run_signatures.hpp"
#include "dovra-session/executor/run/step_selection.hpp"
#include "dovra-session/executor/state/capture_classifier.hpp"
#include "dovra-session/executor/state/lazy_weights.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using si = shape_inference::DimExpr;

TEST(ListConversions, OptionalListsFailAsAWhole) {
  using D = std::vector<ir::Dim>;
  std::vector<D> symbolic = {{ir::Dim::fixed(2), ir::Dim::fixed(3)}, {ir::Dim::symbolic(ir::SymbolId{4})}};
  EXPECT_FALSE(concrete_shape_list(symbolic));
  std::vector<D> plain = {{}, {ir::Dim::fixed(4)}};
  EXPECT_EQ(concrete_shape_list(plain), (std::vector<Extents>{{}, {4}}));
  std::vector<si> two_neg = {si::constant(2), si::constant(-1)};
  EXPECT_FALSE(constant_extents(two_neg));
  EXPECT_EQ(constant_dim_values(two_neg), (std::vector<int64_t>{2, -1}));
  EXPECT_FALSE(positive_dims(std::vector<int64_t>{3, 0, 5}));
  EXPECT_EQ(positive_dims(std::vector<int64_t>{3, 1}), (std::vector<int64_t>{3, 1}));
  EXPECT_FALSE(constant_dim_exprs(std::vector<int64_t>{4, -1, 2}));
  EXPECT_EQ(constant_dim_exprs(std::vector<int64_t>{0})->size(), 1u);
  EXPECT_EQ(constant_dim_values(std::vector<si>{}), std::vector<int64_t>{});
  EXPECT_EQ(static_shape_list(std::vector<std::vector<int64_t>>{{2, 5}}),
            (std::vector<D>{{ir::Dim::fixed(2), ir::Dim::fixed(5)}}));
  using P = std::vector<std::pair<uint64_t, int64_t>>;
  EXPECT_EQ(non_unit_extent_strides(std::vector<uint64_t>{1, 4, 1, 3}, std::vector<int64_t>{12, 3, 3, 1}),
            (P{{4, 3}, {3, 1}}));
  EXPECT_EQ(non_unit_extent_strides(std::vector<uint64_t>{1, 4, 1, 3}, std::vector<int64_t>{12, 3, 3}), (P{{4, 3}}));
}

TEST(ListConversions, GraphSelectionsAndNames) {
  ir::Graph g;
  ir::ValueId a = g.add_value(DataType::Float32, {});
  ir::ValueId gone = g.add_value(DataType::Float32, {});
  ir::ValueId half = g.add_value(DataType::Float16, {});
  ir::ValueId b = g.add_value(DataType::Float32, {});
  g.prune_value(gone);
  g.value_mut(a).name = "x";
  EXPECT_EQ(float32_value_ids(g), (std::vector<ir::ValueId>{a, b}));
  std::vector<std::optional<ir::ValueId>> inputs = {std::nullopt, a, half};
  EXPECT_EQ(input_value_names(g, inputs), (std::vector<std::string_view>{"<absent>", "x", "<unnamed>"}));
  std::vector<ir::ValueId> outputs = {b, a};
  EXPECT_EQ(output_value_names(g, outputs), (std::vector<std::string_view>{"<unnamed>", "x"}));
  g.set_initializer(b, ir::InitializerData{ir::TensorData{std::nullopt, DataType::Float32, {}, {}, {}}});
  g.set_initializer(half, ir::InitializerData{ir::TensorData{std::nullopt, DataType::Float16, {}, {}, {}}});
  auto inits = float32_initializers(g);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].first, b);

  std::unordered_map<KernelCacheKey, int, KernelCacheKeyHash> entries = {
      {{ir::NodeId{1}, {{2}}}, 0}, {{ir::NodeId{1}, {{3}}}, 0}, {{ir::NodeId{2}, {{2}}}, 0}};
  std::unordered_map<KernelCacheKey, uint64_t, KernelCacheKeyHash> sequence = {{{ir::NodeId{1}, {{3}}}, 7}};
  auto variants = node_kernel_variants(entries, sequence, ir::NodeId{1});
  ASSERT_EQ(variants.size(), 2u);
  for (const auto& [n, key] : variants) EXPECT_EQ(n, key.input_shapes[0][0] == 3 ? 7u : 0u);
}

Tensor small_tensor(const std::shared_ptr<testing::CountingProvider>& p) {
  uint8_t byte = 1;
  return Tensor::from_raw_in(p, DataType::Uint8, {1}, std::span(&byte, 1)).value();
}

TEST(OutputCollection, EachCallerGetsItsShape) {
  auto p = std::make_shared<testing::CountingProvider>();
  auto slots = [&](std::vector<int> kinds) {  // 0 tensor, 1 sequence, 2 empty
    std::vector<RuntimeValue> out;
    for (int k : kinds) {
      if (k == 0) out.push_back(RuntimeValue{small_tensor(p)});
      if (k == 1) {
        out.push_back(RuntimeValue{SequenceValue::empty(DataType::Uint8)});
      }
      if (k == 2) out.push_back(RuntimeValue{RuntimeValue::Empty{}});
    }
    return out;
  };
  EXPECT_EQ(collect_control_flow_outputs(slots({0, 0}), "body").value().size(), 2u);
  EXPECT_EQ(collect_control_flow_outputs(slots({1, 2}), "body").error().display(),
            "Sequence op <control-flow output>: subgraph 'body' produced a Sequence output where this control-flow "
            "path requires a tensor");
  EXPECT_EQ(collect_control_flow_outputs(slots({0, 2}), "").error().display(),
            "internal executor error: subgraph '' unexpectedly suppressed an output");
  {
    auto graph = collect_graph_outputs(slots({0, 1}));
    ASSERT_TRUE(graph);
    EXPECT_NE(graph.value()[1].sequence(), nullptr);
  }
  EXPECT_EQ(collect_graph_outputs(slots({2})).error().display(),
            "internal executor error: ordinary run unexpectedly suppressed a bound graph output");
  {
    auto unbound = collect_unbound_outputs(slots({2, 0, 2}));
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound.value().size(), 3u);
    EXPECT_FALSE(unbound.value()[0]);
    EXPECT_TRUE(unbound.value()[1]);
  }
  EXPECT_EQ(collect_unbound_outputs(slots({2, 1})).error().display(),
            "Sequence op <graph output>: run_with_device_bindings cannot return an unbound Sequence graph output; "
            "use run_outputs without tensor device bindings");
  EXPECT_TRUE(collect_graph_outputs({}).value().empty());
  // Every tensor made above went back to the provider, on the error paths too.
  EXPECT_EQ(p->allocations, p->deallocations);
}

TEST(IdSets, SelectionRules) {
  IdSet got;
  changed_binding_keys({{1, 10}, {2, 20}}, {}, got);
  EXPECT_EQ(got, (IdSet{1, 2}));
  got.clear();
  changed_binding_keys({{1, 10}, {2, 21}, {3, 30}}, {{1, 10}, {2, 20}, {4, 40}}, got);
  EXPECT_EQ(got, (IdSet{2, 3}));
  got.clear();
  ids_with_group({{1, 0}, {2, 1}, {3, 0}}, 0, got);
  EXPECT_EQ(got, (IdSet{1, 3}));
  got.clear();
  ids_with_group({{1, 0}}, 5, got);
  EXPECT_TRUE(got.empty());
  auto restricted = restrict_dims_map({1, 9}, {{1, {2, 3}}, {2, {4}}});
  EXPECT_EQ(restricted.size(), 1u);
  EXPECT_EQ(restricted.at(1), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(restrict_dims_map({}, {{1, {2}}}).empty());

  ir::Graph g;
  ir::ValueId v = g.add_value(DataType::Float32, {});
  ir::ValueId other = g.add_value(DataType::Float32, {});
  auto shape_node = [&](std::vector<std::optional<ir::ValueId>> in, std::string domain) {
    ir::Node n;
    n.op_type = "Shape";
    n.domain = std::move(domain);
    n.inputs = std::move(in);
    n.outputs = {g.add_value(DataType::Int64, {})};
    g.add_node(n);
    return n.outputs[0];
  };
  ir::ValueId reads_v = shape_node({v}, "");
  shape_node({other}, "");
  shape_node({v}, "ai.onnx");
  shape_node({std::nullopt}, "");
  got.clear();
  shape_consumer_outputs(g, v, got);
  EXPECT_EQ(got, (IdSet{reads_v.value}));
}

TEST(StepSelection, AspectPolicyScale) {
  std::vector<ScalePair> rest = {{8, 10}};
  EXPECT_EQ(aspect_policy_scale("not_larger", {3, 4}, rest), (ScalePair{3, 4}));
  EXPECT_EQ(aspect_policy_scale("not_smaller", {3, 4}, rest), (ScalePair{8, 10}));
  // Equal fractions keep the earliest pair as written.
  std::vector<ScalePair> equal = {{1, 2}};
  EXPECT_EQ(aspect_policy_scale("not_larger", {2, 4}, equal), (ScalePair{2, 4}));
  // Cross products beyond 64 bits still order exactly.
  const uint64_t big = uint64_t{1} << 40, ext = uint64_t{1} << 30;
  std::vector<ScalePair> huge = {{big + 1, ext}};
  EXPECT_EQ(aspect_policy_scale("not_smaller", {big, ext}, huge), (ScalePair{big + 1, ext}));
  EXPECT_EQ(aspect_policy_scale("not_larger", {big, ext}, huge), (ScalePair{big, ext}));
  EXPECT_EQ(aspect_policy_scale("not_larger", {5, 7}, {}), (ScalePair{5, 7}));
}

TEST(ValueMapping, ImportPositionsAndNames) {
  ir::Graph source, first, second;
  ir::SymbolId s = source.new_symbol(std::string("n"));
  ir::ValueId v = source.add_value(DataType::Int64, {ir::Dim::symbolic(s), ir::Dim::fixed(3)});
  PartitionValueMap map_a, map_b;
  ir::ValueId a = import_partition_value(source, first, map_a, v);
  EXPECT_EQ(import_partition_value(source, first, map_a, v), a);
  EXPECT_EQ(first.values.len(), 1u);
  EXPECT_EQ(first.value(a).name, "hetero_v" + std::to_string(v.value));
  EXPECT_EQ(first.value(a).shape, source.value(v).shape);
  EXPECT_EQ(first.value(a).dtype, DataType::Int64);
  EXPECT_FALSE(first.value(a).producer);
  ir::ValueId b = import_partition_value(source, second, map_b, v);
  EXPECT_EQ(second.value(b).name, first.value(a).name);

  std::unordered_map<ir::NodeId, uint64_t> positions = {{ir::NodeId{1}, 7}, {ir::NodeId{2}, 3}, {ir::NodeId{3}, 5}};
  std::vector<ir::NodeId> nodes = {ir::NodeId{1}, ir::NodeId{9}, ir::NodeId{2}, ir::NodeId{3}};
  EXPECT_EQ(earliest_topological_position(positions, nodes), 3u);
  EXPECT_EQ(earliest_topological_position(positions, {}), 0u);

  ir::Graph g;
  ir::ValueId x = g.add_value(DataType::Float32, {});
  ir::ValueId unnamed = g.add_value(DataType::Float32, {});
  g.value_mut(x).name = "x";
  std::vector<std::string> texts;
  ProviderList providers = {{std::make_shared<testing::CountingProvider>(), 0}};
  placement_count_texts({{1, 3}, {0, 12}}, providers, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"12 node(s) on counting_ep (cpu:0)", "3 node(s) on ep#1"}));

  std::vector<std::pair<std::string, int>> feed = {{"x", 1}, {"", 2}, {"x", 3}};
  std::unordered_map<ir::ValueId, int> bound;
  std::vector<ir::ValueId> inputs = {x, unnamed};
  bind_inputs_by_name<int>(bound, inputs, g, feed);
  EXPECT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound.at(x), 1);
}

class Recorder final : public tracer::TraceWriter {
 public:
  void write(const tracer::TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<tracer::TraceEvent> events;
};

TEST(PhaseAnnotations, StepRecordsDescribeTheirNode) {
  ir::Node bare;
  bare.op_type = "Relu";
  bare.id = ir::NodeId{4};
  // Without a sink nothing opens and annotations do nothing.
  EXPECT_FALSE(open_step_record(bare));
  annotate_phase_captured();

  auto sink = tracer::TraceSink::create();
  auto writer = std::make_shared<Recorder>();
  sink->set_writer(writer);
  sink->set_enabled(true);
  tracer::install_global_sink(sink);
  {
    auto record = open_step_record(bare);
    ASSERT_TRUE(record);
    annotate_phase_captured();
    annotate_phase_rejected("seam");
  }
  ir::Node full = bare;
  full.name = "act";
  full.domain = "com.microsoft";
  full.device = ir::DeviceId{ir::DeviceType::cpu(), 0};
  { auto record = open_step_record(full); }
  tracer::install_global_sink(nullptr);
  ASSERT_EQ(writer->events.size(), 2u);
  EXPECT_EQ(writer->events[0].name, "Relu");
  EXPECT_EQ(writer->events[0].category, "op");
  ASSERT_TRUE(writer->events[0].args);
  // One capture status, the last one, where it was first added.
  // The tracer appends its own fields (the source location) after ours.
  auto first_keys = [](const tracer::TraceEvent& e, size_t n) {
    auto keys = e.args->keys();
    keys.resize(std::min(n, keys.size()));
    return keys;
  };
  EXPECT_EQ(first_keys(writer->events[0], 3), (std::vector<std::string>{"node_id", "capture_status", "capture_reason"}));
  EXPECT_EQ(*writer->events[0].args->get("capture_status"), tracer::FieldValue("rejected"));
  ASSERT_TRUE(writer->events[1].args);
  EXPECT_EQ(first_keys(writer->events[1], 4), (std::vector<std::string>{"node_id", "node", "domain", "device"}));
  EXPECT_EQ(*writer->events[1].args->get("device"), tracer::FieldValue("cpu"));
}

TEST(CaptureClassifier, DisqualifyingSymbols) {
  ir::Graph g;
  ir::SymbolId batch = g.new_symbol(std::string("batch"));
  ir::SymbolId past = g.new_symbol(std::string("past"));
  ir::SymbolId total = g.new_symbol(std::string("total"));
  ir::SymbolId derived = g.new_symbol(std::string("derived"));
  ir::SymbolId minted = g.new_symbol(std::string("minted"));
  ir::SymbolId seq = g.new_symbol(std::string("seq"));
  auto sym = [](ir::SymbolId s) { return ir::Dim::symbolic(s); };
  auto fixed = [](uint64_t d) { return ir::Dim::fixed(d); };
  ir::ValueId past_key = g.add_value(DataType::Float32, {sym(batch), fixed(2), sym(past), fixed(8)});
  g.value_mut(past_key).name = "past_key_values.0.key";
  ir::ValueId present3 = g.add_value(DataType::Float32, {sym(batch), fixed(2), sym(seq)});
  g.value_mut(present3).name = "present.0";
  g.add_input(past_key);
  // A GroupQueryAttention whose input 3 is absent: its outputs still count.
  ir::ValueId q = g.add_value(DataType::Float32, {sym(batch), sym(seq), fixed(16)});
  ir::ValueId k_out = g.add_value(DataType::Float32, {sym(batch), fixed(2), sym(minted), fixed(8)});
  ir::Node gqa;
  gqa.op_type = "GroupQueryAttention";
  gqa.domain = "com.microsoft";
  gqa.inputs = {q, std::nullopt, std::nullopt, std::nullopt};
  gqa.outputs = {present3, k_out};
  g.add_node(gqa);
  g.add_output(present3);
  g.symbol_unifications.push_back({past, total});
  g.symbol_derivations.push_back({derived, total});  // derived from total: spreads back to `derived`

  setenv("TALVO_CAPTURE_CLASSIFIER", " DenyList ", 1);
  EXPECT_EQ(capture_classifier_from_env(), CaptureClassifier::Denylist);
  SymbolSet deny = build_disqualifying_symbols(g);
  EXPECT_EQ(deny, (SymbolSet{past, total, derived, minted}));
  setenv("TALVO_CAPTURE_CLASSIFIER", "1", 1);
  EXPECT_EQ(capture_classifier_from_env(), CaptureClassifier::FailSafe);
  // Without an inference floor the two modes agree.
  EXPECT_EQ(build_disqualifying_symbols(g), deny);
  // With one, minted symbols count too, except the first of a derivation.
  g.inference_symbol_floor = seq.value;
  g.symbol_constraints[seq] = {};
  EXPECT_EQ(failsafe_symbols(g, {}), (SymbolSet{past, total, derived, minted, seq}));
  unsetenv("TALVO_CAPTURE_CLASSIFIER");

  ir::Node attention;
  attention.op_type = "Attention";
  attention.domain = "ai.onnx";
  EXPECT_FALSE(growing_shape_profile(attention));
  attention.domain = "";
  EXPECT_TRUE(growing_shape_profile(attention));

  ir::Node no_outputs;
  EXPECT_FALSE(node_shapes_avoid_symbols(g, no_outputs, {}));
  EXPECT_TRUE(node_shapes_avoid_symbols(g, gqa, {}));
  EXPECT_FALSE(node_shapes_avoid_symbols(g, gqa, deny));
  EXPECT_TRUE(node_shapes_avoid_symbols(g, gqa, SymbolSet{total}));
}

TEST(LazyWeights, ResidentWeightByteCounts) {
  auto bytes = [](size_t n) { return std::make_shared<const std::vector<uint8_t>>(n); };
  struct Case {
    DataType dtype;
    std::vector<int64_t> dims;
    size_t have;
    const char* error;  // none: accepted
  };
  const Case cases[] = {
      {DataType::Float32, {}, 4, nullptr},
      {DataType::Float32, {0, 7}, 0, nullptr},
      {DataType::Float32, {0, 7}, 4, "invalid resident weight: resident weight has 4 bytes, expected 0"},
      {DataType::Int4, {5}, 3, nullptr},
      {DataType::Uint2, {5}, 2, nullptr},
      {DataType::String, {2}, 1, "invalid resident weight: resident weight has 1 bytes, expected 0"},
      {DataType::Float32, {-1}, 0, "invalid resident weight: resident weight byte count overflow"},
      {DataType::Undefined, {1}, 0, "invalid resident weight: resident weight byte count overflow"},
  };
  for (const Case& c : cases) {
    auto got = ResidentWeight::create(c.dtype, c.dims, bytes(c.have));
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().display();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
  auto missing = LazyWeightHandle::create(WeightConsumerKind::MatMul, DataType::Float32, {2}, {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "lazy weight requires at least one external mmap region");
}

TEST(LazyWeights, SourcesAndCasts) {
  ir::Graph g;
  ir::ValueId w = g.add_value(DataType::Float32, {ir::Dim::fixed(2)});
  std::vector<uint8_t> raw(8, 1);
  ir::InitializerData data{ir::TensorData{std::nullopt, DataType::Float32, {2}, ir::Bytes(raw), {}}};
  g.set_initializer(w, data);
  ir::ValueId cast_out = g.add_value(DataType::Float16, {ir::Dim::fixed(2)});
  ir::Node cast;
  cast.op_type = "Cast";
  cast.inputs = {w};
  cast.outputs = {cast_out};
  g.add_node(cast);
  EXPECT_EQ(initializer_through_cast(g, w), &g.initializers.at(w));
  EXPECT_EQ(initializer_through_cast(g, cast_out), &g.initializers.at(w));
  auto store = std::make_shared<loader::WeightStore>();
  LazyWeightSource source({2}, data, store, DataType::Float32);
  auto resident = source.materialize();
  ASSERT_TRUE(resident) << resident.error();
  EXPECT_EQ(resident.value().bytes->size(), 8u);
  LazyWeightSource short_source({3}, data, store, DataType::Float32);
  EXPECT_EQ(short_source.materialize().error(), "invalid resident weight: resident weight has 8 bytes, expected 12");
  EXPECT_EQ(WeightRegionResolver(*store).window(77, 0, 4).error(),
            "external mmap region id=77 offset=0 len=4 is no longer available");
  // A provider without the lazy-weight protocol gets no handles.
  testing::CountingProvider cpu;
  auto handles = create_lazy_weight_handles(g, store, cpu);
  ASSERT_TRUE(handles);
  EXPECT_TRUE(handles.value().handles.empty());
}

TEST(RunSignatures, BindingSignatureCopiesEachBinding) {
  EXPECT_TRUE(binding_signature({}).empty());
  float memory[4];
  RunBindings b;
  ExternalBinding scalar{memory, 4, {}, std::nullopt, DataType::Float32, {ir::DeviceType::cpu(), 0}, false};
  b.inputs[ir::ValueId{3}] = scalar;
  b.outputs[ir::ValueId{3}] = scalar;
  auto sig = binding_signature(b);
  ASSERT_EQ(sig.size(), 2u);
  EXPECT_TRUE(sig[0].is_input);
  EXPECT_FALSE(sig[1].is_input);
  EXPECT_TRUE(sig[0].dims.empty());
  EXPECT_EQ(sig[0].buffer_words[1], 4u);
  EXPECT_EQ(sig[0].buffer_words, sig[1].buffer_words);
}

}  // namespace
}  // namespace dovra::session
