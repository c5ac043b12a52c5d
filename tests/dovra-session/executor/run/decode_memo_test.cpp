// The decode memos across runs of one executor on the CPU provider: the
// shape-level memo's states and counters, the dispatch record that lets
// replays restore views instead of dispatching their steps, the verify
// switch's checks, and the statistics line of the executor's drop. Every
// run's outputs are compared with those of an executor built with the memo
// off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "dovra-session/cpu_host.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/decode_memo.hpp"
#include "dovra-session/executor/run/dispatch_memo.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/executor/state/executor_teardown.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using testing::float_tensor;
using testing::floats_of;

// Sets the variables for the executors built in its scope (the switches
// are read at build); unsets them when it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      setenv(name, value, 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

// A graph over the symbols "batch" and "seq", built value by value.
struct GraphBuilder {
  ir::Graph g;
  ir::Dim batch, seq;

  GraphBuilder() {
    g.opset_imports[""] = 13;
    batch = ir::Dim::symbolic(g.new_symbol("batch"));
    seq = ir::Dim::symbolic(g.new_symbol("seq"));
  }
  ir::ValueId input(const char* name, ir::DataType t, std::vector<ir::Dim> dims) {
    ir::ValueId v = g.add_value(t, std::move(dims));
    g.value_mut(v).name = name;
    g.add_input(v);
    return v;
  }
  ir::ValueId int64_weight(const std::vector<int64_t>& values) {
    ir::ValueId v = g.add_value(ir::DataType::Int64, {ir::Dim::fixed(values.size())});
    std::vector<uint8_t> bytes(values.size() * sizeof(int64_t));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    ir::TensorData data;
    data.dtype = ir::DataType::Int64;
    data.dims = {values.size()};
    data.data = support::Bytes(std::move(bytes));
    g.set_initializer(v, ir::InitializerData{std::move(data)});
    return v;
  }
  ir::ValueId node(const char* op, std::vector<std::optional<ir::ValueId>> in, std::vector<ir::Dim> dims,
                   const char* name = nullptr, ir::DataType t = ir::DataType::Float32) {
    ir::ValueId out = g.add_value(t, std::move(dims));
    if (name != nullptr) g.value_mut(out).name = name;
    ir::Node n;
    n.op_type = op;
    n.inputs = std::move(in);
    n.outputs = {out};
    if (std::string_view(op) == "Transpose") n.attributes["perm"] = ir::AttributeValue{std::vector<int64_t>{0, 2, 1}};
    g.add_node(std::move(n));
    return out;
  }
  Executor build() {
    auto provider = global_cpu_provider();
    if (!provider) support::panic(provider.error().display());
    auto built = build_executor_instance({std::move(g), std::make_shared<loader::WeightStore>(), *provider});
    if (!built) support::panic(built.error().display());
    return std::move(built).value();
  }
};

ir::Dim fixed(uint64_t n) { return ir::Dim::fixed(n); }

// X: [batch, seq, 4] and W: [batch, 6]:
//   Y = T + T with T = Transpose(X + X)                (depends on seq)
//   Z = Q + Q with Q = Transpose(Reshape(W + W, [-1, 3, 2]))  (batch only)
// Reshape and Transpose answer with views, so R and Q are views of P.
Executor decode_executor() {
  GraphBuilder b;
  ir::ValueId x = b.input("X", ir::DataType::Float32, {b.batch, b.seq, fixed(4)});
  ir::ValueId w = b.input("W", ir::DataType::Float32, {b.batch, fixed(6)});
  ir::ValueId a = b.node("Add", {x, x}, {b.batch, b.seq, fixed(4)});
  ir::ValueId t = b.node("Transpose", {a}, {b.batch, fixed(4), b.seq});
  b.g.add_output(b.node("Add", {t, t}, {b.batch, fixed(4), b.seq}, "Y"));
  ir::ValueId p = b.node("Add", {w, w}, {b.batch, fixed(6)}, "P");
  ir::ValueId r = b.node("Reshape", {p, b.int64_weight({-1, 3, 2})}, {b.batch, fixed(3), fixed(2)}, "R");
  ir::ValueId q = b.node("Transpose", {r}, {b.batch, fixed(2), fixed(3)}, "Q");
  b.g.add_output(b.node("Add", {q, q}, {b.batch, fixed(2), fixed(3)}, "Z"));
  return b.build();
}

