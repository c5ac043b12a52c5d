// Compares whole-graph inference with the ONNX reference on the graphs that
// tests/fixtures/shape_inference/make_vision_oracle_cases.py recorded:
// convolution, pooling, padding, grids, resize, space-depth, normalisation
// and reductions, alone and chained into two small networks. Every node
// output must have the reference's element type, rank and static extents;
// an input's named extent must come through as the same symbol, and an
// extent the reference names itself (unk__0) must be one symbol throughout.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include "oracle_manifest.hpp"

#include "dovra-shape-inference/driver.hpp"

namespace dovra::shape_inference::testing {
namespace {

using ir::Dim;

struct Expect {
  std::string value;
  std::string type;  // "DTYPE [DIMS]", "DTYPE ?" or "unknown"
};

struct GraphCase {
  std::string name;
  uint64_t opset = 0;
  ir::Graph graph;
  std::map<std::string, ValueId> values;
  std::map<std::string, SymbolId> symbols;  // the inputs' named extents
  std::vector<ValueId> last_outputs;
  ir::NodeId last_node;
  std::vector<Expect> expects;
  bool refused = false;
};


ValueId named_value(GraphCase& k, const std::string& name, DataType dtype, std::vector<Dim> dims) {
  const ValueId v = k.graph.add_value(dtype, std::move(dims));
  k.graph.value_mut(v).name = name;
  k.values[name] = v;
  return v;
}

void add_input(GraphCase& k, const std::vector<std::string>& w) {
  std::vector<Dim> dims;
  for (const std::string& d : split(w[3].substr(1, w[3].size() - 2), ',')) {
    if (is_number(d)) {
      dims.push_back(Dim::fixed(std::stoull(d)));
    } else {
      auto [it, added] = k.symbols.try_emplace(d, SymbolId(static_cast<uint32_t>(k.symbols.size() + 1)));
      dims.push_back(Dim::symbolic(it->second));
    }
  }
  k.graph.add_input(named_value(k, w[1], dtype_of(w[2]), std::move(dims)));
}

// A 1-D initializer: Int64 or Float32 contents.
void add_initializer(GraphCase& k, const std::vector<std::string>& w) {
  const DataType dtype = dtype_of(w[2]);
  std::string raw;
  for (size_t i = 3; i < w.size(); ++i) {
    if (dtype == DataType::Float32) {
      const float f = std::stof(w[i]);
      raw.append(reinterpret_cast<const char*>(&f), sizeof f);
    } else {
      const int64_t v = std::stoll(w[i]);
      raw.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const uint64_t n = w.size() - 3;
  const ValueId v = named_value(k, w[1], dtype, {Dim::fixed(n)});
  k.graph.set_initializer(v, ir::InitializerData{ir::TensorData{w[1], dtype, {n}, support::Bytes::copy_of(raw), {}}});
}

void add_node(GraphCase& k, const std::vector<std::string>& w) {
  ir::Node node;
  node.op_type = w[1];
  for (const std::string& in : split(w[2], ','))
    node.inputs.push_back(in == "-" ? std::nullopt : std::optional(k.values.at(in)));
  k.last_outputs.clear();
  for (const std::string& out : split(w[3], ',')) {
    const ValueId v = named_value(k, out, DataType::Undefined, {});
    k.graph.mark_dtype_unknown(v);
    k.graph.mark_shape_unknown(v);
    node.outputs.push_back(v);
    k.last_outputs.push_back(v);
  }
  k.last_node = k.graph.add_node(std::move(node));
}

void add_attribute(GraphCase& k, const std::vector<std::string>& w) {
  ir::Node& node = k.graph.node_mut(k.last_node);
  const std::string& kind = w[1];
  if (kind == "int") {
    node.attributes[w[2]] = int_attr(std::stoll(w[3]));
  } else if (kind == "float") {
    node.attributes[w[2]] = float_attr(std::stof(w[3]));
  } else if (kind == "str") {
    node.attributes[w[2]] = text_attr(w[3]);
  } else {
    std::vector<int64_t> v;
    for (size_t i = 3; i < w.size(); ++i) v.push_back(std::stoll(w[i]));
    node.attributes[w[2]] = ints_attr(std::move(v));
  }
}

std::vector<GraphCase> load_cases() {
  std::vector<GraphCase> cases;
  std::stringstream in(dovra::testing::read_fixture_text("shape_inference/vision_oracle_cases.txt"));
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = split(line, ' ');
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "case") {
      cases.emplace_back();
      cases.back().name = w[1];
      cases.back().opset = std::stoull(w[2]);
      continue;
    }
    GraphCase& k = cases.back();
    if (w[0] == "input") add_input(k, w);
    if (w[0] == "init") add_initializer(k, w);
    if (w[0] == "node") add_node(k, w);
    if (w[0] == "attr") add_attribute(k, w);
    if (w[0] == "error") k.refused = true;
    if (w[0] == "expect") k.expects.push_back({w[1], line.substr(line.find(' ', 7) + 1)});
    if (w[0] == "end")
      for (ValueId v : k.last_outputs) k.graph.add_output(v);
  }
  return cases;
}

// Where this system refuses what the reference lets through, with the
// reason; onnxruntime fails on each of these at run time.
const std::map<std::string, std::string> kStricterThanReference = {
    {"conv_kernel_too_large", "op `Conv`: effective kernel 5 exceeds padded input extent 4"},
    {"maxpool_kernel_too_large", "op `MaxPool`: effective kernel 6 exceeds padded input extent 5"},
    {"depth_to_space_undivisible", "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize² (4)"},
    {"layer_norm_axis_out_of_range", "op `LayerNormalization`: axis 3 is out of range for rank 3"},
};

void compare_value(const GraphCase& k, const Expect& e, const ShapeInferenceReport& report,
                   std::map<std::string, Dim>& generated) {
  SCOPED_TRACE(e.value);
  if (e.type == "unknown") return;
  const ValueId id = k.values.at(e.value);
  ASSERT_EQ(std::count(report.unresolved.begin(), report.unresolved.end(), id), 0) << "left unknown";
  const ir::Value& v = k.graph.value(id);
  const std::vector<std::string> w = split(e.type, ' ');
  EXPECT_EQ(v.dtype, dtype_of(w[0]));
  if (w[1] == "?") return;
  const std::vector<std::string> dims = split(w[1].substr(1, w[1].size() - 2), ',');
  ASSERT_EQ(v.shape.size(), dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    const Dim& got = v.shape[i];
    if (is_number(dims[i])) {
      EXPECT_EQ(got.static_extent(), std::stoull(dims[i])) << "axis " << i;
    } else if (auto it = k.symbols.find(dims[i]); it != k.symbols.end()) {
      EXPECT_EQ(got.symbol(), it->second) << "axis " << i;
    } else if (dims[i] != "_") {
      // The reference's own symbol: ours must be one symbol wherever it is.
      auto [first, added] = generated.try_emplace(dims[i], got);
      EXPECT_TRUE(got.is_symbolic()) << "axis " << i;
      EXPECT_EQ(got, first->second) << "axis " << i << " (" << dims[i] << ")";
    }
  }
}

void compare(GraphCase& k) {
  SCOPED_TRACE(k.name);
  k.graph.opset_imports = {{"", k.opset}};
  auto result = infer_graph_shapes(default_registry(), k.graph, k.graph.opset_imports);
  if (auto stricter = kStricterThanReference.find(k.name); stricter != kStricterThanReference.end()) {
    ASSERT_FALSE(result) << "accepted what should be refused";
    EXPECT_EQ(result.error().display(), stricter->second);
    return;
  }
  if (k.refused) {
    EXPECT_FALSE(result) << "accepted what should be refused";
    return;
  }
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_FALSE(k.expects.empty());
  std::map<std::string, Dim> generated;
  for (const Expect& e : k.expects) compare_value(k, e, *result, generated);
}

TEST(VisionOracleTest, AgreesWithReferenceInference) {
  std::vector<GraphCase> cases = load_cases();
  ASSERT_GE(cases.size(), 50u);
  for (GraphCase& k : cases) compare(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
