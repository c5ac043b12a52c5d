#include "dovra-session/executor/run/decode_memo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/run_signatures.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

bool uses_symbol_of(std::span<const ir::Dim> declared, const std::unordered_set<ir::SymbolId>& symbols) {
  return std::any_of(declared.begin(), declared.end(), [&](const ir::Dim& d) {
    std::optional<ir::SymbolId> s = d.symbol();
    return s && symbols.contains(*s);
  });
}

// The memo was built for these bindings, and every symbol either kept the
// size it had then or is one the memo re-resolves anyway.
bool memo_matches(const DecodePlanMemo& memo, const std::vector<BindingKeyEntry>& key, const SymbolBindings& symbols) {
  if (memo.binding_key != key || memo.symbol_snapshot.size() != symbols.size()) return false;
  return std::all_of(symbols.begin(), symbols.end(), [&](const auto& entry) {
    if (memo.variant_symbols.contains(entry.first)) return true;
    auto then = memo.symbol_snapshot.find(entry.first);
    return then != memo.symbol_snapshot.end() && then->second == entry.second;
  });
}

// Same symbols as the last eligible run, none smaller, at least one larger.
bool is_decode_step(const std::optional<SymbolBindings>& previous, const SymbolBindings& symbols) {
  if (!previous || previous->size() != symbols.size()) return false;
  bool grew = false;
  for (const auto& [symbol, then] : *previous) {
    auto now = symbols.find(symbol);
    if (now == symbols.end() || now->second < then) return false;
    grew = grew || now->second > then;
  }
  return grew;
}

DecodePlanMemo build_memo(const ExecutorPlan& plan, const ResolvedShapes& resolved, const SymbolBindings& previous,
                          const SymbolBindings& symbols, std::vector<BindingKeyEntry> key) {
  DecodePlanMemo memo;
  for (const auto& [symbol, size] : symbols)
    if (previous.at(symbol) != size) memo.variant_symbols.insert(symbol);
  for (const auto& [value, dims] : resolved) {
    memo.resolved_values.insert(value);
    if (uses_symbol_of(plan.declared_shapes.at(value), memo.variant_symbols)) memo.variant_values.push_back(value);
    else memo.invariant_shapes.emplace(value, dims);
  }
  memo.binding_key = std::move(key);
  memo.symbol_snapshot = symbols;
  return memo;
}

std::string sorted_debug(const ResolvedShapes& shapes) {
  return support::debug_string(std::map<ir::ValueId, std::vector<uint64_t>>(shapes.begin(), shapes.end()));
}

ResolvedShapes replay(DecodeMemos& memos, const ExecutorPlan& plan, bool verify, const DecodePlanMemo& memo,
                      const SymbolBindings& symbols) {
  ResolvedShapes shapes = std::exchange(memos.replay_shapes, {});
  // What the last run's steps added for values the memo did not resolve
  // is not this run's business.
  erase_if(shapes, [&](const auto& entry) { return !memo.resolved_values.contains(entry.first); });
  for (const auto& [value, dims] : memo.invariant_shapes) shapes.try_emplace(value, dims);
  for (ir::ValueId value : memo.variant_values) {
    auto declared = plan.declared_shapes.find(value);
    DOVRA_ASSERT(declared != plan.declared_shapes.end(), "no entry found for key");
    re_resolve_value(shapes, value, declared->second, symbols);
  }
  if (verify) {
    ResolvedShapes fresh = resolve_value_shapes_lenient(plan, symbols);
    if (fresh != shapes)
      support::panic(fmt::format(
          "decode-plan memo replay diverged from resolve_soft (unsound invariant classification): replay {} vs "
          "resolve_soft {}",
          sorted_debug(shapes), sorted_debug(fresh)));
  }
  return shapes;
}

}  // namespace

bool decode_memo_eligible(Executor& ex, bool child) {
  if (child || !ex.switches.memo_enabled) return false;
  // Every run here is in eager mode; a CUDA provider keeps its shapes in
  // its captured device graphs instead.
  if (ex.identity.provider->device().device_type.kind == ir::DeviceType::Kind::Cuda) {
    ++ex.memo.counters.ineligible;
    return false;
  }
  return true;
}

std::vector<BindingKeyEntry> run_binding_key(const ExecutorPlan& plan, const RunBindings& bindings) {
  std::vector<BindingKeyEntry> key;
  for (ValueSignatureEntry& e : value_signature(plan, bindings))
    key.push_back(BindingKeyEntry{std::move(e.dims), e.value, static_cast<uint8_t>(e.is_input ? 1 : 0), e.dtype});
  std::sort(key.begin(), key.end(), [](const BindingKeyEntry& a, const BindingKeyEntry& b) {
    return std::pair(a.value, a.input) < std::pair(b.value, b.input);
  });
  return key;
}

ResolvedShapes resolve_with_decode_memo(DecodeMemos& memos, const ExecutorPlan& plan, bool verify,
                                        const SymbolBindings& symbols, const RunBindings& bindings) {
  std::vector<BindingKeyEntry> key = run_binding_key(plan, bindings);
  if (memos.decode_memo && memo_matches(*memos.decode_memo, key, symbols)) {
    ResolvedShapes shapes = replay(memos, plan, verify, *memos.decode_memo, symbols);
    memos.state = DecodeMemoState::Replayed;
    ++memos.counters.replayed;
    memos.symbol_snapshot = symbols;
    return shapes;
  }
  // A miss: whatever was learned for other bindings or sizes goes.
  // The fresh resolution is written over the kept shapes, sparing their
  // allocations; it equals `resolve_value_shapes_lenient`.
  memos.dispatch_memo.reset();
  ResolvedShapes shapes = resolve_value_shapes_reusing(plan, symbols, std::exchange(memos.replay_shapes, {}));
  std::optional<SymbolBindings> previous = std::exchange(memos.symbol_snapshot, std::nullopt);
  if (is_decode_step(previous, symbols)) {
    memos.decode_memo = build_memo(plan, shapes, *previous, symbols, std::move(key));
    memos.state = DecodeMemoState::Rebuilt;
    ++memos.counters.rebuilt;
  } else {
    memos.decode_memo.reset();
    memos.state = DecodeMemoState::Primed;
    ++memos.counters.primed;
  }
  memos.symbol_snapshot = symbols;
  return shapes;
}

ResolvedShapes resolve_without_decode_memo(DecodeMemos& memos, const ExecutorPlan& plan, const SymbolBindings& symbols) {
  return resolve_value_shapes_reusing(plan, symbols, std::exchange(memos.last_resolved, {}));
}

void keep_resolved_shapes(DecodeMemos& memos, bool eligible, bool succeeded, ResolvedShapes&& resolved) {
  if (!eligible) memos.last_resolved = std::move(resolved);
  else if (succeeded) memos.replay_shapes = std::move(resolved);
}

}  // namespace dovra::session
