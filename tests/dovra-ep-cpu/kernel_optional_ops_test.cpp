// The optional kernel operations every CPU kernel answers (constant-input
// flags, work estimates, in-place reuse, view and kernel-sized outputs,
// strided inputs), checked kernel by kernel through the provider's registry,
// and a check that every kernel taking strided inputs computes on a
// transposed or reversed view exactly what it computes on a dense copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/ops/activation.hpp"
#include "dovra-ep-cpu/ops/arithmetic.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ir/graph.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;
using Shapes = std::vector<std::vector<uint64_t>>;
using namespace dovra::ep_cpu::kernel_test;

ep::EpResult<std::unique_ptr<ep::Kernel>> create(const std::string& op, const std::string& domain,
                                                 uint64_t opset, const Attrs& attrs,
                                                 const Shapes& shapes) {
  static auto provider = [] {
    auto p = cpu_provider_new();
    EXPECT_TRUE(p->initialize({}));
    return p;
  }();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.domain = domain;
  node.attributes = attrs;
  return provider->create_kernel(node, shapes, opset);
}

std::unique_ptr<ep::Kernel> build(const std::string& op, const std::string& domain, uint64_t opset,
                                  const Attrs& attrs = {}, const Shapes& shapes = {}) {
  auto k = create(op, domain, opset, attrs, shapes);
  EXPECT_TRUE(k.is_ok()) << op << ": " << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

// ---- The answers of every kernel type ----

enum class Strided { All, First, FirstTwo, FirstFour, None };

// What one kernel type answers, by operator and domain (every registration
// of an operator gives the same answers).
struct Answers {
  const char* op;
  const char* domain;
  Strided strided;
  enum Estimate { NoEstimate, Largest, First, MatMulWork } estimate = NoEstimate;
  bool reuse = false;
  bool view = false;
  bool kernel_sized = false;
  Attrs attrs = {};  // what the factory needs to create the kernel
  Shapes shapes = {};  // the input shapes the factory needs; empty: any will do
};

const std::vector<Answers>& answer_table() {
  using S = Strided;
  using A = Answers;
  static const std::vector<Answers> rows = [] {
    std::vector<Answers> r{
        {"MatMul", "", S::All, A::MatMulWork},
        {"Gemm", "", S::All},
        {"FusedGemm", "com.microsoft", S::All},
        {"FusedMatMulBias", "com.microsoft", S::All},
        {"MatMulNBits", "com.microsoft", S::All, A::MatMulWork, false, false, false,
         {{"K", Attr{int64_t{4}}}, {"N", Attr{int64_t{5}}}, {"block_size", Attr{int64_t{16}}}}},
        {"QuantizeLinear", "", S::All},
        {"DequantizeLinear", "", S::All},
        {"DynamicQuantizeLinear", "", S::All},
        {"QLinearMatMul", "", S::All},
        {"Relu", "", S::All, A::First},
        {"Gelu", "", S::All, A::First},
        {"Gelu", "com.microsoft", S::All, A::First},
        {"QuickGelu", "com.microsoft", S::All},
        {"BiasGelu", "com.microsoft", S::All},
        {"Silu", "com.microsoft", S::All},
        {"Sqrt", "", S::All, A::Largest, true},
        {"Erf", "", S::All, A::Largest, true},
        {"Tanh", "", S::All, A::Largest, true},
        {"Reshape", "", S::All, A::NoEstimate, false, true},
        {"Transpose", "", S::All, A::NoEstimate, false, true},
        {"Slice", "", S::All, A::NoEstimate, false, true},
        {"Unique", "", S::First, A::NoEstimate, false, false, true},
        {"NonMaxSuppression", "", S::All, A::NoEstimate, false, false, true},
        // Its output length is the number of non-zero elements: only the
        // kernel can tell it.
        {"NonZero", "", S::All, A::NoEstimate, false, false, true},
        {"BitShift", "", S::All, A::NoEstimate, false, false, false,
         {{"direction", Attr{std::string("LEFT")}}}},
        {"Cast", "", S::All, A::NoEstimate, false, false, false, {{"to", Attr{int64_t{1}}}}},
        {"SpaceToDepth", "", S::All, A::NoEstimate, false, false, false,
         {{"blocksize", Attr{int64_t{2}}}}},
        {"GroupQueryAttention", "com.microsoft", S::All, A::NoEstimate, false, false, false,
         {{"num_heads", Attr{int64_t{4}}}, {"kv_num_heads", Attr{int64_t{2}}}}},
        {"Attention", "", S::All},
        {"Attention", "com.microsoft", S::All, A::NoEstimate, false, false, false, {{"num_heads", Attr{int64_t{2}}}}},
        {"MultiHeadAttention", "com.microsoft", S::All, A::NoEstimate, false, false, false,
         {{"num_heads", Attr{int64_t{2}}}}},
        {"RotaryEmbedding", "", S::All},
        {"RotaryEmbedding", "com.microsoft", S::All},
        {"FusedAttention", "com.microsoft", S::All, A::NoEstimate, false, false, false,
         {{"scale", Attr{0.5f}}}},
        {"LinearAttention", "com.microsoft", S::None, A::NoEstimate, false, false, false,
         {{"q_num_heads", Attr{int64_t{2}}}, {"kv_num_heads", Attr{int64_t{2}}}}},
        {"LinearAttention", "", S::None, A::NoEstimate, false, false, false,
         {{"q_num_heads", Attr{int64_t{2}}}, {"kv_num_heads", Attr{int64_t{2}}}}},
        {"VarlenAttention", "pkg.dovra", S::None},
        {"PackedVarlenAttention", "pkg.dovra", S::None, A::NoEstimate, false, false, false,
         {{"num_heads", Attr{int64_t{2}}}}},
        {"PackedMultiHeadAttention", "com.microsoft", S::All, A::NoEstimate, false, false, false,
         {{"num_heads", Attr{int64_t{2}}}}},
    };
    for (const char* op : {"Sub", "Mul", "Div", "Pow", "Min", "Max", "Sum", "Mean"})
      r.push_back({op, "", S::All, A::Largest});
    for (const char* op :
         {"Add", "Mod", "Abs", "Neg", "Reciprocal", "Exp", "Log", "Sign", "Floor", "Ceil", "Round",
          "Sin", "Cos", "Sigmoid", "Softplus", "Softsign", "Acos", "Acosh", "Asin", "Asinh", "Atan",
          "Atanh", "Cosh", "Sinh", "Tan", "Elu", "LeakyRelu", "HardSigmoid", "Selu",
          "ThresholdedRelu", "Celu", "Mish", "Swish", "IsInf", "IsNaN", "CastLike", "And", "Or",
          "Xor", "Not", "Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual", "Where",
          "BitwiseAnd", "BitwiseOr", "BitwiseXor", "BitwiseNot", "TopK", "Shape", "Size",
          "Expand", "Flatten", "Squeeze", "Concat", "Gather", "GatherElements", "GatherND",
          "ScatterElements", "ScatterND", "TensorScatter", "OneHot", "Compress", "Tile", "Range",
          "Trilu", "CumSum", "CumProd"})
      r.push_back({op, "", S::All});
    for (const char* op : {"CenterCropPad", "Pad", "Split", "Unsqueeze", "Dropout"})
      r.push_back({op, "", S::First});
    for (const char* op : {"Constant", "ConstantOfShape", "EyeLike", "Identity"})
      r.push_back({op, "", S::None});
    const Attrs window{{"kernel_shape", Attr{std::vector<int64_t>{2, 2}}}};
    r.push_back({"Conv", "", S::All, A::NoEstimate, false, false, false, {}, {{1, 2, 5, 5}, {3, 2, 3, 3}}});
    r.push_back({"ConvTranspose", "", S::All, A::NoEstimate, false, false, false, {}, {{1, 2, 5, 5}, {2, 3, 3, 3}}});
    for (const char* op : {"AveragePool", "MaxPool", "LpPool"})
      r.push_back({op, "", S::All, A::NoEstimate, false, false, false, window, {{1, 2, 5, 5}}});
    for (const char* op : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"}) r.push_back({op, "", S::All});
    r.push_back({"Resize", "", S::FirstFour});
    r.push_back({"Col2Im", "", S::First});
    r.push_back({"CausalConvWithState", "com.microsoft", S::None});
    r.push_back({"CausalConvWithState", "", S::None});
    r.push_back({"GroupNormalization", "", S::All, A::NoEstimate, false, false, false,
                 {{"num_groups", Attr{int64_t{2}}}}});
    for (const char* op : {"BatchNormalization", "InstanceNormalization", "LayerNormalization",
                           "RMSNormalization", "SimplifiedLayerNormalization", "LpNormalization", "PRelu", "Softmax",
                           "LogSoftmax", "Hardmax", "Clip", "ArgMax", "ArgMin", "ReduceL1", "ReduceL2",
                           "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceSum",
                           "ReduceSumSquare"})
      r.push_back({op, "", S::All});
    r.push_back({"ReduceMean", "", S::First});
    for (const char* op : {"FastGelu", "LayerNormalization", "SimplifiedLayerNormalization", "SkipLayerNormalization",
                           "SkipSimplifiedLayerNormalization"})
      r.push_back({op, "com.microsoft", S::All});
    r.push_back({"GridSample", "", S::FirstTwo});
    r.push_back({"AffineGrid", "", S::First});
    r.push_back({"DFT", "", S::None});
    r.push_back({"STFT", "", S::None});
    for (const char* op : {"HannWindow", "HammingWindow", "BlackmanWindow"}) r.push_back({op, "", S::All});
    return r;
  }();
  return rows;
}

const Answers* answers_of(std::string_view op, std::string_view domain) {
  for (const Answers& row : answer_table())
    if (row.op == op && row.domain == domain) return &row;
  return nullptr;
}

// Every registration of the families here, with the opset it starts at.
std::vector<FamilyRow> registrations(bool with_norm_families = false) {
  static const std::set<std::string_view> kFamilies{
      "matmul",   "arithmetic", "activation", "compare",   "logical", "bitwise",    "cast",
      "manipulation", "indexing", "generators", "selection", "scans",  "predicates",
      "attention", "convolution", "pooling", "matmul_nbits", "quantization", "resize", "col2im",
      "causal_conv", "grid_sample", "signal"};
  // Their strided reads are checked in normalization/norm_family_strided_inputs_test.cpp.
  static const std::set<std::string_view> kNormFamilies{"normalization", "softmax", "reduce", "clip"};
  std::vector<FamilyRow> rows;
  for (const KernelFamily& family : cpu_kernel_families())
    if (kFamilies.contains(family.name) || (with_norm_families && kNormFamilies.contains(family.name)))
      for (const FamilyRow& row : family.rows()) rows.push_back(row);
  return rows;
}

TEST(KernelOptionalOps, EveryRegistrationAnswersItsRowAndTheDefaults) {
  // Input 1 is the largest; MatMul reads [3, 4] x [2, 4, 5].
  const Shapes shapes{{3, 4}, {2, 4, 5}, {5}};
  const std::vector<ep::TensorView> no_inputs;
  for (const FamilyRow& reg : registrations(true)) {
    const std::string name = fmt::format("{} {} {}", reg.op_type, reg.domain, reg.since_version);
    SCOPED_TRACE(name);
    const Answers* row = answers_of(reg.op_type, reg.domain);
    ASSERT_NE(row, nullptr) << "no expected answers for " << name;
    auto k = build(std::string(reg.op_type), std::string(reg.domain), reg.since_version, row->attrs,
                   row->shapes.empty() ? shapes : row->shapes);
    ASSERT_NE(k, nullptr);
    for (uint64_t i = 0; i < 6; ++i) {
      const bool strided = row->strided == Strided::All || (row->strided == Strided::First && i == 0) ||
                           (row->strided == Strided::FirstTwo && i < 2) ||
                           (row->strided == Strided::FirstFour && i < 4);
      EXPECT_EQ(k->accepts_strided_input(i), strided) << "input " << i;
      EXPECT_EQ(k->may_reuse_input(i), row->reuse && i == 0) << "input " << i;
      EXPECT_FALSE(k->immutable_input_override(i).has_value());
    }
    std::optional<uint64_t> estimate;
    switch (row->estimate) {
      case Answers::NoEstimate: break;
      case Answers::Largest: estimate = 40; break;
      case Answers::First: estimate = 12; break;
      case Answers::MatMulWork: estimate = 2 * 3 * 5 * 4; break;
    }
    EXPECT_EQ(k->work_estimate(), estimate);
    EXPECT_EQ(k->may_produce_view_output(), row->view);
    EXPECT_EQ(k->has_kernel_sized_outputs(), row->kernel_sized);
    EXPECT_EQ(k->kernel_sized_output_mode(), ep::KernelSizedOutputMode::HostOwned);
    if (!row->view) {
      EXPECT_FALSE(k->try_view_output(no_inputs, {}, 1).value().has_value());
    }
    if (!row->kernel_sized) {
      EXPECT_EQ(k->execute_kernel_sized(no_inputs, {}).error().display(),
                "kernel execution failed: kernel does not implement kernel-sized outputs");
    }
    EXPECT_EQ(k->workspace_requirement(no_inputs, {}).value(), ep::WorkspaceRequirement{});
    EXPECT_EQ(k->shared_state(), nullptr);
    EXPECT_FALSE(k->capture_objection().has_value());
    if (!row->shapes.empty()) continue;  // the factory refuses a node without them
    auto unshaped = build(std::string(reg.op_type), std::string(reg.domain), reg.since_version, row->attrs);
    ASSERT_NE(unshaped, nullptr);
    EXPECT_EQ(unshaped->work_estimate(), std::nullopt);
  }
}

TEST(KernelOptionalOps, WorkEstimates) {
  EXPECT_EQ(build("Sub", "", 13, {}, {{4, 0}, {3}})->work_estimate(), 3u);
  EXPECT_EQ(build("Sum", "", 13, {}, {{2}, {5, 2}, {}})->work_estimate(), 10u);
  EXPECT_EQ(build("Sqrt", "", 13, {}, {{0}})->work_estimate(), 1u);
  EXPECT_EQ(build("Relu", "", 14, {}, {{2, 0, 3}})->work_estimate(), 1u);
  EXPECT_EQ(build("Relu", "", 14, {}, {{}})->work_estimate(), 1u);
  EXPECT_EQ(build("Relu", "", 14, {}, {{2, 5}, {100}})->work_estimate(), 10u);
  EXPECT_EQ(build("Gelu", "com.microsoft", 1, {}, {{7}})->work_estimate(), 7u);
  EXPECT_EQ(build("Gelu", "", 20, {{"approximate", Attr{std::string("tanh")}}}, {{3, 3}})->work_estimate(), 9u);
  EXPECT_EQ(build("Add", "", 14, {}, {{4}, {4}})->work_estimate(), std::nullopt);
  EXPECT_EQ(build("Mod", "", 13, {}, {{4}, {4}})->work_estimate(), std::nullopt);
  // MatMul: batch x M x N x K multiply-adds, only with both shapes fitting.
  EXPECT_EQ(build("MatMul", "", 13, {}, {{2, 3, 4}, {4, 5}})->work_estimate(), 2u * 3 * 5 * 4);
  EXPECT_EQ(build("MatMul", "", 13, {}, {{4}, {4}})->work_estimate(), 4u);
  EXPECT_EQ(build("MatMul", "", 13, {}, {{2, 3}})->work_estimate(), std::nullopt);
  EXPECT_EQ(build("MatMul", "", 13, {}, {{2, 3}, {4, 5}})->work_estimate(), std::nullopt);
  const uint64_t big = uint64_t{1} << 40;
  EXPECT_EQ(build("MatMul", "", 13, {}, {{big, big}, {big, big}})->work_estimate(),
            std::numeric_limits<uint64_t>::max());
}

TEST(KernelOptionalOps, ConstantInputFlagsOfTheMatrixProducts) {
  using Flags = std::vector<bool>;
  auto stored = [](const ep::Kernel& k) -> std::pair<bool, bool> {
    const MatMulKernelState* s = nullptr;
    if (auto* m = k.as_any().get<MatMulKernel>()) s = &m->state();
    if (auto* g = k.as_any().get<GemmKernel>()) s = &g->state();
    if (auto* f = k.as_any().get<FusedGemmKernel>()) s = &f->state();
    if (auto* b = k.as_any().get<FusedMatMulBiasKernel>()) s = &b->state();
    EXPECT_NE(s, nullptr);
    return s != nullptr ? std::pair{s->constant_input[0], s->constant_input[1]} : std::pair{false, false};
  };
  const std::tuple<const char*, const char*, uint64_t> ops[] = {
      {"MatMul", "", 13}, {"Gemm", "", 13}, {"FusedGemm", "com.microsoft", 1},
      {"FusedMatMulBias", "com.microsoft", 1}};
  for (auto [op, domain, opset] : ops) {
    auto k = build(op, domain, opset);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(stored(*k), std::pair(false, false)) << op;
    auto set = [&](Flags f) {
      bool flags[8] = {};
      for (size_t i = 0; i < f.size(); ++i) flags[i] = f[i];
      k->set_constant_inputs(std::span<const bool>(flags, f.size()));
    };
    set({true, true, true});
    EXPECT_EQ(stored(*k), std::pair(true, true)) << op;
    set({true});  // a flag the list does not reach is stored as no
    EXPECT_EQ(stored(*k), std::pair(true, false)) << op;
    set({false, true});
    EXPECT_EQ(stored(*k), std::pair(false, true)) << op;
    set({});
    EXPECT_EQ(stored(*k), std::pair(false, false)) << op;
  }
}

TEST(KernelOptionalOps, QLinearMatMulKeepsItsEightConstantFlags) {
  auto k = build("QLinearMatMul", "", 10);
  ASSERT_NE(k, nullptr);
  const auto* q = k->as_any().get<QLinearMatMulKernel>();
  ASSERT_NE(q, nullptr);
  for (size_t i = 0; i < 8; ++i) EXPECT_FALSE(q->input_is_constant(i));
  const bool flags[9] = {true, false, true, true, false, false, true, true, true};
  k->set_constant_inputs(std::span<const bool>(flags, 9));
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(q->input_is_constant(i), flags[i]) << i;
  k->set_constant_inputs(std::span<const bool>(flags, 2));  // flags the list does not reach are no
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(q->input_is_constant(i), i == 0) << i;
}

// ---- Strided inputs give the dense result ----

// A tensor laid out in a larger storage: `view` reads it through `strides`
// starting `offset` bytes in.
struct Laid {
  DT dtype;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  uint64_t offset = 0;
  std::vector<uint8_t> storage;
  ep::TensorView view() const {
    return ep::TensorView::over(dtype, dims, strides, storage.data(), storage.size(), offset);
  }
};

enum class Layout { Dense, Transposed, Reversed, Broadcast };

// Transposed: column-major with every other element skipped, one element
// in; Reversed: row-major with the last axis walked backwards.
Laid lay_out(const T& t, Layout layout) {
  const uint64_t width = *ep::fixed_element_size(t.dtype);
  const size_t rank = t.dims.size();
  Laid l{t.dtype, t.dims, row_major(t.dims), 0, t.bytes};
  if (layout == Layout::Dense || rank == 0 || t.bytes.empty()) return l;
  if (layout == Layout::Broadcast) {
    // Axis 0 read with stride 0: the storage holds the first slice only;
    // the caller gave a tensor whose slices along axis 0 are all equal.
    l.strides[0] = 0;
    l.storage.assign(t.bytes.begin(), t.bytes.begin() + static_cast<int64_t>(t.bytes.size() / t.dims[0]));
    return l;
  }
  std::vector<int64_t> strides(rank);
  int64_t first = 0, last = 0;
  if (layout == Layout::Transposed) {
    int64_t s = 2;
    for (size_t a = 0; a < rank; ++a) {
      strides[a] = s;
      s *= static_cast<int64_t>(std::max<uint64_t>(t.dims[a], 1));
    }
    first = 1;
    last = 1;
    for (size_t a = 0; a < rank; ++a) last += strides[a] * static_cast<int64_t>(t.dims[a] - 1);
  } else {
    strides = row_major(t.dims);
    strides[rank - 1] = -strides[rank - 1];
    first = static_cast<int64_t>(t.dims[rank - 1] - 1);
    last = static_cast<int64_t>(t.bytes.size() / width) - 1;
  }
  l.strides = strides;
  l.offset = static_cast<uint64_t>(first) * width;
  l.storage.assign(static_cast<size_t>(last + 1) * width, 0xCD);
  // Place element i (row-major) at its strided position.
  const std::vector<int64_t> dense = row_major(t.dims);
  for (uint64_t i = 0; i < t.bytes.size() / width; ++i) {
    int64_t pos = first;
    uint64_t rem = i;
    for (size_t a = 0; a < rank; ++a) {
      pos += static_cast<int64_t>(rem / dense[a]) * strides[a];
      rem %= dense[a];
    }
    std::memcpy(l.storage.data() + pos * width, t.bytes.data() + i * width, width);
  }
  return l;
}

struct Out {
  DT dtype;
  std::vector<uint64_t> dims;
};

struct StridedCase {
  const char* op;
  const char* domain;
  uint64_t opset;
  Attrs attrs;
  std::vector<T> inputs;
  std::vector<Out> outputs;  // empty: a kernel-sized run requesting every slot
  int kernel_sized_slots = 0;
  // Relative tolerance of Float32 results; 0: bit for bit. The activation
  // kernel runs dense tensors through vector bodies (fused multiply-add,
  // approximate exp) and other layouts through the scalar formulas.
  float tolerance = 0.0f;
  Shapes shapes = {};  // the input shapes given to the factory
};

// Deterministic values: i * step + start, cycling every 7 so nothing grows.
T ramp(std::vector<uint64_t> dims, float start = -1.5f, float step = 0.37f) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 7) + 0.01f * static_cast<float>(i);
  return f32(std::move(dims), v);
}

