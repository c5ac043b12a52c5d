// The one error of shape inference: what a handler or the driver rejects.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "dovra-ir/ids.hpp"

namespace dovra::shape_inference {

struct InferError {
  // The nodes cannot be ordered producers-first.
  struct CycleDetected {};
  // The node has the wrong number of outputs; `expected` is a phrase
  // ("exactly 1 output(s)"), `found` the count it has.
  struct Arity {
    std::string op;
    std::string expected;
    uint64_t found = 0;
  };
  // Input `index` has a rank the operator does not accept; `detail` says
  // which rank was required.
  struct InvalidRank {
    std::string op;
    uint64_t index = 0;
    uint64_t rank = 0;
    std::string detail;
  };
  // A required attribute is absent or of the wrong kind.
  struct MissingAttribute {
    std::string op;
    std::string attr;
  };
  // Any other violated rule; `detail` is a lower-case sentence without a full stop.
  struct Invalid {
    std::string op;
    std::string detail;
  };
  // An inferred static extent disagrees with the declared one.
  struct ShapeConflict {
    ir::ValueId value;
    uint64_t axis = 0;
    int64_t inferred = 0;
    int64_t declared = 0;
  };
  // An inferred rank disagrees with the declared one.
  struct RankConflict {
    ir::ValueId value;
    uint64_t inferred = 0;
    uint64_t declared = 0;
  };

  using Variant =
      std::variant<CycleDetected, Arity, InvalidRank, MissingAttribute, Invalid, ShapeConflict, RankConflict>;
  Variant v;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  InferError(E&& e) : v(std::forward<E>(e)) {}

  // Declared here, defaulted in the source file: the variant's copy, move and
  // destroy tables are then built once instead of in every file that
  // passes this error along.
  InferError(const InferError&);
  InferError(InferError&&) noexcept;
  InferError& operator=(const InferError&);
  InferError& operator=(InferError&&) noexcept;
  ~InferError();

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const InferError& e);

}  // namespace dovra::shape_inference
