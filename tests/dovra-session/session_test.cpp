// Sessions built from models that the `onnx` package wrote: their I/O and
// model metadata against what onnxruntime reports for the same files, their
// runs against onnxruntime's outputs, and every refusal of a bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "dovra-session/executor/run/input_binding.hpp"
#include "dovra-session/session.hpp"
#include "dovra-session/session_fixtures.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using dovra::testing::session_fixtures::generated;
using dovra::testing::session_fixtures::split;
using testing::float_tensor;
using testing::floats_of;

RtSession open_session(const std::string& model) {
  auto built = RtSession::from_path(generated().model(model));
  if (!built) ADD_FAILURE() << model << ": " << built.error().display();
  return std::move(built).value();
}

// onnxruntime's dims text for one IoMeta: a symbolic dim by its name, "?"
// when it has none.
std::string ort_dims(const IoMeta& meta) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < meta.shape.size(); ++i) {
    if (auto size = meta.shape[i].static_extent()) parts.push_back(std::to_string(*size));
    else parts.push_back(meta.dim_params[i].value_or("?"));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

const char* const kModels[] = {"matmul", "gemm", "anonymous_dim"};

TEST(RtSessionMetadata, InputsAndOutputsMatchOnnxruntime) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    RtSession session = open_session(model);
    std::vector<std::vector<std::string>> expected = generated().rows("io", model);
    std::vector<std::vector<std::string>> got;
    for (auto [kind, metas] : {std::pair{"in", &session.inputs()}, std::pair{"out", &session.outputs()}})
      for (const IoMeta& m : *metas)
        got.push_back({"io", model, kind, m.name, "tensor(" + std::string(onnx_type_name(m.element_type)) + ")",
                       ort_dims(m)});
    EXPECT_EQ(got, expected);
  }
}

TEST(RtSessionMetadata, ModelFactsMatchOnnxruntime) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    RtSession session = open_session(model);
    const ModelMetadataRecord& meta = session.metadata();
    for (const auto& row : generated().rows("meta", model)) {
      const std::string& field = row[2];
      const std::string& want = row.size() > 3 ? row[3] : "";
      if (field == "producer_name") {
        EXPECT_EQ(meta.producer_name, want);
      }
      if (field == "graph_name") {
        EXPECT_EQ(meta.graph_name, want);
      }
      if (field == "domain") {
        EXPECT_EQ(meta.domain, want);
      }
      if (field == "description") {
        EXPECT_EQ(meta.description.value_or(""), want);
      }
      // onnxruntime reports INT64_MAX for a model that sets no version; the
      // record keeps the file's value, 0.
      if (field == "version" && want != "9223372036854775807") {
        EXPECT_EQ(std::to_string(meta.model_version), want);
      }
      if (field == "version" && want == "9223372036854775807") {
        EXPECT_EQ(meta.model_version, 0);
      }
    }
    // onnxruntime's map has no order; the record keeps the file's.
    std::set<std::pair<std::string, std::string>> want, got(meta.metadata_props.begin(), meta.metadata_props.end());
    for (const auto& row : generated().rows("prop", model)) want.insert({row[2], row[3]});
    EXPECT_EQ(got, want);
  }
  RtSession session = open_session("matmul");
  EXPECT_EQ(session.metadata().producer_version, "1.2");
  EXPECT_EQ(session.metadata().metadata_props,
            (std::vector<std::pair<std::string, std::string>>{{"author", "dovra"}, {"purpose", "metadata"}}));
  EXPECT_FALSE(open_session("gemm").metadata().description.has_value());
}

std::vector<float> parse_floats(const std::string& text) {
  std::vector<float> out;
  for (const std::string& v : split(text, ',')) out.push_back(std::stof(v));
  return out;
}

std::vector<uint64_t> parse_dims(const std::string& text) {
  std::vector<uint64_t> out;
  for (const std::string& v : split(text, ',')) out.push_back(std::stoull(v));
  return out;
}

std::vector<NamedTensor> manifest_feed(const std::string& model) {
  std::vector<NamedTensor> feed;
  for (const auto& row : generated().rows("feed", model))
    feed.push_back({row[2], float_tensor(parse_dims(row[3]), parse_floats(row[4]))});
  return feed;
}

