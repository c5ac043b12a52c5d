// Compares the handlers with the ONNX reference shape inference on the
// single-node cases that tests/fixtures/shape_inference/make_oracle_cases.py
// recorded: same element type, same rank, the same static extents, and the
// same symbol wherever the reference carries an input's named extent through.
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
  std::string expected;  // "DTYPE [DIMS]", "error", or "unknown"
  std::map<std::string, DimExpr> symbols;
};


void parse_line(const std::vector<std::string>& w, OracleCase& k) {
  if (w[0] == "node") {
    k.node.op = w[1];
    k.node.opset = std::stoull(w[2]);
  } else if (w[0] == "input") {
    k.node.inputs.push_back(typed(dtype_of(w[1]), parse_dims(w[2], k.symbols)));
  } else if (w[0] == "const") {
    Shape values;
    for (size_t i = 2; i < w.size(); ++i) values.push_back(c(std::stoll(w[i])));
    k.node.inputs.push_back(int_vector(std::move(values)));
  } else if (w[0] == "attr" && w[1] == "int") {
    k.node.attrs[w[2]] = int_attr(std::stoll(w[3]));
  } else if (w[0] == "attr" && w[1] == "ints") {
    std::vector<int64_t> v;
    for (size_t i = 3; i < w.size(); ++i) v.push_back(std::stoll(w[i]));
    k.node.attrs[w[2]] = ints_attr(std::move(v));
  } else if (w[0] == "attr" && w[1] == "tensor") {
    // Only Int64 fill values are recorded.
    ir::TensorData t;
    t.dtype = dtype_of(w[3]);
    for (const std::string& d : split(w[4].substr(1, w[4].size() - 2), ',')) t.dims.push_back(std::stoull(d));
    std::string raw;
    for (size_t i = 5; i < w.size(); ++i) {
      const int64_t v = std::stoll(w[i]);
      raw.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    t.data = support::Bytes::copy_of(raw);
    k.node.attrs[w[2]] = AttributeValue{std::move(t)};
  } else if (w[0] == "expect") {
    k.expected = w.size() == 3 ? w[1] + " " + w[2] : w[1];
  }
}

std::vector<OracleCase> load_cases() {
  std::vector<OracleCase> cases;
  std::stringstream in(dovra::testing::read_fixture_text("shape_inference/oracle_cases.txt"));
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = split(line, ' ');
    if (w.empty() || w[0][0] == '#' || w[0] == "end") continue;
    if (w[0] == "case")
      cases.push_back(OracleCase{w[1], TestNode{}, "", {}});
    else
      parse_line(w, cases.back());
  }
  return cases;
}

// Where this system deliberately refuses what the reference lets through.
const std::set<std::string> kStricterThanReference = {
    "reshape_count_mismatch",  // 6 elements cannot become 8
};

void compare(OracleCase& k) {
  SCOPED_TRACE(k.name);
  const HandlerRun r = run_handler(k.node);
  if (k.expected == "error" || kStricterThanReference.count(k.name)) {
    EXPECT_TRUE(r.error) << "accepted what should be refused";
    return;
  }
  ASSERT_FALSE(r.error) << r.error_text();
  if (k.expected == "unknown") return;
  const std::vector<std::string> w = split(k.expected, ' ');
  ASSERT_TRUE(r.type());
  EXPECT_EQ(r.type()->dtype, dtype_of(w[0]));
  if (w[1] == "?") return;
  const std::vector<std::string> dims = split(w[1].substr(1, w[1].size() - 2), ',');
  ASSERT_EQ(r.type()->shape->size(), dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    const DimExpr& got = (*r.type()->shape)[i];
    if (std::isdigit(static_cast<unsigned char>(dims[i][0])))
      EXPECT_EQ(got.as_constant(), std::stoll(dims[i])) << "axis " << i;
    else if (auto it = k.symbols.find(dims[i]); it != k.symbols.end())
      EXPECT_EQ(got, it->second) << "axis " << i;
  }
}

TEST(HandlerOracleTest, AgreesWithReferenceInference) {
  std::vector<OracleCase> cases = load_cases();
  ASSERT_GE(cases.size(), 30u);
  for (OracleCase& k : cases) compare(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
