// Compares whole-graph inference of nodes with subgraphs (If, Loop, Scan,
// SequenceMap) and of sequence operators with the ONNX reference, on the
// models tests/fixtures/shape_inference/make_control_flow_oracle_cases.py
// recorded: same element types, same ranks and static extents, and the same
// symbol wherever the reference carries a named input extent through.
#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include "graph_building.hpp"
#include "oracle_manifest.hpp"

#include "dovra-shape-inference/dim_import.hpp"
#include "dovra-shape-inference/driver.hpp"

namespace dovra::shape_inference::testing {
namespace {

using Words = std::vector<std::string>;


struct OracleCase {
  std::string name;
  uint64_t opset = 0;
  GraphBuilder graph;
  std::map<std::string, SymbolId> symbols;  // named extents of the model's inputs
  std::vector<Words> expectations;          // value name, then the expected type
};

class CaseReader {
 public:
  explicit CaseReader(OracleCase& k) : k_(k), last_node_(1) { stack_.push_back(&k.graph); }

  void line(const Words& w) {
    GraphBuilder& g = *stack_.back();
    if (w[0] == "input" && w[2] == "open") {
      g.open_input(w[1]);
    } else if (w[0] == "input") {
      const bool shaped = w[3] != "?";
      ir::ValueId id = g.input(w[1], dtype_of(w[2]), shaped ? dims(w[3]) : std::vector<ir::Dim>{});
      if (!shaped) g.g.mark_shape_unknown(id);
    } else if (w[0] == "init") {
      initializer(g, w);
    } else if (w[0] == "node") {
      last_node_.back() = g.node(w[1], names(w[2]), names(w[3]));
    } else if (w[0] == "attr") {
      attribute(g, w);
    } else if (w[0] == "body") {
      pending_attr_.push_back(w[1]);
      bodies_.emplace_back();
      stack_.push_back(&bodies_.back());
      last_node_.push_back(ir::NodeId());
    } else if (w[0] == "endbody") {
      GraphBuilder body = std::move(*stack_.back());
      stack_.pop_back();
      bodies_.pop_back();
      last_node_.pop_back();
      stack_.back()->body(last_node_.back(), pending_attr_.back(), std::move(body));
      pending_attr_.pop_back();
    } else if (w[0] == "output") {
      g.output(w[1]);
    } else if (w[0] == "opset") {
      k_.opset = std::stoull(w[1]);
    } else if (w[0] == "expect") {
      k_.expectations.emplace_back(w.begin() + 1, w.end());
    }
  }

