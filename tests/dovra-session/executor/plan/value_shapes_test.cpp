// A run's concrete dims from the declared shapes: the strict resolver names
// the first value a symbol leaves open, the lenient one leaves it out.
#include "dovra-session/executor/plan/value_shapes.hpp"

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/plan/plan_derivation.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using ir::Dim;
using ir::ValueId;

// X: [batch, 3] -> Tile -> T: [batch, rep] (named) -> Split -> S (sequence,
// [rep]) ; U: [rep] unnamed output of a second Tile.
struct Graph {
  Executor ex;
  ir::SymbolId batch, rep;
  ValueId x, t, s, u;
};

Graph graph() {
  Graph m;
  ir::Graph& g = m.ex.plan.graph;
  g.opset_imports[""] = 17;
  m.batch = g.new_symbol("batch");
  m.rep = g.new_symbol("rep");
  m.x = g.add_value(DataType::Float32, {Dim::symbolic(m.batch), Dim::fixed(3)});
  g.value_mut(m.x).name = "X";
  g.add_input(m.x);
  auto node = [&](const char* op, ValueId in, std::vector<Dim> shape) {
    ValueId out = g.add_value(DataType::Float32, std::move(shape));
    ir::Node n;
    n.op_type = op;
    n.inputs = {in};
    n.outputs = {out};
    g.add_node(std::move(n));
    return out;
  };
  m.t = node("Tile", m.x, {Dim::symbolic(m.batch), Dim::symbolic(m.rep)});
  g.value_mut(m.t).name = "T";
  m.s = node("SplitToSequence", m.t, {Dim::symbolic(m.rep)});
  m.u = node("Expand", m.x, {Dim::symbolic(m.rep)});
  g.add_output(m.u);
  m.ex.identity.provider = std::make_shared<testing::CountingProvider>();
  m.ex.buffers.weights = std::make_shared<loader::WeightStore>();
  derive_execution_plan(m.ex.plan, *m.ex.identity.provider, m.ex.plan.graph.topological_order().value());
  return m;
}

TEST(ValueShapes, StrictAndLenientResolution) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint64_t>> bindings;  // 0: batch, 1: rep
    const char* strict_error;                        // nullptr: resolves
    std::vector<int> lenient;                        // values resolved: 0 X, 1 T, 2 S, 3 U
  };
  const Case cases[] = {
      {"nothing bound", {}, nullptr, {}},
      {"batch only", {{0, 2}}, nullptr, {0}},
      {"rep only", {{1, 5}}, nullptr, {2, 3}},
      {"both bound", {{0, 2}, {1, 5}}, nullptr, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph m = graph();
    SymbolBindings b;
    for (auto [sym, dim] : c.bindings) b[sym == 0 ? m.batch : m.rep] = dim;
    const ValueId ids[] = {m.x, m.t, m.s, m.u};
    ResolvedShapes lenient = resolve_value_shapes_lenient(m.ex.plan, b);
    std::vector<int> got;
    for (int i = 0; i < 4; ++i)
      if (lenient.contains(ids[i])) got.push_back(i);
    EXPECT_EQ(got, c.lenient);

    auto strict = resolve_value_shapes(m.ex.plan, b);
    bool all = b.size() == 2;
    if (all) {
      ASSERT_TRUE(strict) << strict.error().display();
      // Sequence values never get a tensor shape from the strict resolver.
      EXPECT_FALSE(strict->contains(m.s));
      EXPECT_EQ(strict->at(m.t), (std::vector<uint64_t>{2, 5}));
      EXPECT_EQ(strict->at(m.u), (std::vector<uint64_t>{5}));
      EXPECT_EQ(lenient.at(m.s), (std::vector<uint64_t>{5}));
      continue;
    }
    ASSERT_FALSE(strict);
    const auto* e = strict.error().get_if<SessionError::UnresolvedShape>();
    ASSERT_NE(e, nullptr) << strict.error().display();
    // The table's order decides which open value is met first; whichever it
    // is, it is named with the op that produces it.
    std::string text = strict.error().display();
    if (c.strict_error != nullptr) {
      EXPECT_EQ(text, c.strict_error);
      continue;
    }
    const std::vector<std::string> allowed = {
        "no inferred shape for value X produced by op <graph input>",
        "no inferred shape for value T produced by op Tile",
        fmt::format("no inferred shape for value value#{} produced by op Expand", m.u.value)};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), text), allowed.end()) << text;
  }
}

TEST(ValueShapes, EachOpenValueIsNamedWithItsProducer) {
  // One open value at a time, so the message is fixed.
  struct Case {
    int value;  // 0 X, 1 T, 3 U
    const char* text;
  };
  const Case cases[] = {
      {0, "no inferred shape for value X produced by op <graph input>"},
      {1, "no inferred shape for value T produced by op Tile"},
      {3, "no inferred shape for value value#{} produced by op Expand"},
  };
  for (const Case& c : cases) {
    Graph m = graph();
    const ValueId ids[] = {m.x, m.t, m.s, m.u};
    // Everything else fixed; the chosen value keeps one open symbol.
    ir::SymbolId open = m.ex.plan.graph.new_symbol("open");
    for (auto& [id, dims] : m.ex.plan.declared_shapes)
      dims = id == ids[c.value] ? std::vector<Dim>{Dim::symbolic(open)} : std::vector<Dim>{Dim::fixed(1)};
    auto strict = resolve_value_shapes(m.ex.plan, {});
    ASSERT_FALSE(strict) << c.text;
    EXPECT_EQ(strict.error().display(), fmt::format(fmt::runtime(c.text), ids[c.value].value));
    EXPECT_EQ(resolve_value_shapes_lenient(m.ex.plan, {}).size(), 3u);
  }
}

}  // namespace
}  // namespace dovra::session