TEST(RtSessionRun, OutputsMatchOnnxruntime) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    RtSession session = open_session(model);
    // Twice: the second run reuses the executor's buffers and kernels.
    for (int round = 0; round < 2; ++round) {
      auto outputs = session.run(manifest_feed(model));
      ASSERT_TRUE(outputs) << outputs.error().display();
      auto expected = generated().rows("out", model);
      ASSERT_EQ(outputs->size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*outputs)[i].shape(), parse_dims(expected[i][3]));
        EXPECT_EQ(floats_of((*outputs)[i]), parse_floats(expected[i][4]));
      }
    }
  }
}

TEST(RtSessionRun, HeldOutputKeepsItsBytesAcrossRuns) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  RtSession session = open_session("matmul");
  auto first = session.run(manifest_feed("matmul"));
  ASSERT_TRUE(first);
  std::vector<float> before = floats_of((*first)[0]);
  std::vector<NamedTensor> other;
  other.push_back({"X", float_tensor({2, 3}, {0, 0, 0, 0, 0, 0})});
  auto second = session.run(other);
  ASSERT_TRUE(second);
  EXPECT_EQ(floats_of((*second)[0]), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(floats_of((*first)[0]), before);
}

TEST(RtSessionRun, BytesAndPathGiveTheSameSession) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  std::ifstream in(generated().model("matmul"), std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto from_bytes = RtSession::from_bytes(bytes);
  ASSERT_TRUE(from_bytes) << from_bytes.error().display();
  RtSession from_path = open_session("matmul");
  EXPECT_EQ(from_bytes->inputs(), from_path.inputs());
  EXPECT_EQ(from_bytes->outputs(), from_path.outputs());
  EXPECT_EQ(from_bytes->metadata(), from_path.metadata());
  auto a = from_bytes->run(manifest_feed("matmul"));
  auto b = from_path.run(manifest_feed("matmul"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(floats_of((*a)[0]), floats_of((*b)[0]));
}

Tensor typed_tensor(ir::DataType t, std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<uint8_t> bytes(ir::storage_bytes(t, n));
  return std::move(Tensor::from_raw_cpu(t, std::move(dims), bytes)).value();
}

struct BadInputCase {
  const char* model;
  std::vector<std::tuple<const char*, ir::DataType, std::vector<uint64_t>>> feed;
  const char* text;
};

TEST(RtSessionRun, BadInputsFailWithTheirTexts) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  using DT = ir::DataType;
  const BadInputCase cases[] = {
      {"matmul", {{"X", DT::Int64, {2, 3}}}, "input X: dtype mismatch (expected Float32, got Int64)"},
      {"matmul", {{"X", DT::Float32, {6}}}, "input X: rank mismatch (graph declares rank 2, got 1)"},
      {"matmul", {{"X", DT::Float32, {2, 4}}}, "input X: shape mismatch (expected [batch, 3], got [2, 4])"},
      {"matmul", {{"Z", DT::Float32, {2, 3}}}, "input not found: Z"},
      {"matmul", {}, "input not found: X"},
      // The first input in the caller's order binds k; the second conflicts.
      {"gemm", {{"A", DT::Float32, {2, 4}}, {"B", DT::Float32, {5, 2}}},
       "symbol k bound to conflicting sizes 4 and 5 across bound inputs"},
      {"gemm", {{"B", DT::Float32, {5, 2}}, {"A", DT::Float32, {2, 4}}},
       "symbol k bound to conflicting sizes 5 and 4 across bound inputs"},
      {"gemm", {{"A", DT::Float32, {2, 4}}, {"B", DT::Float32, {4, 3}}},
       "input B: shape mismatch (expected [k, 2], got [4, 3])"},
      {"gemm", {{"A", DT::Float32, {2, 4}}}, "input not found: B"},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.text);
    RtSession session = open_session(c.model);
    std::vector<NamedTensor> feed;
    for (const auto& [name, type, dims] : c.feed) feed.push_back({name, typed_tensor(type, dims)});
    auto ran = session.run(feed);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display(), c.text);
    // A refused run leaves the session usable.
    EXPECT_TRUE(session.run(manifest_feed(c.model)));
  }
}

TEST(RtSessionRun, StaticDimMismatchListsDeclaredDimsWhenAllStatic) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  RtSession session = open_session("matmul");
  const Executor& ex = session.executor();
  ir::ValueId w = ex.plan.graph.initializers.begin()->first;  // W: [3, 2], all static
  SymbolBindings table;
  std::vector<uint64_t> dims{3, 3};
  auto bound = bind_value_symbols(ex.plan, "W", w, ir::DataType::Float32, dims, table);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().display(), "input W: shape mismatch (expected [3, 2], got [3, 3])");
}

}  // namespace
}  // namespace dovra::session