 private:
  std::vector<ir::Dim> dims(const std::string& text) {
    std::vector<ir::Dim> out;
    for (const std::string& d : split(text.substr(1, text.size() - 2), ',')) {
      if (is_number(d)) {
        out.push_back(ir::Dim::fixed(std::stoull(d)));
      } else {
        auto [it, added] = k_.symbols.try_emplace(d, SymbolId(static_cast<uint32_t>(k_.symbols.size() + 1)));
        out.push_back(ir::Dim::symbolic(it->second));
      }
    }
    return out;
  }
  static std::vector<std::string> names(const std::string& list) {
    if (list == "-") return {};
    std::vector<std::string> out = split(list, ',');
    for (std::string& s : out)
      if (s == "_") s.clear();
    return out;
  }
  // Int64 initializers of rank 0 or 1 (trip counts and the like).
  static void initializer(GraphBuilder& g, const Words& w) {
    std::vector<ir::Dim> shape;
    const size_t count = w.size() - 4;
    if (w[3] == "1") shape.push_back(ir::Dim::fixed(count));
    ir::TensorData t;
    t.dtype = dtype_of(w[2]);
    if (w[3] == "1") t.dims = {count};
    std::string raw;
    for (size_t i = 4; i < w.size(); ++i) {
      const int64_t v = std::stoll(w[i]);
      raw.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    t.data = support::Bytes::copy_of(raw);
    ir::ValueId id = g.declared(w[1], t.dtype, std::move(shape));
    g.g.set_initializer(id, ir::InitializerData{std::move(t)});
  }
  void attribute(GraphBuilder& g, const Words& w) {
    ir::Node& n = g.g.node_mut(last_node_.back());
    if (w[1] == "int") {
      n.attributes[w[2]] = int_attr(std::stoll(w[3]));
    } else {
      std::vector<int64_t> v;
      for (size_t i = 3; i < w.size(); ++i) v.push_back(std::stoll(w[i]));
      n.attributes[w[2]] = ints_attr(std::move(v));
    }
  }

  OracleCase& k_;
  std::vector<GraphBuilder*> stack_;
  std::list<GraphBuilder> bodies_;
  std::vector<ir::NodeId> last_node_;  // per open graph
  std::vector<std::string> pending_attr_;
};

std::vector<OracleCase> load_cases() {
  std::vector<OracleCase> cases;
  std::optional<CaseReader> reader;
  std::stringstream in(dovra::testing::read_fixture_text("shape_inference/control_flow_oracle_cases.txt"));
  for (std::string line; std::getline(in, line);) {
    const Words w = split(line, ' ');
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "case") {
      cases.emplace_back().name = w[1];
      reader.emplace(cases.back());
    } else if (w[0] != "end") {
      reader->line(w);
    }
  }
  return cases;
}

// Expected "DTYPE [DIMS]" or "DTYPE ?" against an inferred tensor type.
void expect_tensor(const OracleCase& k, const Words& want, const std::optional<TensorType>& got) {
  ASSERT_TRUE(got) << "nothing inferred";
  EXPECT_EQ(got->dtype, dtype_of(want[0]));
  if (want[1] == "?") return;
  ASSERT_TRUE(got->shape);
  const Words dims = split(want[1].substr(1, want[1].size() - 2), ',');
  ASSERT_EQ(got->shape->size(), dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    const DimExpr& d = (*got->shape)[i];
    if (is_number(dims[i]))
      EXPECT_EQ(d.as_constant(), std::stoll(dims[i])) << "axis " << i;
    else if (auto it = k.symbols.find(dims[i]); it != k.symbols.end())
      EXPECT_EQ(d, DimExpr::symbol(it->second)) << "axis " << i;
    else
      EXPECT_FALSE(d.is_constant()) << "axis " << i << " should stay unknown";
  }
}

void compare(OracleCase& k) {
  SCOPED_TRACE(k.name);
  auto r = infer_graph_shapes(default_registry(), k.graph.g, OpsetImports{{"", k.opset}});
  for (const Words& e : k.expectations) {
    SCOPED_TRACE(e[0]);
    if (e[1] == "error") {
      EXPECT_FALSE(r) << "accepted what should be refused";
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    if (e[1] == "unknown") continue;
    const ir::ValueId id = k.graph.id(e[0]);
    if (e[1] == "seq") {
      auto it = r->container_types.find(id);
      ASSERT_NE(it, r->container_types.end()) << "no sequence type";
      const InferredType::Sequence* s = it->second.as_sequence();
      ASSERT_TRUE(s && s->element->as_tensor());
      expect_tensor(k, {e[2], e[3]}, *s->element->as_tensor());
      continue;
    }
    // A tensor: its written-back type, or only its element type.
    const ir::Value& v = k.graph.g.value(id);
    std::optional<TensorType> got;
    if (std::count(r->updated.begin(), r->updated.end(), id))
      got = TensorType{v.dtype, exprs_from_dims(v.shape)};
    else if (k.graph.g.has_declared_dtype(id))
      got = TensorType{v.dtype, std::nullopt};
    expect_tensor(k, {e[2], e[3]}, got);
  }
}

TEST(ControlFlowOracleTest, AgreesWithReferenceInference) {
  std::vector<OracleCase> cases = load_cases();
  ASSERT_GE(cases.size(), 13u);
  for (OracleCase& k : cases) compare(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