ir::ValueId value_named(const Executor& ex, const char* name) { return ex.plan.value_names.at(name); }

uint32_t step_making(const Executor& ex, const char* name) {
  for (uint32_t i = 0; i < ex.plan.steps.size(); ++i)
    if (ex.plan.steps[i].outputs == std::vector<ir::ValueId>{value_named(ex, name)}) return i;
  ADD_FAILURE() << "no step makes " << name;
  return 0;
}

// The Reshape and the Transpose of P, in plan order.
std::vector<uint32_t> view_steps(const Executor& ex) { return {step_making(ex, "R"), step_making(ex, "Q")}; }

std::vector<float> ramp(uint64_t n, int salt) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>((i * 7 + salt) % 11) - 5.0f + 0.5f * salt;
  return out;
}

// Every output of one run, flattened.
std::vector<std::vector<float>> run_feed(Executor& ex, std::span<const HostInput> feed) {
  auto outputs = run_executor(ex, feed);
  if (!outputs) {
    ADD_FAILURE() << outputs.error().display();
    return {};
  }
  std::vector<std::vector<float>> out;
  for (RuntimeValue& v : *outputs) out.push_back(floats_of(*v.tensor()));
  return out;
}

// Y and Z of the decode graph; the inputs vary with `salt`.
std::vector<std::vector<float>> run(Executor& ex, uint64_t batch, uint64_t seq, int salt = 0) {
  Tensor x = float_tensor({batch, seq, 4}, ramp(batch * seq * 4, salt));
  Tensor w = float_tensor({batch, 6}, ramp(batch * 6, salt + 1));
  const HostInput feed[] = {{"X", x}, {"W", w}};
  return run_feed(ex, feed);
}

struct Step {
  uint64_t batch, seq;
  DecodeMemoState state;
};

TEST(DecodeMemo, StatesFollowTheSymbolsAndOutputsMatchARunWithoutTheMemo) {
  Executor ex = decode_executor();
  Executor plain = [] {
    ScopedEnv off({{"TALVO_DECODE_MEMO", " OFF "}});
    return decode_executor();
  }();
  ASSERT_TRUE(ex.switches.memo_enabled);
  ASSERT_FALSE(plain.switches.memo_enabled);
  using S = DecodeMemoState;
  const Step steps[] = {
      {2, 5, S::Primed},   {2, 6, S::Rebuilt},  {2, 7, S::Replayed},
      {2, 8, S::Replayed},
      {2, 3, S::Replayed},  // a shorter prompt: seq is variant, any size replays
      {1, 3, S::Primed},    // the invariant batch shrank
      {2, 3, S::Rebuilt},   // the invariant batch grew, nothing shrank
      {2, 4, S::Rebuilt},   // seq is invariant in that memo
      {2, 9, S::Replayed},
      {3, 10, S::Rebuilt},   // both grew: both variant
      {3, 11, S::Replayed},  // batch stayed, but it is variant in this memo
  };
  int salt = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "batch " << s.batch << " seq " << s.seq);
    auto got = run(ex, s.batch, s.seq, ++salt);
    EXPECT_EQ(ex.memo.state, s.state);
    EXPECT_EQ(got, run(plain, s.batch, s.seq, salt));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), s.batch * s.seq * 4);
  }
  EXPECT_EQ(ex.memo.counters.primed, 2u);
  EXPECT_EQ(ex.memo.counters.rebuilt, 4u);
  EXPECT_EQ(ex.memo.counters.replayed, 5u);
  EXPECT_EQ(ex.memo.counters.ineligible, 0u);
  // Both views are restored on the three replays of the first memo and on
  // the one of the seq-only memo; the memos with batch variant had nothing
  // to skip.
  EXPECT_EQ(ex.memo.counters.views_reused, 8u);
  EXPECT_EQ(ex.memo.counters.dispatch_elided, 8u);
  EXPECT_EQ(plain.memo.state, S::None);
  EXPECT_EQ(plain.memo.counters.primed + plain.memo.counters.ineligible, 0u);
}

