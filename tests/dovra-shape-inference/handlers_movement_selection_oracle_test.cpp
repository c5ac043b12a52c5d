// Compares the slicing, concatenation, split, gather, scatter, expand,
// generator and selection handlers with the ONNX reference shape inference
// on the single-node cases that
// tests/fixtures/shape_inference/make_movement_selection_oracle_cases.py
// recorded: per output the same element type, rank and static extents, and
// the same symbol wherever the reference carries an input's named extent
// through. Extents the reference leaves unnamed are not compared.
#include <cctype>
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




// "const DTYPE [DIMS] V...": a scalar or vector initializer with known contents.
InferredValue parse_const(const std::vector<std::string>& w, OracleCase& k) {
  const DataType t = dtype_of(w[1]);
  const Shape dims = parse_dims(w[2], k.symbols);
  const bool is_float = t == DataType::Float32 || t == DataType::Float64;
  std::vector<double> floats;
  std::vector<DimExpr> ints;
  for (size_t i = 3; i < w.size(); ++i) {
    if (is_float)
      floats.push_back(std::stod(w[i]));
    else
      ints.push_back(c(std::stoll(w[i])));
  }
  ShapeData d = is_float ? (dims.empty() ? ShapeData::scalar_float(t, floats.at(0)) : ShapeData::float_vector(t, floats))
                         : (dims.empty() ? ShapeData::scalar(t, ints.at(0)) : ShapeData::vector(t, ints));
  return with_values(typed(t, dims), std::move(d));
}

void parse_line(const std::vector<std::string>& w, OracleCase& k) {
  if (w[0] == "node") {
    k.node.op = w[1];
    k.node.opset = std::stoull(w[2]);
    k.node.outputs = std::stoull(w[3]);
  } else if (w[0] == "input") {
    k.node.inputs.push_back(typed(dtype_of(w[1]), parse_dims(w[2], k.symbols)));
  } else if (w[0] == "const") {
    k.node.inputs.push_back(parse_const(w, k));
  } else if (w[0] == "absent") {
    k.node.absent.push_back(k.node.inputs.size());
    k.node.inputs.push_back(unknown());
  } else if (w[0] == "attr" && w[1] == "int") {
    k.node.attrs[w[2]] = int_attr(std::stoll(w[3]));
  } else if (w[0] == "attr" && w[1] == "ints") {
    std::vector<int64_t> v;
    for (size_t i = 3; i < w.size(); ++i) v.push_back(std::stoll(w[i]));
    k.node.attrs[w[2]] = ints_attr(std::move(v));
  } else if (w[0] == "expect" && w[1] == "error") {
    k.refused = true;
  } else if (w[0] == "expect") {
    k.expected[std::stoull(w[1])] = w.size() == 4 ? w[2] + " " + w[3] : w[2];
  }
}

std::vector<OracleCase> load_cases() {
  std::vector<OracleCase> cases;
  std::stringstream in(dovra::testing::read_fixture_text("shape_inference/movement_selection_oracle_cases.txt"));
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
    "gather_elements_rank",  // indices must have the data's rank
};

void compare_output(const OracleCase& k, const HandlerRun& r, size_t i, const std::string& expected) {
  SCOPED_TRACE("output " + std::to_string(i));
  if (expected == "unknown") return;
  const std::vector<std::string> w = split(expected, ' ');
  ASSERT_TRUE(r.type(i));
  EXPECT_EQ(r.type(i)->dtype, dtype_of(w[0]));
  if (w[1] == "?") return;
  const std::vector<std::string> dims = bracket_items(w[1]);
  ASSERT_EQ(r.type(i)->shape->size(), dims.size());
  for (size_t a = 0; a < dims.size(); ++a) {
    const DimExpr& got = (*r.type(i)->shape)[a];
    if (is_number(dims[a])) {
      EXPECT_EQ(got.as_constant(), std::stoll(dims[a])) << "axis " << a;
    } else if (auto it = k.symbols.find(dims[a]); it != k.symbols.end()) {
      EXPECT_EQ(got, it->second) << "axis " << a;
    }
  }
}

TEST(HandlerMovementSelectionOracleTest, AgreesWithReferenceInference) {
  const std::vector<OracleCase> cases = load_cases();
  ASSERT_GE(cases.size(), 40u);
  for (const OracleCase& k : cases) {
    SCOPED_TRACE(k.name);
    const HandlerRun r = run_handler(k.node);
    if (k.refused || kStricterThanReference.count(k.name)) {
      EXPECT_TRUE(r.error) << "accepted what should be refused";
      continue;
    }
    ASSERT_FALSE(r.error) << r.error_text();
    for (const auto& [i, expected] : k.expected) compare_output(k, r, i, expected);
  }
}

}  // namespace
}  // namespace dovra::shape_inference::testing