T ramp_i32(std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<int32_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>(i * 37 % 23) - 7;
  return i32(std::move(dims), v);
}

T mask(std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = (i * 5 % 3) == 0;
  return boolean(std::move(dims), v);
}

T u32(std::vector<uint64_t> dims, const std::vector<uint32_t>& v) { return make(DT::Uint32, std::move(dims), v); }

std::vector<StridedCase> strided_cases() {
  const std::vector<uint64_t> big{9, 17};  // wide enough for the vector bodies
  const T x = ramp(big), y = ramp(big, 0.5f, 0.21f), row = ramp({17}, 0.25f, 0.3f);
  const T unit = ramp(big, 0.05f, 0.11f);  // inside (0, 1) for the inverse functions
  const Out fo{DT::Float32, big}, bo{DT::Bool, big};
  std::vector<StridedCase> c;
  auto add = [&](const char* op, std::vector<T> in, std::vector<Out> out, Attrs attrs = {},
                 const char* domain = "", uint64_t opset = 26) {
    c.push_back({op, domain, opset, std::move(attrs), std::move(in), std::move(out)});
  };
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Min", "Max", "Sum", "Mean"}) {
    add(op, {x, y}, {fo});
    add(op, {x, row}, {fo});
  }
  add("Pow", {unit, row}, {fo});
  add("Add", {ramp_i32(big), ramp_i32({17})}, {{DT::Int32, big}});
  add("Mod", {x, row}, {fo}, {{"fmod", Attr{int64_t{1}}}});
  add("Mod", {ramp_i32({4, 5}), i32({5}, {3, -4, 5, 7, 2})}, {{DT::Int32, {4, 5}}});
  for (const char* op : {"Abs", "Neg", "Reciprocal", "Exp", "Log", "Sign", "Floor", "Ceil", "Round",
                         "Sin", "Cos", "Sigmoid", "Softplus", "Softsign", "Acos", "Acosh", "Asin",
                         "Asinh", "Atan", "Atanh", "Cosh", "Sinh", "Tan", "Sqrt", "Erf", "Tanh",
                         "Relu"})
    add(op, {unit}, {fo});
  for (const char* op : {"Elu", "LeakyRelu", "HardSigmoid", "Selu", "ThresholdedRelu", "Celu", "Mish"}) {
    add(op, {x}, {fo});
    c.back().tolerance = 1e-6f;
  }
  add("Neg", {ramp_i32({3, 4})}, {{DT::Int32, {3, 4}}});
  add("Swish", {x}, {fo}, {{"alpha", Attr{2.0f}}});
  add("Silu", {x}, {fo}, {}, "com.microsoft", 1);
  add("Gelu", {x}, {fo});
  add("Gelu", {x}, {fo}, {{"approximate", Attr{std::string("tanh")}}});
  add("Gelu", {x}, {fo}, {}, "com.microsoft", 1);
  add("QuickGelu", {x}, {fo}, {}, "com.microsoft", 1);
  add("BiasGelu", {x, row}, {fo}, {}, "com.microsoft", 1);
  for (const char* op : {"Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual"}) add(op, {x, row}, {bo});
  for (const char* op : {"And", "Or", "Xor"}) add(op, {mask(big), mask({17})}, {bo});
  add("Not", {mask(big)}, {bo});
  for (const char* op : {"BitwiseAnd", "BitwiseOr", "BitwiseXor"})
    add(op, {ramp_i32({4, 5}), ramp_i32({5})}, {{DT::Int32, {4, 5}}});
  add("BitwiseNot", {ramp_i32({4, 5})}, {{DT::Int32, {4, 5}}});
  add("BitShift", {u32({2, 3}, {1, 2, 3, 4, 5, 6}), u32({3}, {1, 2, 3})}, {{DT::Uint32, {2, 3}}},
      {{"direction", Attr{std::string("LEFT")}}});
  add("Cast", {x}, {{DT::Int32, big}}, {{"to", Attr{int64_t{6}}}});
  add("Cast", {x}, {{DT::Float16, big}}, {{"to", Attr{int64_t{10}}}});
  add("CastLike", {x, i32({2}, {0, 0})}, {{DT::Int32, big}});
  T special = f32({2, 3}, {1, INFINITY, -INFINITY, NAN, 0, -2});
  add("IsInf", {special}, {{DT::Bool, {2, 3}}});
  add("IsNaN", {special}, {{DT::Bool, {2, 3}}});
  // The matrix products.
  const T a = ramp({3, 4}), b = ramp({4, 5}, 0.3f, -0.2f), bias = ramp({5}, 0.1f, 0.05f);
  const Out mo{DT::Float32, {3, 5}};
  add("MatMul", {a, b}, {mo}, {}, "", 13);
  add("MatMul", {ramp({2, 3, 4}), b}, {{DT::Float32, {2, 3, 5}}}, {}, "", 13);
  add("Gemm", {a, b, bias}, {mo}, {}, "", 13);
  add("Gemm", {ramp({4, 3}), ramp({5, 4}), bias}, {mo},
      {{"transA", Attr{int64_t{1}}}, {"transB", Attr{int64_t{1}}}}, "", 13);
  add("FusedGemm", {a, b, bias}, {mo}, {}, "com.microsoft", 1);
  add("FusedMatMulBias", {a, b, bias}, {mo}, {}, "com.microsoft", 1);
  {
    // 4-bit blocks of 16 over K = 20: B [5, 2, 8], scales [10]; a strided B
    // leaves the in-place path for the generic one, within rounding.
    std::vector<uint8_t> codes(80);
    for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + 11);
    add("MatMulNBits", {ramp({3, 20}), make(DT::Uint8, {5, 2, 8}, codes), ramp({10}, 0.02f, 0.01f),
                        make(DT::Uint8, {5}, std::vector<uint8_t>{0x21, 0x87, 0x3C, 0xF0, 0x55})},
        {mo}, {{"K", Attr{int64_t{20}}}, {"N", Attr{int64_t{5}}}, {"block_size", Attr{int64_t{16}}}},
        "com.microsoft", 1);
    c.back().tolerance = 1e-6f;
  }
  {
    // Quantisation: per-axis Q/DQ over the wide tensor, and an 8-bit product.
    std::vector<uint8_t> codes(9 * 17), zps(17);
    for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + 11);
    for (uint64_t i = 0; i < zps.size(); ++i) zps[i] = static_cast<uint8_t>(i * 13);
    const T q = make(DT::Uint8, big, codes), zp = make(DT::Uint8, {17}, zps);
    const Attrs axis1{{"axis", Attr{int64_t{1}}}};
    add("QuantizeLinear", {x, row, zp}, {{DT::Uint8, big}}, axis1);
    add("DequantizeLinear", {q, row, zp}, {fo}, axis1);
    add("DynamicQuantizeLinear", {x}, {{DT::Uint8, big}, {DT::Float32, {}}, {DT::Uint8, {}}}, {}, "", 11);
    const T one = f32({}, {0.5f}), zero = make(DT::Uint8, {}, std::vector<uint8_t>{3});
    add("QLinearMatMul", {make(DT::Uint8, {3, 4}, std::vector<uint8_t>(codes.begin(), codes.begin() + 12)), one,
                          zero, make(DT::Uint8, {4, 5}, std::vector<uint8_t>(codes.begin() + 20, codes.begin() + 40)),
                          one, zero, f32({}, {7.0f}), zero},
        {{DT::Uint8, {3, 5}}}, {}, "", 10);
  }
  // Shape and data movement.
  const T m = ramp({3, 4});
  const Out mo34{DT::Float32, {3, 4}};
  add("Reshape", {m, i64({2}, {2, 6})}, {{DT::Float32, {2, 6}}});
  add("Flatten", {ramp({2, 3, 2})}, {{DT::Float32, {2, 6}}});
  add("Squeeze", {ramp({3, 1, 4}), i64({1}, {1})}, {mo34});
  add("Unsqueeze", {m, i64({1}, {1})}, {{DT::Float32, {3, 1, 4}}});
  add("Shape", {m}, {{DT::Int64, {2}}});
  add("Size", {m}, {{DT::Int64, {}}});
  add("Expand", {ramp({3, 1}), i64({2}, {3, 4})}, {mo34});
  add("Transpose", {ramp({2, 3, 4})}, {{DT::Float32, {4, 3, 2}}});
  add("Slice", {m, i64({2}, {0, 3}), i64({2}, {3, 0}), i64({2}, {0, 1}), i64({2}, {2, -1})},
      {{DT::Float32, {2, 3}}});
  add("Split", {m, i64({2}, {1, 3})}, {{DT::Float32, {3, 1}}, {DT::Float32, {3, 3}}}, {{"axis", Attr{int64_t{1}}}});
  add("Concat", {m, ramp({3, 2})}, {{DT::Float32, {3, 6}}}, {{"axis", Attr{int64_t{1}}}});
  add("Pad", {m, i64({4}, {0, 1, 1, 0}), f32({}, {2.5f})}, {{DT::Float32, {4, 5}}});
  add("Pad", {m, i64({4}, {1, 1, 1, 1})}, {{DT::Float32, {5, 6}}}, {{"mode", Attr{std::string("reflect")}}});
  add("Gather", {m, i64({2}, {2, 0})}, {{DT::Float32, {2, 4}}});
  add("Gather", {m, i64({2, 2}, {3, 0, 1, 1})}, {{DT::Float32, {3, 2, 2}}}, {{"axis", Attr{int64_t{1}}}});
  add("GatherElements", {m, i64({2, 4}, {0, 1, 2, 0, 2, 2, 1, 0})}, {{DT::Float32, {2, 4}}});
  add("GatherND", {m, i64({2, 2}, {0, 1, 2, 3})}, {{DT::Float32, {2}}});
  add("OneHot", {i64({3}, {0, 2, 1}), i64({1}, {3}), f32({2}, {0, 5})}, {{DT::Float32, {3, 3}}});
  add("OneHot", {i64({3}, {0, 2, 1}), i64({1}, {3}), f32({2}, {0, 5})}, {{DT::Float32, {3, 3}}}, {}, "", 9);
  add("Compress", {m, boolean({3}, {1, 0, 1})}, {{DT::Float32, {2, 4}}}, {{"axis", Attr{int64_t{0}}}});
  add("Where", {mask({3, 4}), m, ramp({4}, 9.0f)}, {mo34});
  add("Tile", {m, i64({2}, {2, 1})}, {{DT::Float32, {6, 4}}});
  add("ScatterND", {m, i64({2, 1}, {2, 0}), ramp({2, 4}, 7.0f)}, {mo34});
  add("ScatterElements", {m, i64({2, 3}, {1, 0, 2, 0, 2, 1}), ramp({2, 3}, 7.0f)}, {mo34});
  add("TensorScatter", {ramp({2, 4, 3}), ramp({2, 1, 3}, 9.0f), i64({2}, {1, 3})}, {{DT::Float32, {2, 4, 3}}},
      {{"axis", Attr{int64_t{1}}}});
  add("SpaceToDepth", {ramp({1, 2, 4, 4})}, {{DT::Float32, {1, 8, 2, 2}}}, {{"blocksize", Attr{int64_t{2}}}});
  add("CenterCropPad", {m, i64({2}, {2, 5})}, {{DT::Float32, {2, 5}}});
  add("Trilu", {m}, {mo34});
  add("Trilu", {m, i64({}, {1})}, {mo34}, {{"upper", Attr{int64_t{0}}}});
  add("Dropout", {m, f32({}, {0.25f})}, {mo34, {DT::Bool, {3, 4}}});
  add("TopK", {m, i64({1}, {2})}, {{DT::Float32, {3, 2}}, {DT::Int64, {3, 2}}});
  add("NonZero", {f32({3, 4}, {0, 1, 0, 2, 3, 0, 0, 4, 0, 0, 5, 0})}, {{DT::Int64, {2, 5}}});
  add("CumSum", {m, i64({}, {1})}, {mo34});
  add("CumSum", {m, i64({}, {0})}, {mo34}, {{"reverse", Attr{int64_t{1}}}, {"exclusive", Attr{int64_t{1}}}});
  add("CumProd", {m, i64({}, {1})}, {mo34});
  // Attention: 4 query heads over 2 KV heads of 8 values, a past of 3 rows.
  add("GroupQueryAttention",
      {ramp({1, 2, 32}), ramp({1, 2, 16}, 0.2f), ramp({1, 2, 16}, -0.4f), ramp({1, 2, 3, 8}, 0.1f, 0.13f),
       ramp({1, 2, 3, 8}, -0.3f, 0.17f), i32({1}, {4}), i32({}, {5})},
      {{DT::Float32, {1, 2, 32}}, {DT::Float32, {1, 2, 5, 8}}, {DT::Float32, {1, 2, 5, 8}}},
      {{"num_heads", Attr{int64_t{4}}}, {"kv_num_heads", Attr{int64_t{2}}}}, "com.microsoft", 1);
  // Attention 23: 4-D operands, a float mask over every head, causal.
  add("Attention", {ramp({1, 2, 3, 4}), ramp({1, 2, 5, 4}, 0.2f), ramp({1, 2, 5, 4}, -0.4f), ramp({3, 5}, 0.1f)},
      {{DT::Float32, {1, 2, 3, 4}}}, {{"is_causal", Attr{int64_t{1}}}}, "", 23);
  // Attention 24: 3-D grouped query over a past, a boolean mask and every
  // output (the probabilities captured).
  add("Attention",
      {ramp({2, 3, 8}), ramp({2, 3, 4}, 0.2f), ramp({2, 3, 4}, -0.4f), mask({2, 1, 3, 5}),
       ramp({2, 1, 2, 4}, 0.3f), ramp({2, 1, 2, 4}, -0.2f, 0.11f)},
      {{DT::Float32, {2, 3, 8}}, {DT::Float32, {2, 1, 5, 4}}, {DT::Float32, {2, 1, 5, 4}},
       {DT::Float32, {2, 2, 3, 5}}},
      {{"q_num_heads", Attr{int64_t{2}}}, {"kv_num_heads", Attr{int64_t{1}}},
       {"qk_matmul_output_mode", Attr{int64_t{3}}}});
  add("MultiHeadAttention",
      {ramp({2, 3, 8}), ramp({2, 4, 8}, 0.2f), ramp({2, 4, 8}, -0.4f), ramp({24}, 0.05f, 0.02f), i64({2}, {3, 4})},
      {{DT::Float32, {2, 3, 8}}}, {{"num_heads", Attr{int64_t{2}}}}, "com.microsoft", 1);
  add("Attention",
      {ramp({2, 3, 4}), ramp({4, 12}, 0.1f, 0.05f), ramp({12}, 0.02f, 0.01f), i32({2, 3}, {1, 1, 0, 1, 0, 1})},
      {{DT::Float32, {2, 3, 4}}}, {{"num_heads", Attr{int64_t{2}}}}, "com.microsoft", 1);
  // Two packed sequences of 2 and 4 tokens, 2 heads; no bias.
  add("PackedMultiHeadAttention",
      {ramp({6, 8}), ramp({6, 8}, 0.2f), ramp({6, 4}, -0.4f), absent(), i32({2, 3}, {0, 0, 0, 0, 0, 0}),
       i32({3}, {0, 2, 6})},
      {{DT::Float32, {6, 4}}}, {{"num_heads", Attr{int64_t{2}}}}, "com.microsoft", 1);
  add("RotaryEmbedding", {ramp({2, 3, 8}), ramp({2, 3, 2}, 0.5f, 0.1f), ramp({2, 3, 2}, 0.3f, 0.07f)},
      {{DT::Float32, {2, 3, 8}}}, {{"num_heads", Attr{int64_t{2}}}});
  add("RotaryEmbedding",
      {ramp({1, 2, 3, 4}), i64({1, 3}, {2, 0, 1}), ramp({4, 2}, 0.5f, 0.1f), ramp({4, 2}, 0.3f, 0.07f)},
      {{DT::Float32, {1, 2, 3, 4}}}, {{"interleaved", Attr{int64_t{1}}}}, "com.microsoft", 1);
  // FusedAttention over a broadcast batch with a mask; K read through its
  // swapped strides.
  add("FusedAttention", {ramp({2, 3, 4}), ramp({1, 5, 4}, 0.2f), ramp({1, 5, 6}, -0.4f), ramp({3, 5}, 0.1f)},
      {{DT::Float32, {2, 3, 6}}}, {{"scale", Attr{0.5f}}}, "com.microsoft", 1);
  // Convolution and pooling: the factories see the input shapes.
  auto shaped = [&](const char* op, std::vector<T> in, std::vector<Out> out, Attrs attrs) {
    Shapes shapes;
    for (const T& t : in) shapes.push_back(t.dims);
    add(op, std::move(in), std::move(out), std::move(attrs), "", 22);
    c.back().shapes = std::move(shapes);
  };
  const T image = ramp({2, 4, 6, 7});
  shaped("Conv", {image, ramp({6, 2, 3, 3}, 0.2f, -0.1f), ramp({6})}, {{DT::Float32, {2, 6, 6, 7}}},
         {{"group", Attr{int64_t{2}}}, {"pads", Attr{std::vector<int64_t>{1, 1, 1, 1}}}});
  shaped("Conv", {image, ramp({4, 1, 3, 3}, 0.2f, -0.1f)}, {{DT::Float32, {2, 4, 4, 5}}},
         {{"group", Attr{int64_t{4}}}});
  shaped("ConvTranspose", {image, ramp({4, 3, 2, 2}, 0.2f, -0.1f), ramp({3})}, {{DT::Float32, {2, 3, 12, 14}}},
         {{"strides", Attr{std::vector<int64_t>{2, 2}}}});
  const std::vector<float> image_values = values<float>(image);
  T image64 = make(DT::Float64, image.dims, std::vector<double>(image_values.begin(), image_values.end()));
  T w64 = make(DT::Float64, {4, 1, 2, 3}, std::vector<double>(24, 0.25));
  shaped("ConvTranspose", {image64, w64}, {{DT::Float64, {2, 1, 7, 9}}}, {});
  const Attrs window{{"kernel_shape", Attr{std::vector<int64_t>{3, 2}}}, {"pads", Attr{std::vector<int64_t>{1, 0, 1, 1}}}};
  shaped("MaxPool", {image}, {{DT::Float32, {2, 4, 6, 7}}, {DT::Int64, {2, 4, 6, 7}}}, window);
  shaped("MaxPool", {image}, {{DT::Float32, {2, 4, 6, 7}}}, window);
  shaped("AveragePool", {image}, {{DT::Float32, {2, 4, 6, 7}}}, window);
  shaped("LpPool", {image}, {{DT::Float32, {2, 4, 6, 7}}}, window);
  for (const char* op : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"})
    shaped(op, {image}, {{DT::Float32, {2, 4, 1, 1}}}, {});
  // Resize reads X, roi, scales and sizes through their strides; Col2Im its columns.
  add("Resize", {ramp({2, 3, 4, 5}), f32({4}, {1, 1, 2, 1.5f})}, {{DT::Float32, {2, 3, 8, 7}}},
      {{"mode", Attr{std::string("linear")}}}, "", 10);
  add("Resize", {ramp({1, 2, 5, 6}), f32({4}, {0.1f, 0.2f, 0.9f, 0.7f}), f32({0}, {}), i64({2}, {4, 5})},
      {{DT::Float32, {1, 2, 4, 5}}},
      {{"mode", Attr{std::string("cubic")}}, {"axes", Attr{std::vector<int64_t>{2, 3}}},
       {"coordinate_transformation_mode", Attr{std::string("tf_crop_and_resize")}}},
      "", 19);
  add("Col2Im", {ramp({1, 8, 12}), i64({2}, {4, 5}), i64({2}, {2, 2})}, {{DT::Float32, {1, 2, 4, 5}}}, {}, "", 18);
  // GridSample reads X and grid through their strides, AffineGrid theta.
  add("GridSample", {ramp({2, 3, 4, 5}), ramp({2, 3, 4, 2}, -1.2f, 0.21f)}, {{DT::Float32, {2, 3, 3, 4}}},
      {{"padding_mode", Attr{std::string("reflection")}}}, "", 16);
  add("GridSample", {ramp({1, 2, 3, 4, 5}), ramp({1, 2, 3, 2, 3}, -1.2f, 0.21f)}, {{DT::Float32, {1, 2, 2, 3, 2}}},
      {{"mode", Attr{std::string("nearest")}}}, "", 20);
  add("AffineGrid", {ramp({2, 2, 3}), i64({4}, {2, 1, 3, 4})}, {{DT::Float32, {2, 3, 4, 2}}}, {}, "", 20);

  c.push_back({"Unique", "", 11, {}, {f32({2, 3}, {3, 1, 3, 2, 1, 5})}, {}, 4});
  c.push_back({"Unique", "", 11, {{"axis", Attr{int64_t{0}}}}, {f32({3, 2}, {1, 2, 0, 1, 1, 2})}, {}, 4});
  c.push_back({"NonMaxSuppression", "", 11, {},
               {f32({1, 3, 4}, {0, 0, 1, 1, 0, 0.1f, 1, 1.1f, 0, 2, 1, 3}), f32({1, 1, 3}, {0.9f, 0.8f, 0.7f}),
                i64({1}, {3}), f32({1}, {0.5f}), f32({1}, {0.0f})},
               {}, 1});
  c.push_back({"NonZero", "", 13, {}, {f32({3, 4}, {0, 1, 0, 2, 3, 0, 0, 4, 0, 0, 5, 0})}, {}, 1});
  return c;
}