TEST(DecodeMemo, FirstStepsPrimeRebuildAndReplayWithTheViewStepsSkipped) {
  Executor ex = decode_executor();
  run(ex, 2, 5);
  EXPECT_FALSE(ex.memo.decode_memo.has_value());
  run(ex, 2, 6);
  ASSERT_TRUE(ex.memo.decode_memo.has_value());
  EXPECT_EQ(ex.memo.decode_memo->variant_symbols.size(), 1u);
  ASSERT_TRUE(ex.memo.dispatch_memo.has_value());
  EXPECT_EQ(ex.memo.dispatch_memo->skip_steps, view_steps(ex));
  EXPECT_EQ(ex.memo.dispatch_memo->elided, 2u);
  ASSERT_EQ(ex.memo.dispatch_memo->sources.size(), 1u);
  EXPECT_EQ(ex.memo.dispatch_memo->sources[0].value, value_named(ex, "P"));
  run(ex, 2, 7);
  run(ex, 2, 8);
  EXPECT_EQ(ex.memo.counters.primed, 1u);
  EXPECT_EQ(ex.memo.counters.rebuilt, 1u);
  EXPECT_EQ(ex.memo.counters.replayed, 2u);
  EXPECT_EQ(ex.memo.counters.views_reused, 4u);
  EXPECT_EQ(ex.memo.counters.dispatch_elided, 4u);
  EXPECT_TRUE(ex.memo.dispatch_memo.has_value());  // refreshed after each replay
  // The replayed map is what a fresh resolution gives (plus what the steps
  // resolved while they ran).
  EXPECT_EQ(ex.memo.replay_shapes.at(value_named(ex, "Y")), (std::vector<uint64_t>{2, 4, 8}));
  EXPECT_EQ(ex.memo.replay_shapes.at(value_named(ex, "Z")), (std::vector<uint64_t>{2, 2, 3}));

  // A replay trusts a valid record and does not dispatch its steps: a
  // wrong cached view (a record the verify switch would refuse) shows in
  // the output that reads it.
  Executor plain = [] {
    ScopedEnv off({{"TALVO_DECODE_MEMO", "0"}});
    return decode_executor();
  }();
  const DispatchMemoRecord sound = *ex.memo.dispatch_memo;
  ASSERT_EQ(ex.memo.dispatch_memo->views[1].view.strides, (std::vector<int64_t>{6, 1, 2}));
  ex.memo.dispatch_memo->views[1].view.strides = {6, 2, 1};
  auto skewed = run(ex, 2, 9);
  auto expected = run(plain, 2, 9);
  EXPECT_EQ(skewed[0], expected[0]);
  EXPECT_NE(skewed[1], expected[1]);
  ex.memo.dispatch_memo = sound;
  EXPECT_EQ(run(ex, 2, 10), run(plain, 2, 10));

  // The step loop skips the recorded steps, unless the verify switch asks
  // for a full dispatch.
  MemoHandOver handover;
  handover.record = ex.memo.dispatch_memo;
  EXPECT_EQ(std::vector<uint32_t>(dispatch_skip_steps(ex, handover).begin(), dispatch_skip_steps(ex, handover).end()),
            ex.memo.dispatch_memo->skip_steps);
  ex.switches.memo_verify = true;
  EXPECT_TRUE(dispatch_skip_steps(ex, handover).empty());
}

TEST(DecodeMemo, VerifySwitchDispatchesEverythingAndFaultsOnAnUnsoundRecord) {
  ScopedEnv verify({{"TALVO_DECODE_MEMO_VERIFY", "1"}});
  Executor ex = decode_executor();
  Executor plain = [] {
    ScopedEnv off({{"TALVO_DECODE_MEMO", "0"}});
    return decode_executor();
  }();
  ASSERT_TRUE(ex.switches.memo_verify);
  for (uint64_t seq : {5, 6, 7, 8}) EXPECT_EQ(run(ex, 2, seq, 1), run(plain, 2, seq, 1)) << seq;
  EXPECT_EQ(ex.memo.counters.replayed, 2u);

  // A record whose view is not what a full dispatch makes: the restored
  // view is rebuilt by the step (so the step ran) and the check faults.
  ASSERT_TRUE(ex.memo.dispatch_memo.has_value());
  ex.memo.dispatch_memo->views[1].view.byte_offset = 4;
  try {
    run(ex, 2, 9);
    ADD_FAILURE() << "no fault";
  } catch (const support::InternalFault& fault) {
    std::string text = fault.what();
    EXPECT_NE(text.find("dispatch memo verify: value#"), std::string::npos) << text;
    EXPECT_NE(text.find("reusing the invariant view is unsound"), std::string::npos) << text;
    EXPECT_NE(text.find("byte_offset: 4"), std::string::npos) << text;
  }
}

