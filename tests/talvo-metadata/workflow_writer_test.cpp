// Writers of workflow records: the key order of written objects (pinned by
// golden JSON), the keys each record leaves out and the values the readers
// fill back for them, round trips of every record family through a JsonValue
// and through JSON text, and the refusal of floats that JSON cannot hold.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/fixture_files.hpp"
#include "record_cases.hpp"
#include "talvo-json/writer.hpp"
#include "talvo-metadata/workflow_spec.hpp"

namespace talvo::metadata::testing {
namespace {

namespace st = workflow_step;
namespace impl = component_implementation;
namespace layout = batch_layout;
using dovra::support::Box;

TensorContract contract(std::string dtype, std::vector<TensorDimension> shape, BatchLayout l = layout::Shared{}) {
  return TensorContract{.dtype = std::move(dtype), .shape = std::move(shape), .batch_layout = std::move(l)};
}
TensorContract tokens() {
  return contract("int64", {TensorDimension::symbol("batch"), TensorDimension::symbol("sequence")},
                  layout::RequestAligned{0});
}

template <class R>
std::string written(const typename R::value_type& v) {
  auto w = R::write(v);
  if (!w) return "error: " + w.error().message;
  return json::write_json(*w);
}

// Written, then read back from the JsonValue: the same value. Read back from
// the JSON text instead, and written again: the same text.
template <class R>
void expect_round_trip(const typename R::value_type& v) {
  auto w = R::write(v);
  ASSERT_TRUE(w) << w.error().message;
  auto back = load_json_value<R>(*w);
  ASSERT_TRUE(back) << back.error().message << "\n" << json::write_json(*w);
  EXPECT_EQ(*back, v) << json::write_json(*w);
  const std::string text = json::write_json(*w);
  auto from_text = load_json_text<R>(text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(written<R>(*from_text), text);
}

TEST(WorkflowWriters, KeysLeftOutAndKeptInOrder) {
  struct Row {
    std::string got;
    std::string want;
  };
  st::Loop loop;
  loop.steps = {st::Invoke{"decoder", {{"b", "x"}, {"a", "y"}}, {}}};
  loop.continue_when = "active";
  loop.max_iterations = "request.max_iterations";
  st::Emit retract;
  retract.output = "o";
  retract.mode = WorkflowEmitMode::Retract;
  st::Branch branch;
  branch.predicate = "p";
  StatePortAlias read_only{.input = "i", .access = StatePortAccess::ReadOnly};
  WorkflowSpec provisional;
  provisional.publication_mode = WorkflowPublicationMode::ProvisionalRevisions;
  WorkflowOutput unauthored{.contract = tokens(), .family = workflow_output_family::Revisions{"1"}};
  const std::vector<Row> rows = {
      {written<Tagged<WorkflowStep>>(loop),
       R"({"kind":"loop","setup":[],"steps":[{"kind":"invoke","component":"decoder","inputs":{"a":"y","b":"x"},)"
       R"("outputs":{}}],"continue_when":"active","max_iterations":"request.max_iterations",)"
       R"("termination":"predicate","carried":[]})"},
      {written<Tagged<WorkflowStep>>(retract), R"({"kind":"emit","output":"o","mode":"retract"})"},
      {written<Tagged<WorkflowStep>>(branch), R"({"kind":"branch","predicate":"p","cases":{},"outputs":{}})"},
      {written<Record<TensorContract>>(contract("f", {TensorDimension::fixed(0), TensorDimension::any(),
                                                      TensorDimension::symbol("batch")})),
       R"({"dtype":"f","shape":[0,"Any","batch"],"optional":false})"},
      {written<Record<TensorContract>>(TensorContract{.dtype = "f"}), R"({"dtype":"f","shape":[],"optional":false})"},
      {written<Tagged<BatchLayout>>(layout::Shared{}), R"({"kind":"shared"})"},
      {written<Record<StatePortAlias>>(read_only), R"({"input":"i","access":"read_only"})"},
      {written<Record<StatePortAlias>>(StatePortAlias{.input = "i"}), R"({"input":"i"})"},
      {written<StateUpdateReader>(state_update::Append{}), R"({"kind":"append"})"},
      {written<StateUpdateReader>(state_update::IndexedScatter{"w", "c", {{"d", "p"}}, {}}),
       R"({"kind":"indexed_scatter","write_indices":"w","capacity":"c","write_indices_ports":{"d":"p"}})"},
      {written<Record<WorkflowSpec>>(WorkflowSpec{}),
       R"({"manifest":{"adapter_abis":{}},"inputs":{},"outputs":{},"components":{},"state":{},"effects":{},"steps":[]})"},
      {written<Record<WorkflowSpec>>(provisional),
       R"({"manifest":{"adapter_abis":{}},"inputs":{},"outputs":{},"publication_mode":"provisional_revisions",)"
       R"("components":{},"state":{},"effects":{},"steps":[]})"},
      {written<Record<OwnershipLevel>>(OwnershipLevel{"o", "w", OwnershipExtent::Produced}),
       R"({"offsets":"o","owner":"w","extent":"produced"})"},
      {written<Record<OwnershipLevel>>(OwnershipLevel{"o", "w", std::nullopt}), R"({"offsets":"o","owner":"w"})"},
      // A family left out that is not the default would read back as another
      // family, so it is written whatever the flag says.
      {written<Record<WorkflowOutput>>(unauthored),
       R"({"contract":{"dtype":"int64","shape":["batch","sequence"],"optional":false,)"
       R"("batch_layout":{"kind":"request_aligned","axis":0}},"role":"tokens",)"
       R"("family":{"kind":"revisions","version":"1"},"stage":"pre_adapter"})"},
      {written<Record<WorkflowOutput>>(WorkflowOutput{.contract = TensorContract{.dtype = "u8"},
                                                      .family_authored = true}),
       R"({"contract":{"dtype":"u8","shape":[],"optional":false},"role":"tokens",)"
       R"("family":{"kind":"materialized"},"stage":"pre_adapter"})"},
      {written<Record<WorkflowInput>>(WorkflowInput{.contract = TensorContract{.dtype = "b"},
                                                    .role = semantic_input_role::Opaque{},
                                                    .default_value = LiteralValue{ScalarValue{int64_t{-1}}}}),
       R"({"contract":{"dtype":"b","shape":[],"optional":false},"role":{"kind":"opaque"},)"
       R"("source":{"kind":"request"},"required":true,"default":-1})"},
      {written<Map<Text>>({{"b", "1"}, {"a", "2"}, {"B", "3"}}), R"({"B":"3","a":"2","b":"1"})"},
      {written<Set<Text>>({"z", "a"}), R"(["a","z"])"},
      {written<Usize>(SIZE_MAX), "18446744073709551615"},
      {written<Record<StateGroupCapabilities>>(StateGroupCapabilities{}), R"({"snapshot":false,"fork":false})"},
      {written<Record<WorkflowComponent>>(WorkflowComponent{}),
       R"({"implementation":{"kind":"onnx","artifact":""},"ports":{"inputs":{},"outputs":{}},)"
       R"("application_overridable":false,"effects":[]})"},
      {written<Record<ComponentBatchCapacity>>(ComponentBatchCapacity{}), "{}"},
      {written<Record<EffectContract>>(EffectContract{}), R"({"retry":"pure","speculation_safety":{"kind":"none"}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(WorkflowWriters, FloatsWithoutJsonFormAreRefused) {
  WorkflowSpec spec;
  spec.inputs["x"] = WorkflowInput{.contract = tokens(), .default_value = LiteralValue{ScalarValue{INFINITY}}};
  auto w = serialize_workflow_spec_to_value(spec);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "the number inf has no JSON form");
  spec.inputs["x"].default_value = LiteralValue{std::vector<ScalarValue>{{1.5}, {-INFINITY}}};
  EXPECT_EQ(written<Record<WorkflowSpec>>(spec), "error: the number -inf has no JSON form");
  spec.inputs.clear();
  spec.components["c"].contract = ComponentContract{.id = "i", .version = "v", .parameters = {{"t", {NAN}}}};
  EXPECT_EQ(written<Record<WorkflowSpec>>(spec), "error: the number NaN has no JSON form");
  spec.components["c"].contract->parameters["t"] = ScalarValue{0.25};
  EXPECT_EQ(written<Map<Untagged<ScalarValue>>>(spec.components["c"].contract->parameters), R"({"t":0.25})");
}

// Every step kind, nested: a loop with carries and an iteration value, a
// branch with outputs whose default step is a branch, and emits of every mode.
std::vector<WorkflowStep> every_step() {
  st::Loop loop;
  loop.setup = {st::Sequence{{st::Invoke{"prepare", {}, {{"out", "step.x"}}}}}};
  loop.continue_when = "active";
  loop.max_iterations = "request.max_iterations";
  loop.termination = WorkflowLoopTermination::GenerationEos;
  loop.iteration = Box<WorkflowLoopIteration>(WorkflowLoopIteration{"loop.i", contract("int64", {})});
  loop.carried = {{"kv", std::nullopt, "body.kv"}, {"seq", "request.ids", "step.token"}};
  for (size_t m = 0; m < std::size(kWorkflowEmitModeNames); ++m) {
    st::Emit e;
    e.output = "o";
    e.mode = static_cast<WorkflowEmitMode>(m);
    if (e.mode != WorkflowEmitMode::Retract && e.mode != WorkflowEmitMode::Finalize) e.value = "step.token";
    if (m == 1) {
      e.when = "active";
      e.valid_length = "n";
      e.stream = "s";
      e.axis = 1;
    }
    loop.steps.push_back(e);
  }
  st::Branch inner;
  inner.predicate = "q";
  inner.cases = {{"0", st::Invoke{"c", {}, {}}}};
  st::Branch outer;
  outer.predicate = "p";
  outer.cases = {{"b", st::Sequence{}}, {"a", loop}};
  outer.default_step = Box<WorkflowStep>(WorkflowStep(inner));
  outer.outputs = {{"v", WorkflowBranchOutput{{{"a", "x"}, {"b", "y"}}, "z"}}, {"w", WorkflowBranchOutput{{}, {}}}};
  return {outer, loop, st::Sequence{}};
}

ServingServiceContract serving() {
  StateGroupContract kv;
  kv.kind = StateKind::CompressedAttention;
  kv.properties = state_group_properties::CompressedAttention{CompressedAttentionRatio::Ratio128,
                                                              CompressedRecordFormat::Fp4E2m1Block32,
                                                              CompressedAttentionRecurrence::MultiTokenPrediction};
  kv.sequence_axis = 2;
  kv.layout = "head_major_bnsh";
  kv.logical_lengths = "lengths";
  kv.aliasing = StateAliasing::Required;
  kv.update = state_update::IndexedScatter{"w", "cap", {{"decoder", "wi"}}, {{"decoder", "kvl"}}};
  kv.total_length = "total";
  kv.reuse = {true, false};
  kv.capabilities = {.rollback_positions = 8, .snapshot = true, .fork = false, .cascade = {"z", "a"}};
  kv.checkpoint = StateCheckpointContract{"ckpt", "1"};
  kv.ports = {{"decoder",
               {{"kv.0", {.input = "k_in", .output = "k_out", .role = StatePortRole::Key, .layer = 0}},
                {"kv.1", {.input = "v_in", .access = StatePortAccess::ReadOnly}}}}};
  StateGroupContract rec;
  rec.kind = StateKind::Recurrent;
  rec.update = state_update::Replace{};
  return ServingServiceContract{"active", "done", "accepted", {{{"kv", kv}, {"rec", rec}}}};
}

std::map<std::string, WorkflowStateCell> state_cells() {
  WorkflowStateCell growing;
  growing.contract = contract("f16", {TensorDimension::symbol("b")}, layout::RequestExpanded{0, 4});
  growing.state_class = WorkflowStateClass::Advisory;
  growing.scope = WorkflowStateScope::Session;
  growing.initializer = "seed";
  growing.recurrence = shape_recurrence::Growing{1, "step.n", "package.max"};
  growing.management = StateManagement::External;
  growing.release_boundary = StateReleaseBoundary::Row;
  growing.service_group = "kv";
  growing.session = SessionLeaseContract{SessionMutationPolicy::CopyOnWrite, 60, true,
                                        session_continuation::PromptPrefix{"request.ids", "tokens"}};
  WorkflowStateCell bounded;
  bounded.contract =
      contract("int64", {TensorDimension::symbol("b")},
               layout::TokenPacked{0, {{"off", "own", OwnershipExtent::Preserved}, {"off2", "own2", std::nullopt}}});
  bounded.contract.padding = {{"seq", "lengths"}};
  bounded.initializer = "request.ids";
  bounded.recurrence = shape_recurrence::Bounded{1, "package.cap"};
  WorkflowStateCell invariant;
  invariant.contract = contract("bool", {TensorDimension::fixed(1)}, layout::RuntimeSequenceState{});
  invariant.contract.optional = true;
  invariant.initializer = "package.active";
  return {{"growing", growing}, {"bounded", bounded}, {"invariant", invariant}};
}

std::map<std::string, WorkflowComponent> components() {
  WorkflowComponent decoder;
  decoder.implementation = impl::Onnx{"models/decoder.onnx"};
  decoder.ports.inputs = {{"input_ids", tokens()}, {"past", contract("f32", {})}};
  decoder.ports.outputs = {{"logits", contract("f32", {TensorDimension::symbol("v")})}};
  decoder.ports.roles = {{"input_ids", PortRole::TokenIds}, {"logits", PortRole::Logits}};
  decoder.contract = ComponentContract{"talvo.autoregressive-decode", "1.0", EquivalenceClass::DistributionPreserving,
                                       {{"tokens", "input_ids"}},
                                       {{"f", {false}}, {"i", {int64_t{-3}}}, {"r", {0.5}}, {"s", {std::string("x")}}}};
  decoder.application_overridable = true;
  decoder.effects = {"io", "io"};
  decoder.row_scope = ComponentRowScope{0, true};
  decoder.cache_affects_state = {"kv", "attention"};
  decoder.batch_capacity = ComponentBatchCapacity{{"s"}, {{{"b", "s"}, 4096}, {{}, 0}}};
  WorkflowComponent assembler;
  assembler.implementation = impl::Adapter{"talvo.text-assembly", "2", "assets/table.bin"};
  assembler.batch_capacity = ComponentBatchCapacity{};
  WorkflowComponent bare_adapter;
  bare_adapter.implementation = impl::Adapter{"talvo.x", "1", std::nullopt};
  WorkflowComponent binding;
  binding.implementation = impl::Binding{};
  return {{"decoder", decoder}, {"assembler", assembler}, {"bare", bare_adapter}, {"policy", binding}};
}

std::map<std::string, WorkflowInput> inputs() {
  namespace src = workflow_input_source;
  namespace role = semantic_input_role;
  std::map<std::string, WorkflowInput> in;
  in["request.ids"] = {.contract = tokens(), .role = role::Runtime{"1.0", RuntimeInputRole::PromptTokens}};
  in["request.max"] = {.contract = contract("int64", {TensorDimension::fixed(1)}),
                       .role = role::Runtime{"1.0", RuntimeInputRole::AdapterActive},
                       .required = false,
                       .default_value = LiteralValue{ScalarValue{int64_t{4096}}}};
  in["application.mask"] = {.contract = tokens(),
                            .role = role::Opaque{},
                            .source = src::Application{"attention_mask"},
                            .required = false,
                            .present_as = "has_mask",
                            .externally_suppliable = true};
  in["package.table"] = {.contract = contract("f32", {}), .role = role::Opaque{}, .source = src::Artifact{"t.bin"}};
  in["package.seed"] = {
      .contract = contract("f32", {}),
      .role = role::Opaque{},
      .source = src::Literal{},
      .required = false,
      .default_value = LiteralValue{std::vector<ScalarValue>{{true}, {int64_t{-1}}, {2.5}, {std::string("x")}}}};
  return in;
}

std::map<std::string, WorkflowOutput> outputs() {
  namespace fam = workflow_output_family;
  std::map<std::string, WorkflowOutput> out;
  out["tokens"] = {.contract = tokens()};
  out["events"] = {.contract = tokens(), .role = WorkflowOutputRole::Event, .family = fam::Events{},
                   .family_authored = true};
  out["text"] = {.contract = tokens(), .role = WorkflowOutputRole::Text, .family = fam::Revisions{"1"},
                 .family_authored = true};
  out["image"] = {.contract = contract("u8", {TensorDimension::symbol("h")}),
                  .role = WorkflowOutputRole::Image,
                  .value_range = PixelValueRange::ZeroTo255,
                  .stage = OutputStage::PostAdapter};
  out["audio"] = {.contract = contract("f32", {TensorDimension::symbol("n")}),
                  .role = WorkflowOutputRole::Audio,
                  .family = fam::Materialized{},
                  .media = MediaOutputContract{MediaContainer::Wav, MediaEncoding::PcmF32Le, 24000, 16000, 2,
                                               MediaDelivery::Streaming},
                  .family_authored = true};
  out["bare_audio"] = {.contract = contract("f32", {}),
                       .role = WorkflowOutputRole::Audio,
                       .media = MediaOutputContract{.container = MediaContainer::Raw, .encoding = MediaEncoding::PcmS16Le}};
  return out;
}

WorkflowSpec every_family() {
  WorkflowSpec spec;
  spec.manifest.adapter_abis = {{"talvo.text-assembly", "2"}};
  spec.inputs = inputs();
  spec.outputs = outputs();
  spec.publication_mode = WorkflowPublicationMode::ProvisionalRevisions;
  spec.publication_mode_authored = true;
  spec.components = components();
  spec.state = state_cells();
  spec.effects = {{"db", {EffectRetryClass::Transactional, speculation_safety::Rewindable{SIZE_MAX}}},
                  {"log", {EffectRetryClass::Idempotent, speculation_safety::Clonable{}}},
                  {"net", {EffectRetryClass::NonRetryable, speculation_safety::None{}}}};
  spec.serving = serving();
  spec.steps = every_step();
  return spec;
}

TEST(WorkflowWriters, EveryRecordFamilyRoundTrips) {
  const WorkflowSpec spec = every_family();
  expect_round_trip<Record<WorkflowSpec>>(spec);
  for (const WorkflowStep& s : spec.steps) expect_round_trip<Tagged<WorkflowStep>>(s);
  for (const auto& [name, in] : spec.inputs) expect_round_trip<Record<WorkflowInput>>(in);
  for (const auto& [name, out] : spec.outputs) expect_round_trip<Record<WorkflowOutput>>(out);
  for (const auto& [name, c] : spec.components) expect_round_trip<Record<WorkflowComponent>>(c);
  for (const auto& [name, cell] : spec.state) expect_round_trip<Record<WorkflowStateCell>>(cell);
  for (const auto& [name, e] : spec.effects) expect_round_trip<Record<EffectContract>>(e);
  expect_round_trip<Record<ServingServiceContract>>(*spec.serving);
  // The key order of every written object, pinned.
  auto golden = json::parse_json(dovra::testing::read_fixture_text("metadata/every_family_workflow.json"));
  ASSERT_TRUE(golden);
  EXPECT_EQ(written<Record<WorkflowSpec>>(spec), json::write_json(*golden));
  // An unauthored default mode and family stay unauthored.
  WorkflowSpec plain = spec;
  plain.publication_mode = WorkflowPublicationMode::CommitOnly;
  plain.publication_mode_authored = false;
  plain.serving.reset();
  expect_round_trip<Record<WorkflowSpec>>(plain);
  plain.publication_mode_authored = true;
  expect_round_trip<Record<WorkflowSpec>>(plain);
  // Every runtime role, written by name.
  for (size_t i = 0; i < std::size(kRuntimeInputRoleNames); ++i) {
    SemanticInputRole r = semantic_input_role::Runtime{"1.0", static_cast<RuntimeInputRole>(i)};
    EXPECT_EQ(written<Tagged<SemanticInputRole>>(r),
              R"({"kind":"runtime","version":"1.0","role":")" + std::string(kRuntimeInputRoleNames[i]) + R"("})");
  }
}

// The decoder workflow read from YAML text, written, read back from the
// value and written again gives the same JSON value.
TEST(WorkflowWriters, DecoderWorkflowWrittenValueIsStable) {
  auto yaml = load_yaml_text<Record<WorkflowSpec>>(dovra::testing::read_fixture_text("metadata/decoder_workflow.yaml"));
  ASSERT_TRUE(yaml) << yaml.error().display();
  auto first = serialize_workflow_spec_to_value(*yaml);
  ASSERT_TRUE(first);
  auto back = load_json_value<Record<WorkflowSpec>>(*first);
  ASSERT_TRUE(back) << back.error().message;
  auto second = serialize_workflow_spec_to_value(*back);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::write_json(*second), json::write_json(*first));
  EXPECT_EQ(first->as_object().find("publication_mode"), nullptr);
  EXPECT_EQ(first->as_object().find("outputs")->as_object().find("tokens")->as_object().find("family"), nullptr);
}

}  // namespace
}  // namespace talvo::metadata::testing