struct RunResult {
  std::string error;
  std::vector<std::tuple<DT, std::vector<uint64_t>, std::vector<uint8_t>>> outputs;
  bool operator==(const RunResult&) const = default;
};

// `only`, when given, names the inputs that take the layout.
RunResult run_case(const ep::Kernel& k, const StridedCase& c, Layout layout, int* strided_inputs,
                   const std::vector<bool>* only = nullptr) {
  std::vector<Laid> laid;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    bool take = layout != Layout::Dense && k.accepts_strided_input(i) && (only == nullptr || (*only)[i]);
    laid.push_back(lay_out(c.inputs[i], take ? layout : Layout::Dense));
  }
  std::vector<ep::TensorView> views;
  for (const Laid& l : laid) {
    views.push_back(l.view());
    if (strided_inputs != nullptr && !views.back().is_contiguous()) ++*strided_inputs;
  }
  RunResult r;
  if (c.kernel_sized_slots > 0) {
    const bool flags[4] = {true, true, true, true};
    auto produced =
        k.execute_kernel_sized(views, std::span<const bool>(flags, static_cast<size_t>(c.kernel_sized_slots)));
    if (produced.is_err()) return RunResult{produced.error().display(), {}};
    for (const ep::OwnedTensor& t : produced.value()) r.outputs.emplace_back(t.dtype, t.dims, t.bytes);
    return r;
  }
  std::vector<T> outs;
  for (const Out& o : c.outputs) outs.push_back(out(o.dtype, o.dims));
  std::vector<ep::TensorViewMut> out_views;
  for (T& o : outs) out_views.push_back(view_mut(o));
  auto done = k.execute(views, out_views);
  if (done.is_err()) r.error = done.error().display();
  for (const T& o : outs) r.outputs.emplace_back(o.dtype, o.dims, o.bytes);
  return r;
}

