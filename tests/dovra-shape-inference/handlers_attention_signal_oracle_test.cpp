// Compares the attention, quantisation, signal, loss and text-feature
// handlers with the ONNX reference shape inference on the cases that
// tests/fixtures/shape_inference/make_attention_signal_oracle_cases.py
// recorded, among them the nodes of a small transformer block with the input
// types the reference inferred for them: same element type, same rank, the
// same static extents, and the same symbol wherever the reference carries an
// input's named extent through. Outputs the reference leaves unknown are not
// compared.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include "oracle_manifest.hpp"

namespace dovra::shape_inference::testing {
namespace {

struct OracleCase {
  std::string name;
  TestNode node;
  bool refused = false;
  std::map<size_t, std::string> expected;  // output -> "DTYPE [DIMS]", "DTYPE ?" or "unknown"
  std::map<std::string, DimExpr> symbols;
};


InferredValue known_scalar(DataType t, const std::string& text) {
  if (t == DataType::Float32 || t == DataType::Float64)
    return with_values(typed(t, {}), ShapeData::scalar_float(t, std::stod(text)));
  return with_values(typed(t, {}), ShapeData::scalar(t, c(std::stoll(text))));
}

void parse_line(const std::vector<std::string>& w, OracleCase& k) {
  TestNode& n = k.node;
  if (w[0] == "node") {
    n.op = w[1];
    n.opset = std::stoull(w[2]);
    n.domain = w[3] == "-" ? "" : w[3];
    n.outputs = std::stoull(w[4]);
  } else if (w[0] == "input") {
    n.inputs.push_back(typed(dtype_of(w[1]), parse_dims(w[2], k.symbols)));
  } else if (w[0] == "scalar") {
    n.inputs.push_back(known_scalar(dtype_of(w[1]), w[2]));
  } else if (w[0] == "const") {
    Shape values;
    for (size_t i = 2; i < w.size(); ++i) values.push_back(c(std::stoll(w[i])));
    n.inputs.push_back(int_vector(std::move(values)));
  } else if (w[0] == "absent") {
    n.absent.push_back(n.inputs.size());
    n.inputs.push_back(unknown());
  } else if (w[0] == "attr" && w[1] == "int") {
    n.attrs[w[2]] = int_attr(std::stoll(w[3]));
  } else if (w[0] == "attr" && w[1] == "ints") {
    std::vector<int64_t> v;
    for (size_t i = 3; i < w.size(); ++i) v.push_back(std::stoll(w[i]));
    n.attrs[w[2]] = ints_attr(std::move(v));
  } else if (w[0] == "attr" && w[1] == "string") {
    n.attrs[w[2]] = text_attr(w[3]);
  } else if (w[0] == "expect" && w[1] == "error") {
    k.refused = true;
  } else if (w[0] == "expect") {
    k.expected[std::stoull(w[1])] = w.size() == 4 ? w[2] + " " + w[3] : w[2];
  }
}

std::vector<OracleCase> load_cases() {
  std::vector<OracleCase> cases;
  std::stringstream in(dovra::testing::read_fixture_text("shape_inference/attention_signal_oracle_cases.txt"));
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = split(line, ' ');
    if (w.empty() || w[0][0] == '#' || w[0] == "end") continue;
    if (w[0] == "case")
      cases.push_back(OracleCase{w[1], TestNode{}, false, {}, {}});
    else
      parse_line(w, cases.back());
  }
  return cases;
}

// Where this system deliberately refuses what the reference lets through.
const std::set<std::string> kStricterThanReference = {
    "quantize_per_axis_mismatch",  // a per-axis scale of 4 entries for an axis of 8
};
// Operators of other handler families that appear in the transformer block;
// their cases wait until those rows are registered.
const std::set<std::string> kOtherFamilies = {"RotaryEmbedding"};

void compare_output(const OracleCase& k, const HandlerRun& r, size_t i, const std::string& expected) {
  SCOPED_TRACE("output " + std::to_string(i));
  if (expected == "unknown") return;
  const std::vector<std::string> w = split(expected, ' ');
  ASSERT_TRUE(r.type(i));
  EXPECT_EQ(r.type(i)->dtype, dtype_of(w[0]));
  if (w[1] == "?") return;
  const std::vector<std::string> dims = split(w[1].substr(1, w[1].size() - 2), ',');
  ASSERT_EQ(r.type(i)->shape->size(), dims.size());
  for (size_t a = 0; a < dims.size(); ++a) {
    const DimExpr& got = (*r.type(i)->shape)[a];
    if (is_number(dims[a]))
      EXPECT_EQ(got.as_constant(), std::stoll(dims[a])) << "axis " << a;
    else if (auto it = k.symbols.find(dims[a]); it != k.symbols.end())
      EXPECT_EQ(got, it->second) << "axis " << a;
  }
}

TEST(AttentionSignalOracleTest, AgreesWithReferenceInference) {
  std::vector<OracleCase> cases = load_cases();
  ASSERT_GE(cases.size(), 30u);
  size_t waiting = 0;
  for (OracleCase& k : cases) {
    SCOPED_TRACE(k.name);
    if (kOtherFamilies.count(k.node.op) && !default_registry().lookup(k.node.domain, k.node.op, k.node.opset)) {
      ++waiting;
      continue;
    }
    const HandlerRun r = run_handler(k.node);
    if (k.refused || kStricterThanReference.count(k.name)) {
      EXPECT_TRUE(r.error) << "accepted what should be refused";
      continue;
    }
    ASSERT_FALSE(r.error) << r.error_text();
    for (const auto& [i, expected] : k.expected) compare_output(k, r, i, expected);
  }
  EXPECT_LE(waiting, 2u);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
