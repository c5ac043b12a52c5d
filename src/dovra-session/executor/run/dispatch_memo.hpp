// The step-level decode memo: after a run that rebuilt the decode-plan
// memo, the views that plan steps made of memo-invariant values are kept,
// and replays restore them instead of dispatching those steps again.
#pragma once

#include <optional>
#include <span>

#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// What a replay hands the step loop.
struct MemoHandOver {
  std::optional<DispatchMemoRecord> record;  // validated; its views are restored
  // The memo's invariant values (the keys), whose buffers already fit.
  const ResolvedShapes* invariant_shapes = nullptr;
};

// The record of a run that rebuilt the memo: every plan step whose outputs
// are all views of invariant values, whose view sources are invariant
// executor buffers (not graph inputs), and whose other inputs have the same
// contents in every replay (weights, or values computed from weights and the
// dims of invariant values alone), so that its views cannot change while the
// memo matches. None without a memo, without such a step, or when a view's
// source has no buffer.
std::optional<DispatchMemoRecord> record_decode_memo(const Executor& ex);

// `previous` after a replay: the steps whose views are still what the
// executor's view table holds, recorded again from the current tables.
// None when no step stays or a source has no buffer.
std::optional<DispatchMemoRecord> revalidate_decode_memo(const Executor& ex, const DispatchMemoRecord& previous);

// On a replayed eligible run, takes the record out of its slot and checks
// its source buffers against the value-buffer table. A valid record's views
// go into the view table and their dims into `resolved`; an invalid one is
// dropped, and the second failure in a row turns the replay off for the
// executor's lifetime.
MemoHandOver replay_dispatch_memo(Executor& ex, ResolvedShapes& resolved, bool eligible);

// The ascending plan steps the run leaves out: the record's, unless the
// verify switch asks for a full dispatch checked against the record.
std::span<const uint32_t> dispatch_skip_steps(const Executor& ex, const MemoHandOver& handover);

// After a full dispatch under the verify switch: every cached view must have
// been rebuilt as it was recorded, over source buffers that did not move.
// A difference is an internal fault (the record is unsound).
void verify_replayed_views(const Executor& ex, const DispatchMemoRecord& record);

// After the steps of an eligible run: a rebuilt memo records a fresh
// record; a replay refreshes the one it used.
void settle_dispatch_memo(Executor& ex, MemoHandOver&& handover);

}  // namespace dovra::session