std::vector<float> floats(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(KernelOptionalOps, StridedInputsGiveTheDenseResult) {
  for (const StridedCase& c : strided_cases()) {
    SCOPED_TRACE(std::string(c.op) + " " + c.domain + " " + std::to_string(c.opset));
    auto k = build(c.op, c.domain, c.opset, c.attrs, c.shapes);
    ASSERT_NE(k, nullptr);
    RunResult dense = run_case(*k, c, Layout::Dense, nullptr);
    ASSERT_EQ(dense.error, "");
    for (Layout layout : {Layout::Transposed, Layout::Reversed}) {
      int strided = 0;
      RunResult r = run_case(*k, c, layout, &strided);
      EXPECT_GT(strided, 0) << "no input was strided";
      const char* name = layout == Layout::Transposed ? "transposed" : "reversed";
      EXPECT_EQ(r.error, "") << name;
      if (c.tolerance == 0.0f) {
        EXPECT_TRUE(r == dense) << name;
        continue;
      }
      ASSERT_EQ(r.outputs.size(), 1u);
      const std::vector<float> g = floats(std::get<2>(r.outputs[0])), w = floats(std::get<2>(dense.outputs[0]));
      ASSERT_EQ(g.size(), w.size()) << name;
      for (size_t i = 0; i < g.size(); ++i)
        EXPECT_NEAR(g[i], w[i], c.tolerance * std::max(1.0f, std::fabs(w[i]))) << name << " element " << i;
    }
  }
}

// A Float32 input of two or more slices along axis 0 with every slice made
// equal to the first, so a stride-0 view along that axis can stand for it.
bool repeat_first_slice(T& t) {
  if (t.dtype != DT::Float32 || t.dims.empty() || t.dims[0] < 2 || t.bytes.empty()) return false;
  const size_t slice = t.bytes.size() / t.dims[0];
  for (size_t at = slice; at < t.bytes.size(); at += slice)
    std::copy(t.bytes.begin(), t.bytes.begin() + static_cast<int64_t>(slice), t.bytes.begin() + static_cast<int64_t>(at));
  return true;
}

// A stride-0 (broadcast) view gives the bytes of its dense copy. Every
// Float32 input the kernel reads through strides is replaced by one whose
// slices along axis 0 repeat, read once densely and once through stride 0.
TEST(KernelOptionalOps, BroadcastInputsGiveTheDenseResult) {
  int compared = 0;
  for (StridedCase c : strided_cases()) {
    SCOPED_TRACE(std::string(c.op) + " " + c.domain + " " + std::to_string(c.opset));
    auto k = build(c.op, c.domain, c.opset, c.attrs, c.shapes);
    ASSERT_NE(k, nullptr);
    std::vector<bool> repeated(c.inputs.size(), false);
    for (size_t i = 0; i < c.inputs.size(); ++i)
      repeated[i] = k->accepts_strided_input(i) && repeat_first_slice(c.inputs[i]);
    if (std::none_of(repeated.begin(), repeated.end(), [](bool b) { return b; })) continue;
    RunResult dense = run_case(*k, c, Layout::Dense, nullptr);
    int strided = 0;
    RunResult r = run_case(*k, c, Layout::Broadcast, &strided, &repeated);
    EXPECT_GT(strided, 0);
    compared += dense.error.empty();
    if (c.tolerance == 0.0f || !r.error.empty() || !dense.error.empty()) {
      EXPECT_TRUE(r == dense) << r.error << " / " << dense.error;
      continue;
    }
    const std::vector<float> g = floats(std::get<2>(r.outputs[0])), w = floats(std::get<2>(dense.outputs[0]));
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < g.size(); ++i)
      EXPECT_NEAR(g[i], w[i], c.tolerance * std::max(1.0f, std::fabs(w[i]))) << "element " << i;
  }
  EXPECT_GT(compared, 50);
}

