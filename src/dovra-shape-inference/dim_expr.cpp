#include "dovra-shape-inference/dim_expr.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

#include "dovra-support/text.hpp"

namespace dovra::shape_inference {
namespace {

// Removes one occurrence of each of `divisor`'s symbols from `m`; false when
// one is missing. Both lists are sorted, so one merge-like pass does it.
bool remove_symbols(Monomial& m, const Monomial& divisor) {
  Monomial rest;
  rest.reserve(m.size());
  size_t j = 0;
  for (SymbolId s : m) {
    if (j < divisor.size() && divisor[j] == s)
      ++j;
    else
      rest.push_back(s);
  }
  if (j != divisor.size()) return false;
  m = std::move(rest);
  return true;
}

}  // namespace

DimExpr DimExpr::constant(int64_t value) {
  DimExpr e;
  if (value != 0) e.terms_.push_back(Term{{}, value});
  return e;
}

DimExpr DimExpr::symbol(SymbolId id) {
  DimExpr e;
  e.terms_.push_back(Term{{id}, 1});
  return e;
}

DimExpr DimExpr::overflowed() {
  DimExpr e;
  e.overflow_ = true;
  return e;
}

DimExpr DimExpr::from_dim(const ir::Dim& d) {
  if (auto s = d.symbol()) return symbol(*s);
  return constant(static_cast<int64_t>(*d.static_extent()));
}

std::optional<int64_t> DimExpr::as_constant() const {
  if (overflow_) return std::nullopt;
  if (terms_.empty()) return 0;
  if (terms_.size() == 1 && terms_[0].monomial.empty()) return terms_[0].coeff;
  return std::nullopt;
}

bool DimExpr::is_constant() const { return as_constant().has_value(); }

std::optional<SymbolId> DimExpr::as_symbol() const {
  if (overflow_ || terms_.size() != 1) return std::nullopt;
  const Term& t = terms_[0];
  if (t.coeff != 1 || t.monomial.size() != 1) return std::nullopt;
  return t.monomial[0];
}

void DimExpr::drop_zero_terms() {
  std::erase_if(terms_, [](const Term& t) { return t.coeff == 0; });
}

// One merge of the two sorted term lists, so each monomial's coefficient is
// combined exactly once.
bool DimExpr::combine(const DimExpr& a, const DimExpr& b, bool subtract, DimExpr& out) {
  std::vector<Term>& r = out.terms_;
  r.reserve(a.terms_.size() + b.terms_.size());
  auto ia = a.terms_.begin(), ea = a.terms_.end();
  auto ib = b.terms_.begin(), eb = b.terms_.end();
  while (ia != ea || ib != eb) {
    if (ib == eb || (ia != ea && ia->monomial < ib->monomial)) {
      r.push_back(*ia++);
      continue;
    }
    int64_t k = 0;
    if (ia != ea && ia->monomial == ib->monomial) k = (ia++)->coeff;
    int64_t c = 0;
    bool bad = subtract ? __builtin_sub_overflow(k, ib->coeff, &c) : __builtin_add_overflow(k, ib->coeff, &c);
    if (bad) return false;
    r.push_back(Term{ib->monomial, c});
    ++ib;
  }
  out.drop_zero_terms();
  return true;
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) {
  if (a.overflow_ || b.overflow_) return overflowed();
  DimExpr r;
  return combine(a, b, false, r) ? r : overflowed();
}

DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) {
  if (a.overflow_ || b.overflow_) return overflowed();
  DimExpr r;
  return combine(a, b, true, r) ? r : overflowed();
}

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.overflow_ || b.overflow_) return overflowed();
  // Every pairwise product, then a stable sort by monomial: products that
  // land on the same monomial are summed in pair order, so an intermediate
  // overflow is detected exactly where a running sum would meet it.
  std::vector<Term> products;
  products.reserve(a.terms_.size() * b.terms_.size());
  for (const Term& x : a.terms_) {
    for (const Term& y : b.terms_) {
      int64_t c = 0;
      if (__builtin_mul_overflow(x.coeff, y.coeff, &c)) return overflowed();
      Monomial m;
      m.reserve(x.monomial.size() + y.monomial.size());
      std::merge(x.monomial.begin(), x.monomial.end(), y.monomial.begin(), y.monomial.end(), std::back_inserter(m));
      products.push_back(Term{std::move(m), c});
    }
  }
  std::stable_sort(products.begin(), products.end(),
                   [](const Term& p, const Term& q) { return p.monomial < q.monomial; });
  DimExpr r;
  for (Term& t : products) {
    if (!r.terms_.empty() && r.terms_.back().monomial == t.monomial) {
      if (__builtin_add_overflow(r.terms_.back().coeff, t.coeff, &r.terms_.back().coeff)) return overflowed();
    } else {
      r.terms_.push_back(std::move(t));
    }
  }
  r.drop_zero_terms();
  return r;
}

std::optional<DimExpr> DimExpr::div_exact(const DimExpr& dividend, const DimExpr& divisor) {
  if (dividend.overflow_ || divisor.overflow_) return std::nullopt;
  if (dividend.terms_.empty()) return DimExpr{};
  if (divisor.terms_.size() != 1) return std::nullopt;
  const Term& d = divisor.terms_[0];
  DimExpr r;
  r.terms_.reserve(dividend.terms_.size());
  for (const Term& t : dividend.terms_) {
    // min / -1 does not fit (and its remainder would trap), so test it first.
    if (t.coeff == std::numeric_limits<int64_t>::min() && d.coeff == -1) return std::nullopt;
    if (t.coeff % d.coeff != 0) return std::nullopt;
    Monomial m = t.monomial;
    if (!remove_symbols(m, d.monomial)) return std::nullopt;
    r.terms_.push_back(Term{std::move(m), t.coeff / d.coeff});
  }
  // Removing the same symbols from every monomial can reorder them.
  std::sort(r.terms_.begin(), r.terms_.end(), [](const Term& p, const Term& q) { return p.monomial < q.monomial; });
  return r;
}

DimExpr DimExpr::product(std::span<const DimExpr> factors) {
  DimExpr acc = constant(1);
  for (const DimExpr& f : factors) acc = mul(acc, f);
  return acc;
}

size_t DimExpr::hash() const {
  size_t h = std::hash<size_t>{}(terms_.size()) ^ (overflow_ ? 0x9e3779b97f4a7c15ull : 0);
  auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (const Term& t : terms_) {
    mix(t.monomial.size());
    for (SymbolId s : t.monomial) mix(s.value);
    mix(static_cast<uint64_t>(t.coeff));
  }
  return h;
}

std::optional<std::vector<int64_t>> constant_dims(std::span<const DimExpr> shape) {
  std::vector<int64_t> out;
  out.reserve(shape.size());
  for (const DimExpr& d : shape) {
    auto c = d.as_constant();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

void debug_write(std::string& out, const DimExpr& e) {
  std::string terms = "{";
  for (size_t i = 0; i < e.terms().size(); ++i) {
    if (i) terms += ", ";
    support::debug_write(terms, e.terms()[i].monomial);
    terms += ": ";
    support::debug_write(terms, e.terms()[i].coeff);
  }
  terms += '}';
  support::DebugStruct(out, "DimExpr").field("terms", support::RawText{terms}).field("overflow", e.overflow()).finish();
}

}  // namespace dovra::shape_inference
