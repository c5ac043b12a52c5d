// The symbol allocator of one inference run over one graph level, and the
// record of how its symbols relate to each other. The driver copies the
// record into the graph's symbol tables at the end of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dovra-ir/ids.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-shape-inference/dim_expr.hpp"

namespace dovra::shape_inference {

class InferenceState {
 public:
  // Ids are handed out from `first` up to 0xFFFFFFFF; a `first` of 2^32
  // leaves none (the graph already uses the largest id).
  explicit InferenceState(uint64_t first);

  // A new plain symbol. Ids are never reused: two unknown dimensions must
  // never compare equal by accident. Once every id is taken the state marks
  // itself exhausted and returns the overflowed expression, which names no
  // symbol; the driver turns that into an error for the node that asked.
  DimExpr fresh_symbol();
  // The same, as a bare id, for callers that must produce a graph dimension;
  // running out here is an internal fault (they have no error to return).
  SymbolId fresh_symbol_id();

  // The graph dimension for an expression: non-negative constants as static
  // extents, plain symbols as themselves, overflowed values and negative
  // constants as a new opaque symbol each time, and any other polynomial as
  // the one derived symbol this state interns for it.
  ir::Dim lower_dim(const DimExpr& e);

  // Appends (derived, s) for every distinct symbol s other than `derived`
  // met in the expressions, in expression, term and monomial order.
  void record_derivations(SymbolId derived, std::span<const DimExpr* const> sources);
  void record_derivations(SymbolId derived, const DimExpr& e) {
    const DimExpr* one[] = {&e};
    record_derivations(derived, one);
  }
  void record_unification(SymbolId a, SymbolId b) { unifications_.emplace_back(a, b); }

  bool exhausted() const { return exhausted_; }
  // The first id of this state, saturated to 32 bits.
  uint32_t floor() const { return floor_; }
  const std::vector<SymbolId>& symbols() const { return symbols_; }
  const std::vector<std::pair<SymbolId, SymbolId>>& unifications() const { return unifications_; }
  const std::vector<std::pair<SymbolId, SymbolId>>& derivations() const { return derivations_; }
  const std::vector<SymbolId>& opaque() const { return opaque_; }

 private:
  std::optional<SymbolId> take_id();

  std::vector<SymbolId> symbols_;
  std::vector<std::pair<SymbolId, SymbolId>> unifications_;
  std::vector<std::pair<SymbolId, SymbolId>> derivations_;
  std::vector<SymbolId> opaque_;
  std::unordered_map<DimExpr, SymbolId, DimExprHash> memo_;
  uint64_t next_;
  uint32_t floor_;
  bool exhausted_ = false;
};

}  // namespace dovra::shape_inference
