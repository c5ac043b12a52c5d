#include "dovra-session/executor/run/dispatch_memo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

bool same_view(const ValueView& a, const ValueView& b) {
  return a.source == b.source && a.shape == b.shape && a.strides == b.strides && a.byte_offset == b.byte_offset;
}

std::string view_debug(ir::ValueId value, ir::DataType dtype, const ValueView& view) {
  std::string out;
  support::DebugStruct(out, "CachedView")
      .field("value", value)
      .field("dtype", dtype)
      .field("dims", view.shape)
      .field("strides", view.strides)
      .field("byte_offset", view.byte_offset)
      .field("source", view.source)
      .finish();
  return out;
}

// Values whose contents are the same in every run the memo replays:
// weights, the shapes and sizes of invariant values, and what deterministic
// default-domain operators compute from those alone.
std::unordered_set<ir::ValueId> replay_stable_values(const Executor& ex, const ResolvedShapes& invariant) {
  std::unordered_set<ir::ValueId> stable;
  for (const auto& [value, data] : ex.plan.graph.initializers) stable.insert(value);
  auto known = [&](ir::ValueId v) { return stable.contains(v) || invariant.contains(v); };
  for (const PlanStep& step : ex.plan.steps) {
    const ir::Node& node = ex.plan.graph.node(step.node);
    if (!node.domain.empty() || is_random_op(node.op_type) || is_control_flow_op(node.op_type, node.domain) ||
        is_sequence_op(node.op_type, node.domain))
      continue;
    bool from_dims = (node.op_type == "Shape" || node.op_type == "Size") && !step.inputs.empty() && step.inputs[0] &&
                     known(*step.inputs[0]);
    bool from_stable = std::all_of(step.inputs.begin(), step.inputs.end(),
                                   [&](const std::optional<ir::ValueId>& v) { return !v || stable.contains(*v); });
    if (from_dims || from_stable) stable.insert(step.outputs.begin(), step.outputs.end());
  }
  return stable;
}

ir::ValueId view_root(const Executor& ex, ir::ValueId v) {
  auto view = ex.buffers.values.views.find(v);
  return view == ex.buffers.values.views.end() ? v : view->second.source;
}

bool step_qualifies(const Executor& ex, const PlanStep& step, const ResolvedShapes& invariant,
                    const std::unordered_set<ir::ValueId>& stable) {
  if (step.outputs.empty()) return false;
  for (ir::ValueId out : step.outputs) {
    auto view = ex.buffers.values.views.find(out);
    if (!invariant.contains(out) || view == ex.buffers.values.views.end()) return false;
    // The caller's memory behind a graph input moves from run to run.
    ir::ValueId source = view->second.source;
    const ir::Value* value = ex.plan.graph.try_value(source);
    if (value == nullptr || value->is_graph_input) return false;
    if (!invariant.contains(source) && !ex.plan.graph.initializers.contains(source)) return false;
  }
  // Only the viewed input's dims, and the other inputs' contents, decide a
  // view's geometry.
  for (const std::optional<ir::ValueId>& in : step.inputs) {
    if (!in || stable.contains(*in)) continue;
    ir::ValueId root = view_root(ex, *in);
    bool viewed = invariant.contains(*in) && std::any_of(step.outputs.begin(), step.outputs.end(), [&](ir::ValueId o) {
                    return ex.buffers.values.views.at(o).source == root;
                  });
    if (!viewed) return false;
  }
  return true;
}

// The views of `steps` and the buffers behind them, from the current tables.
std::optional<DispatchMemoRecord> collect_record(const Executor& ex, std::vector<uint32_t> steps) {
  if (steps.empty()) return std::nullopt;
  DispatchMemoRecord record;
  for (uint32_t i : steps) {
    const PlanStep& step = ex.plan.steps[i];
    for (size_t k = 0; k < step.outputs.size(); ++k) {
      const ValueView& view = ex.buffers.values.views.at(step.outputs[k]);
      record.views.push_back(CachedView{step.outputs[k], step.output_types[k], view});
      bool seen = std::any_of(record.sources.begin(), record.sources.end(),
                              [&](const SourceBuffer& s) { return s.value == view.source; });
      if (seen) continue;
      auto buffer = ex.buffers.values.buffers.find(view.source);
      if (buffer == ex.buffers.values.buffers.end()) return std::nullopt;
      record.sources.push_back(SourceBuffer{view.source, buffer->second.data(), buffer->second.len()});
    }
  }
  record.elided = steps.size();
  record.skip_steps = std::move(steps);
  return record;
}

bool source_in_place(const Executor& ex, const SourceBuffer& source) {
  auto buffer = ex.buffers.values.buffers.find(source.value);
  return buffer != ex.buffers.values.buffers.end() && buffer->second.data() == source.address &&
         buffer->second.len() == source.bytes;
}

}  // namespace