TEST(DecodeMemo, VerifySwitchFaultsWhenTheInvariantShapesAreWrong) {
  ScopedEnv verify({{"TALVO_DECODE_MEMO_VERIFY", "on"}});
  Executor ex = decode_executor();
  run(ex, 2, 5);
  run(ex, 2, 6);
  ASSERT_TRUE(ex.memo.decode_memo.has_value());
  ex.memo.decode_memo->invariant_shapes.at(value_named(ex, "Z")) = {2, 3, 2};
  ex.memo.replay_shapes.clear();  // else the last run's entry stays as it is
  try {
    run(ex, 2, 7);
    ADD_FAILURE() << "no fault";
  } catch (const support::InternalFault& fault) {
    std::string text = fault.what();
    EXPECT_EQ(text.rfind("decode-plan memo replay diverged from resolve_soft (unsound invariant classification): "
                         "replay {",
                         0),
              0u)
        << text;
  }
}

// The view's source P = Tanh(W + W) takes over the buffer of W + W (Tanh
// computes in place), so P's address changes with every run that computes
// it in place. Restored views read P by value, so the replay is sound; with
// the verify switch the full dispatch used to move P under the restored view
// and fault with "source buffer ... moved during the step". Each run feeds
// new input buffers, and the views of earlier runs are gone.
TEST(DecodeMemo, VerifySwitchAcceptsAViewSourceComputedInPlace) {
  auto in_place = [] {
    GraphBuilder b;
    ir::ValueId x = b.input("X", ir::DataType::Float32, {b.batch, b.seq, fixed(4)});
    ir::ValueId w = b.input("W", ir::DataType::Float32, {b.batch, fixed(2), fixed(3)});
    b.g.add_output(b.node("Add", {x, x}, {b.batch, b.seq, fixed(4)}, "Y"));
    ir::ValueId sum = b.node("Add", {w, w}, {b.batch, fixed(2), fixed(3)}, "SUM");
    ir::ValueId p = b.node("Tanh", {sum}, {b.batch, fixed(2), fixed(3)}, "P");
    ir::ValueId q = b.node("Transpose", {p}, {b.batch, fixed(3), fixed(2)}, "Q");
    b.g.add_output(b.node("Add", {q, q}, {b.batch, fixed(3), fixed(2)}, "Z"));
    return b.build();
  };
  ScopedEnv verify({{"TALVO_DECODE_MEMO_VERIFY", "1"}});
  Executor ex = in_place();
  Executor plain = [&] {
    ScopedEnv off({{"TALVO_DECODE_MEMO", "0"}});
    return in_place();
  }();
  ASSERT_TRUE(ex.switches.memo_verify && ex.switches.compute_in_place);
  for (uint64_t seq : {5, 6, 7, 8, 9}) {
    SCOPED_TRACE(seq);
    Tensor x = float_tensor({2, seq, 4}, ramp(2 * seq * 4, static_cast<int>(seq)));
    Tensor w = float_tensor({2, 2, 3}, ramp(12, static_cast<int>(seq) + 1));
    const HostInput feed[] = {{"X", x}, {"W", w}};
    EXPECT_EQ(run_feed(ex, feed), run_feed(plain, feed));
    // The sum gave its buffer to P (computed in place) on the first runs.
    if (seq == 5) EXPECT_FALSE(ex.buffers.values.buffers.contains(value_named(ex, "SUM")));
  }
  EXPECT_EQ(ex.memo.counters.replayed, 3u);
  EXPECT_EQ(ex.memo.counters.views_reused, 3u);
}

TEST(DecodeMemo, TwoValidationFailuresInARowTurnTheDispatchReplayOff) {
  Executor ex = decode_executor();
  Executor plain = [] {
    ScopedEnv off({{"TALVO_DECODE_MEMO", "false"}});
    return decode_executor();
  }();
  run(ex, 2, 5);
  run(ex, 2, 6);
  ASSERT_TRUE(ex.memo.dispatch_memo.has_value());
  const DispatchMemoRecord good = *ex.memo.dispatch_memo;
  DispatchMemoRecord moved = good;
  moved.sources[0].bytes += 4;

  struct Case {
    const DispatchMemoRecord* record;
    uint32_t failures;
    bool disabled;
    uint64_t views_reused;
  };
  const Case cases[] = {
      {&moved, 1, false, 0},  // a failure falls back to a full dispatch
      {&good, 0, false, 2},   // a success resets the count
      {&moved, 1, false, 2},
      {&moved, 2, true, 2},  // the second failure in a row
      {&good, 2, true, 2},   // off for good: the record is not even taken
  };
  uint64_t seq = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(seq);
    ex.memo.dispatch_memo = *c.record;
    EXPECT_EQ(run(ex, 2, seq), run(plain, 2, seq));
    EXPECT_EQ(ex.memo.state, DecodeMemoState::Replayed);
    EXPECT_EQ(ex.memo.dispatch_replay_failures, c.failures);
    EXPECT_EQ(ex.memo.dispatch_replay_disabled, c.disabled);
    EXPECT_EQ(ex.memo.counters.views_reused, c.views_reused);
    ++seq;
  }
}

