// The decode-plan memo: shape resolution for runs that repeat the same
// graph with only a few growing symbols (autoregressive decoding). After a
// run that grew some symbols, the memo knows which values depend only on the
// unchanged ("invariant") ones; later runs re-resolve only the others.
#pragma once

#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// A top-level run in eager mode on a memo-enabled executor whose provider
// is not a CUDA device. A top-level run on an enabled executor that is not
// eligible is counted as `ineligible`.
bool decode_memo_eligible(Executor& ex, bool child);

// The run's device-bound values sorted by value id, output bindings before
// input bindings of the same value.
std::vector<BindingKeyEntry> run_binding_key(const ExecutorPlan& plan, const RunBindings& bindings);

// The resolved shapes of an eligible run: replayed from the memo when the
// run matches it, else resolved afresh, rebuilding the memo when the run
// grew some symbols of the last eligible run and priming it otherwise.
// Always equal to `resolve_value_shapes_lenient`; the verify switch checks
// that on every replay and faults on a difference.
// `verify`: the switch that checks a replay against a fresh resolution.
ResolvedShapes resolve_with_decode_memo(DecodeMemos& memos, const ExecutorPlan& plan, bool verify,
                                        const SymbolBindings& symbols, const RunBindings& bindings);

// The resolved shapes of a run that is not eligible, reusing the allocations
// of the last such run.
ResolvedShapes resolve_without_decode_memo(DecodeMemos& memos, const ExecutorPlan& plan, const SymbolBindings& symbols);

// Keeps a finished run's resolved shapes for the next resolution: an
// eligible run's as `replay_shapes` (only once the run succeeded), another's
// as `last_resolved`.
void keep_resolved_shapes(DecodeMemos& memos, bool eligible, bool succeeded, ResolvedShapes&& resolved);

}  // namespace dovra::session
