// Y = Relu(X) as a built executor, for tests of the run around one step.
#pragma once

#include <memory>

#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session::testing {

// X: [n] float (symbolic with `symbolic`, else [2]); with `x_is_output`
// X is a graph output as well.
inline Executor relu_executor(std::shared_ptr<ep::ExecutionProvider> provider, bool symbolic,
                              bool x_is_output = false) {
  ir::Graph g;
  g.opset_imports[""] = 13;
  ir::Dim n = symbolic ? ir::Dim::symbolic(g.new_symbol("n")) : ir::Dim::fixed(2);
  ir::ValueId x = g.add_value(ir::DataType::Float32, {n});
  g.value_mut(x).name = "X";
  g.add_input(x);
  ir::ValueId y = g.add_value(ir::DataType::Float32, {n});
  g.value_mut(y).name = "Y";
  ir::Node relu;
  relu.op_type = "Relu";
  relu.inputs = {x};
  relu.outputs = {y};
  g.add_node(std::move(relu));
  g.add_output(y);
  if (x_is_output) g.add_output(x);
  auto built = build_executor_instance({std::move(g), std::make_shared<loader::WeightStore>(), std::move(provider)});
  if (!built) support::panic(built.error().display());
  return std::move(built).value();
}

}  // namespace dovra::session::testing