// Two slices of the invariant P: C with constant bounds, and S whose start
// is the run input POS. S's offset changes with POS's contents, so its step
// must never be skipped; C's may be.
TEST(DecodeMemo, AViewWhoseGeometryReadsARunInputIsNotRecorded) {
  auto slices = [] {
    GraphBuilder b;
    ir::ValueId x = b.input("X", ir::DataType::Float32, {b.batch, b.seq});
    ir::ValueId w = b.input("W", ir::DataType::Float32, {b.batch, fixed(6)});
    ir::ValueId pos = b.input("POS", ir::DataType::Int64, {fixed(1)});
    b.g.add_output(b.node("Add", {x, x}, {b.batch, b.seq}, "Y"));
    ir::ValueId p = b.node("Add", {w, w}, {b.batch, fixed(6)}, "P");
    ir::ValueId axes = b.int64_weight({1});
    ir::ValueId c = b.node("Slice", {p, b.int64_weight({1}), b.int64_weight({3}), axes}, {b.batch, fixed(2)}, "C");
    ir::ValueId end = b.node("Add", {pos, b.int64_weight({2})}, {fixed(1)}, "END", ir::DataType::Int64);
    ir::ValueId s = b.node("Slice", {p, pos, end, axes}, {b.batch, fixed(2)}, "S");
    b.g.add_output(b.node("Add", {s, c}, {b.batch, fixed(2)}, "O"));
    return b.build();
  };
  Executor ex = slices();
  Executor plain = [&] {
    ScopedEnv off({{"TALVO_DECODE_MEMO", "0"}});
    return slices();
  }();
  const std::pair<uint64_t, int64_t> runs[] = {{5, 0}, {6, 1}, {7, 3}, {8, 2}, {9, 4}};
  for (auto [seq, pos] : runs) {
    SCOPED_TRACE(seq);
    Tensor x = float_tensor({2, seq}, ramp(2 * seq, static_cast<int>(seq)));
    Tensor w = float_tensor({2, 6}, ramp(12, static_cast<int>(pos)));
    std::vector<uint8_t> pos_bytes(8);
    std::memcpy(pos_bytes.data(), &pos, 8);
    Tensor p = std::move(Tensor::from_raw_cpu(ir::DataType::Int64, {1}, pos_bytes)).value();
    const HostInput feed[] = {{"X", x}, {"W", w}, {"POS", p}};
    EXPECT_EQ(run_feed(ex, feed), run_feed(plain, feed));
  }
  EXPECT_EQ(ex.memo.counters.replayed, 3u);
  ASSERT_TRUE(ex.memo.dispatch_memo.has_value());
  EXPECT_EQ(ex.memo.dispatch_memo->skip_steps, std::vector<uint32_t>{step_making(ex, "C")});
  EXPECT_EQ(ex.memo.counters.dispatch_elided, 3u);
}

TEST(DecodeMemo, RecordNeedsTheBuffersItsViewsRead) {
  Executor ex = decode_executor();
  EXPECT_FALSE(record_decode_memo(ex).has_value());  // no memo yet
  run(ex, 2, 5);
  run(ex, 2, 6);
  auto record = record_decode_memo(ex);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->views.size(), 2u);
  auto refreshed = revalidate_decode_memo(ex, *record);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->skip_steps, record->skip_steps);

  // A view that no longer matches drops its step on refresh.
  DispatchMemoRecord stale = *record;
  stale.views[0].view.strides[0] += 1;
  refreshed = revalidate_decode_memo(ex, stale);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->skip_steps, std::vector<uint32_t>{view_steps(ex)[1]});

  ir::ValueId source = record->sources[0].value;
  ep::DeviceBuffer buffer = std::move(ex.buffers.values.buffers.at(source));
  ex.buffers.values.buffers.erase(source);
  EXPECT_FALSE(record_decode_memo(ex).has_value());
  EXPECT_FALSE(revalidate_decode_memo(ex, *record).has_value());
  ex.buffers.values.buffers.insert_or_assign(source, std::move(buffer));
}

