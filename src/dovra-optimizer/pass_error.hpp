// The error of graph passes and of the pass driver.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dovra-ir/errors.hpp"
#include "dovra-support/result.hpp"

namespace dovra::optimizer {

struct PassError {
  // The graph failed validation after the named pass; `errors` is every
  // violation the validation found.
  struct InvariantViolated {
    std::string pass;
    std::vector<ir::GraphError> errors;
  };
  // A graph operation inside a pass refused; carried unchanged.
  struct Ir { ir::IrError error; };
  // A matched fusion pattern could not be rewritten.
  struct FusionNotApplied { std::string pattern; };

  std::variant<InvariantViolated, Ir, FusionNotApplied> v;

  // Graph errors convert implicitly so DOVRA_TRY carries them out of a pass.
  PassError(ir::IrError e) : v(Ir{std::move(e)}) {}
  template <class V>
    requires std::is_constructible_v<decltype(v), V&&>
  PassError(V&& alt) : v(std::forward<V>(alt)) {}

  template <class V>
  const V* get_if() const { return std::get_if<V>(&v); }

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const PassError& e);

template <class T = void>
using PassResult = support::Result<T, PassError>;

}  // namespace dovra::optimizer