// Every registration that takes some strided input appears in the strided
// table above (Range and the window generators read only scalars, which have
// no strided layout).
TEST(KernelOptionalOps, StridedTableCoversEveryKernelThatTakesStridedInputs) {
  std::set<std::tuple<std::string, std::string, uint64_t>> tested;
  for (const StridedCase& c : strided_cases()) tested.emplace(c.op, c.domain, c.opset);
  for (const FamilyRow& reg : registrations()) {
    const Answers* row = answers_of(reg.op_type, reg.domain);
    const bool scalars_only = reg.op_type == "Range" || reg.op_type.ends_with("Window");
    if (row == nullptr || row->strided == Strided::None || scalars_only) continue;
    // A case at any opset from this registration's on (before the next) runs its kernel.
    bool found = false;
    for (const auto& [op, domain, opset] : tested)
      found = found || (op == reg.op_type && domain == reg.domain && opset >= reg.since_version);
    EXPECT_TRUE(found) << reg.op_type << " " << reg.domain << " " << reg.since_version;
  }
}

// The kernels that offer input 0's buffer compute correctly into it.
TEST(KernelOptionalOps, ReusedInputBufferGivesTheSeparateResult) {
  for (const char* op : {"Sqrt", "Erf", "Tanh"}) {
    for (DT dtype : {DT::Float32, DT::Float64, DT::Float16}) {
      auto k = build(op, "", 13);
      ASSERT_NE(k, nullptr);
      const T x = ramp({5, 41}, 0.05f, 0.3f);
      T input = x;
      if (dtype != DT::Float32) {
        auto cast = build("Cast", "", 21, {{"to", Attr{static_cast<int64_t>(dtype)}}});
        input = out(dtype, x.dims);
        ASSERT_TRUE(run(*cast, {&x}, {&input}).is_ok());
      }
      T separate = out(dtype, x.dims);
      ASSERT_TRUE(run(*k, {&input}, {&separate}).is_ok()) << op;
      T shared = input;
      std::vector<ep::TensorView> in{view(shared)};
      std::vector<ep::TensorViewMut> o{view_mut(shared)};
      ASSERT_TRUE(k->execute(in, o).is_ok()) << op;
      EXPECT_EQ(shared.bytes, separate.bytes) << op << " " << ir::data_type_name(dtype);
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
