#include "dovra-shape-inference/inference_state.hpp"

#include <algorithm>
#include <limits>

#include "dovra-support/panic.hpp"

namespace dovra::shape_inference {
namespace {

constexpr uint64_t kIdLimit = uint64_t{1} << 32;

}  // namespace

InferenceState::InferenceState(uint64_t first)
    : next_(std::min(first, kIdLimit)),
      floor_(static_cast<uint32_t>(std::min<uint64_t>(first, std::numeric_limits<uint32_t>::max()))) {}

std::optional<SymbolId> InferenceState::take_id() {
  if (next_ >= kIdLimit) {
    exhausted_ = true;
    return std::nullopt;
  }
  SymbolId id(static_cast<uint32_t>(next_++));
  symbols_.push_back(id);
  return id;
}

DimExpr InferenceState::fresh_symbol() {
  auto id = take_id();
  return id ? DimExpr::symbol(*id) : DimExpr::overflowed();
}

SymbolId InferenceState::fresh_symbol_id() {
  auto id = take_id();
  if (!id) support::panic("shape inference ran out of symbol ids");
  return *id;
}

ir::Dim InferenceState::lower_dim(const DimExpr& e) {
  if (auto c = e.as_constant(); c && *c >= 0) return ir::Dim::fixed(static_cast<uint64_t>(*c));
  if (e.overflow() || e.is_constant()) {
    // Not expressible through its symbols: a new opaque symbol every time.
    SymbolId s = fresh_symbol_id();
    opaque_.push_back(s);
    return ir::Dim::symbolic(s);
  }
  if (auto s = e.as_symbol()) return ir::Dim::symbolic(*s);
  auto it = memo_.find(e);
  SymbolId t = it != memo_.end() ? it->second : memo_.emplace(e, fresh_symbol_id()).first->second;
  record_derivations(t, e);
  return ir::Dim::symbolic(t);
}

void InferenceState::record_derivations(SymbolId derived, std::span<const DimExpr* const> sources) {
  // Expressions hold few symbols; a linear scan beats a set here.
  std::vector<SymbolId> met;
  for (const DimExpr* e : sources) {
    for (const Term& t : e->terms()) {
      for (SymbolId s : t.monomial) {
        if (s == derived || std::find(met.begin(), met.end(), s) != met.end()) continue;
        met.push_back(s);
        derivations_.emplace_back(derived, s);
      }
    }
  }
}

}  // namespace dovra::shape_inference