std::optional<DispatchMemoRecord> record_decode_memo(const Executor& ex) {
  if (!ex.memo.decode_memo || ex.memo.decode_memo->invariant_shapes.empty()) return std::nullopt;
  const ResolvedShapes& invariant = ex.memo.decode_memo->invariant_shapes;
  const std::unordered_set<ir::ValueId> stable = replay_stable_values(ex, invariant);
  std::vector<uint32_t> steps;
  for (size_t i = 0; i < ex.plan.steps.size(); ++i)
    if (step_qualifies(ex, ex.plan.steps[i], invariant, stable)) steps.push_back(static_cast<uint32_t>(i));
  return collect_record(ex, std::move(steps));
}

std::optional<DispatchMemoRecord> revalidate_decode_memo(const Executor& ex, const DispatchMemoRecord& previous) {
  std::vector<uint32_t> staying;
  size_t cursor = 0;  // the views follow the steps' outputs in order
  for (uint32_t i : previous.skip_steps) {
    DOVRA_ASSERT(i < ex.plan.steps.size(), "plan step index past the plan");
    bool stays = true;
    for (ir::ValueId out : ex.plan.steps[i].outputs) {
      DOVRA_ASSERT(cursor < previous.views.size() && previous.views[cursor].value == out,
                   "dispatch memo record out of step with the plan");
      auto now = ex.buffers.values.views.find(out);
      stays = stays && now != ex.buffers.values.views.end() && same_view(now->second, previous.views[cursor].view);
      ++cursor;
    }
    if (stays) staying.push_back(i);
  }
  return collect_record(ex, std::move(staying));
}

MemoHandOver replay_dispatch_memo(Executor& ex, ResolvedShapes& resolved, bool eligible) {
  MemoHandOver handover;
  if (!eligible || ex.memo.dispatch_replay_disabled || ex.memo.state != DecodeMemoState::Replayed) return handover;
  std::optional<DispatchMemoRecord> record = std::exchange(ex.memo.dispatch_memo, std::nullopt);
  if (!record) return handover;
  for (const SourceBuffer& source : record->sources) {
    if (source_in_place(ex, source)) continue;
    // Falls back to a full dispatch; a record that keeps failing is not
    // worth its checks.
    if (ex.memo.dispatch_replay_failures++ >= 1) ex.memo.dispatch_replay_disabled = true;
    return handover;
  }
  ex.memo.dispatch_replay_failures = 0;
  for (const CachedView& cached : record->views) {
    ex.buffers.values.views.insert_or_assign(cached.value, cached.view);
    ex.buffers.values.view_sources.insert(cached.view.source);
    resolved.insert_or_assign(cached.value, cached.view.shape);
  }
  ex.memo.counters.views_reused += record->views.size();
  ex.memo.counters.dispatch_elided += record->elided;
  if (ex.memo.decode_memo) handover.invariant_shapes = &ex.memo.decode_memo->invariant_shapes;
  handover.record = std::move(record);
  return handover;
}

std::span<const uint32_t> dispatch_skip_steps(const Executor& ex, const MemoHandOver& handover) {
  if (!handover.record || ex.switches.memo_verify) return {};
  return handover.record->skip_steps;
}

void verify_replayed_views(const Executor& ex, const DispatchMemoRecord& record) {
  for (const CachedView& cached : record.views) {
    auto rebuilt = ex.buffers.values.views.find(cached.value);
    if (rebuilt == ex.buffers.values.views.end())
      support::panic(fmt::format("dispatch memo verify: the elided view of value#{} was not rebuilt by a full dispatch",
                                 cached.value.value));
    if (!same_view(rebuilt->second, cached.view))
      support::panic(fmt::format(
          "dispatch memo verify: value#{} cached {} differs from rebuilt {}; reusing the invariant view is unsound",
          cached.value.value, view_debug(cached.value, cached.dtype, cached.view),
          view_debug(cached.value, cached.dtype, rebuilt->second)));
  }
  for (const SourceBuffer& source : record.sources)
    if (!source_in_place(ex, source))
      support::panic(fmt::format(
          "dispatch memo verify: the source buffer of value#{} that a cached view reads moved during the step",
          source.value.value));
}

void settle_dispatch_memo(Executor& ex, MemoHandOver&& handover) {
  if (ex.memo.state == DecodeMemoState::Rebuilt) {
    ex.memo.dispatch_memo = record_decode_memo(ex);
  } else if (ex.memo.state == DecodeMemoState::Replayed && handover.record) {
    ex.memo.dispatch_memo = revalidate_decode_memo(ex, *handover.record);
  }
}

}  // namespace dovra::session
