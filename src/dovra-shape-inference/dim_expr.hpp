// Symbolic dimensions: integer polynomials over symbol ids.
//
// A static extent is a polynomial with only a constant term, an unknown
// extent a single symbol, a derived extent (a product of extents, a sum of
// concatenated extents) a polynomial in those symbols. The form is canonical,
// so equality is polynomial equality and handlers can compare shapes without
// knowing the symbols' values. Arithmetic never fails: a coefficient that
// leaves the signed 64-bit range turns the result into the "overflowed"
// value, which carries no terms and stays overflowed through later steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ir/ids.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::shape_inference {

using ir::SymbolId;

// Symbols of one product, ascending by id, one entry per power (x*x*y is
// (x, x, y)). The empty monomial is the constant term.
using Monomial = std::vector<SymbolId>;

struct Term {
  Monomial monomial;
  int64_t coeff = 0;
  friend bool operator==(const Term&, const Term&) = default;
};

class DimExpr {
 public:
  // The constant 0.
  DimExpr() = default;

  static DimExpr constant(int64_t value);
  static DimExpr symbol(SymbolId id);
  static DimExpr symbol(uint32_t id) { return symbol(SymbolId(id)); }
  // The value an overflowing step produces.
  static DimExpr overflowed();
  // A graph dimension: a static extent as that constant (taken as signed
  // 64-bit), a symbolic one as its symbol.
  static DimExpr from_dim(const ir::Dim& d);

  // Terms ordered by monomial (ids compared unsigned, a prefix first), so the
  // constant term, when present, is the first. No coefficient is 0.
  const std::vector<Term>& terms() const { return terms_; }
  bool overflow() const { return overflow_; }

  // The value when the expression has no symbolic term and did not overflow.
  std::optional<int64_t> as_constant() const;
  bool is_constant() const;
  // The symbol when the expression is exactly one symbol with coefficient 1.
  std::optional<SymbolId> as_symbol() const;

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  // The exact quotient: every coefficient divisible by a single-term divisor
  // and every monomial containing the divisor's symbols; none otherwise.
  // Zero divided by anything (0 included) is zero.
  static std::optional<DimExpr> div_exact(const DimExpr& dividend, const DimExpr& divisor);
  // The product of all elements, starting from 1.
  static DimExpr product(std::span<const DimExpr> factors);

  friend DimExpr operator+(const DimExpr& a, const DimExpr& b) { return add(a, b); }
  friend DimExpr operator-(const DimExpr& a, const DimExpr& b) { return sub(a, b); }
  friend DimExpr operator*(const DimExpr& a, const DimExpr& b) { return mul(a, b); }
  friend bool operator==(const DimExpr&, const DimExpr&) = default;

  size_t hash() const;

 private:
  // Sum (or difference) of two non-overflowed values; false on overflow.
  static bool combine(const DimExpr& a, const DimExpr& b, bool subtract, DimExpr& out);
  void drop_zero_terms();

  std::vector<Term> terms_;
  bool overflow_ = false;
};

struct DimExprHash {
  size_t operator()(const DimExpr& e) const noexcept { return e.hash(); }
};

using Shape = std::vector<DimExpr>;

// Each element's constant value (negatives as they are); none as soon as
// one element is not constant.
std::optional<std::vector<int64_t>> constant_dims(std::span<const DimExpr> shape);

// DimExpr { terms: {[SymbolId(3)]: 2, ...}, overflow: false }
void debug_write(std::string& out, const DimExpr& e);

}  // namespace dovra::shape_inference