TEST(DecodeMemo, ChildRunsAreNotEligibleAndNotCounted) {
  Executor ex = decode_executor();
  EXPECT_FALSE(decode_memo_eligible(ex, true));
  EXPECT_TRUE(decode_memo_eligible(ex, false));
  EXPECT_EQ(ex.memo.counters.ineligible, 0u);
  ex.switches.memo_enabled = false;
  EXPECT_FALSE(decode_memo_eligible(ex, false));
  EXPECT_EQ(ex.memo.counters.ineligible, 0u);
}

TEST(DecodeMemo, BindingKeyIsSortedByValueThenOutputsFirst) {
  Executor ex = decode_executor();
  ir::ValueId x = value_named(ex, "X"), w = value_named(ex, "W"), y = value_named(ex, "Y");
  RunBindings bindings;
  bindings.inputs.emplace(w, ExternalBinding{});
  bindings.inputs.emplace(x, ExternalBinding{});
  bindings.outputs.emplace(x, ExternalBinding{});
  bindings.outputs.emplace(y, ExternalBinding{});
  std::vector<BindingKeyEntry> key = run_binding_key(ex.plan, bindings);
  ASSERT_EQ(key.size(), 4u);
  std::vector<std::pair<ir::ValueId, uint8_t>> order;
  for (const BindingKeyEntry& e : key) order.emplace_back(e.value, e.input);
  EXPECT_EQ(order, (std::vector<std::pair<ir::ValueId, uint8_t>>{{x, 0}, {x, 1}, {w, 1}, {y, 0}}));
  EXPECT_EQ(key[0].dims, ex.plan.declared_shapes.at(x));
  EXPECT_EQ(key[3].dtype, ir::DataType::Float32);
}

TEST(DecodeMemo, IneligibleRunsResolveFromTheLastMapAndAgreeWithAFreshOne) {
  ScopedEnv off({{"TALVO_DECODE_MEMO", "off"}});
  Executor ex = decode_executor();
  const std::vector<ir::Dim>& x = ex.plan.declared_shapes.at(value_named(ex, "X"));
  for (auto [batch, seq] : {std::pair<uint64_t, uint64_t>{2, 5}, {2, 6}, {1, 3}, {3, 3}}) {
    SymbolBindings symbols{{*x[0].symbol(), batch}, {*x[1].symbol(), seq}};
    ResolvedShapes reused = resolve_without_decode_memo(ex.memo, ex.plan, symbols);
    EXPECT_EQ(reused, resolve_value_shapes_lenient(ex.plan, symbols));
    ex.memo.last_resolved = std::move(reused);
    ex.memo.last_resolved.emplace(ir::ValueId(999), std::vector<uint64_t>{1});  // a step's own entry
  }
}

TEST(DecodeMemo, DropWritesTheStatisticsLineOnlyWhenAsked) {
  struct Case {
    const char* stats;  // nullptr: unset
    bool enabled;
    bool printed;
  };
  const Case cases[] = {
      {"1", true, true}, {"on", true, true}, {"true", true, true}, {"TRUE", true, false},
      {"yes", true, false}, {"2", true, false}, {" 1", true, false}, {nullptr, true, false}, {"1", false, false},
  };
  for (const Case& c : cases) {
    Executor ex = decode_executor();
    ex.switches.memo_enabled = c.enabled;
    ex.memo.counters = DecodeMemoCounters{1, 2, 3, 4, 5, 6};
    std::ostringstream out;
    {
      std::optional<ScopedEnv> env;
      if (c.stats != nullptr) env.emplace(std::initializer_list<std::pair<const char*, const char*>>{
                                  {"TALVO_DECODE_MEMO_STATS", c.stats}});
      teardown_executor(ex, out);
    }
    EXPECT_EQ(out.str(), c.printed ? "[decode-memo] primed=1 rebuilt=2 replayed=3 ineligible=4 views_reused=5 "
                                     "dispatch_elided=6\n"
                                   : "")
        << (c.stats ? c.stats : "unset");
  }
}

}  // namespace
}  // namespace dovra::session
