#include "dovra-ep-cpu/admission.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dovra-ep-cpu/cpu_provider.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;

// Remembers the opset its node carried.
class NoteKernel final : public ep::Kernel {
 public:
  explicit NoteKernel(std::optional<int64_t> v) : version(v) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return support::ok;
  }
  std::optional<int64_t> version;
};

class NoteFactory final : public ep::KernelFactory {
 public:
  ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node& node,
                                                   std::span<const std::vector<uint64_t>>) const override {
    return std::unique_ptr<ep::Kernel>(std::make_unique<NoteKernel>(node.version));
  }
};

std::optional<std::string> refuse_int8(const AdmissionInput& in) {
  if (!in.types.empty() && in.types[0] == DT::Int8) return std::string("Gate: Int8 is not supported");
  return std::nullopt;
}

std::unique_ptr<ep::KernelFactory> note_factory(const RegistrationContext&) {
  return std::make_unique<NoteFactory>();
}

CpuExecutionProvider make_provider() {
  return CpuExecutionProvider({FamilyRow{"BitwiseAnd", "", 18, &note_factory},
                               FamilyRow{"Gate", "", 1, &note_factory, &refuse_int8},
                               FamilyRow{"Relu", "", 1, &note_factory}},
                              std::make_shared<memory::LargeAllocCache>(0, 0));
}

ir::Node node(const char* op, const char* domain, size_t outputs = 1) {
  ir::Node n;
  n.op_type = op;
  n.domain = domain;
  n.outputs.resize(outputs);
  return n;
}

std::string refusal(const ep::CompileOutcome& o) { return o.is_err() ? o.error() : "<admitted>"; }

TEST(Admission, RegistryRefusalsNameTheDomainAndFirstVersion) {
  auto p = make_provider();
  EXPECT_EQ(refusal(p.compile_kernel(node("BitwiseAnd", ""), 17, {}, {}, {})),
            "no handler for ai.onnx::BitwiseAnd at opset 17 — this EP registers BitwiseAnd since "
            "opset 18 (or: add a claim+handler)");
  EXPECT_EQ(refusal(p.compile_kernel(node("Nope", ""), 13, {}, {}, {})),
            "no handler for ai.onnx::Nope at opset 13 — add a claim+handler");
  EXPECT_EQ(refusal(p.compile_kernel(node("Relu", "com.microsoft"), 1, {}, {}, {})),
            "no handler for com.microsoft::Relu at opset 1 — add a claim+handler");
}

TEST(Admission, RowsApplyToBothSpellingsOfTheDefaultDomain) {
  auto p = make_provider();
  const DT int8[] = {DT::Int8};
  const DT f32[] = {DT::Float32};
  for (const char* domain : {"", "ai.onnx"}) {
    EXPECT_EQ(refusal(p.compile_kernel(node("Gate", domain), 1, {}, int8, {})),
              "Gate: Int8 is not supported") << domain;
    EXPECT_EQ(refusal(p.compile_kernel(node("Gate", domain), 1, {}, f32, {})), "<admitted>");
  }
}

TEST(Admission, ClaimHasOneDefaultDescriptorPerOutput) {
  auto p = make_provider();
  auto claim = p.compile_kernel(node("Relu", "", 3), 14, {}, {}, {});
  ASSERT_TRUE(claim.is_ok());
  ASSERT_EQ(claim->outputs.size(), 3u);
  for (const auto& out : claim->outputs) {
    EXPECT_FALSE(out.bytes.has_value());
    EXPECT_FALSE(out.shape.has_value());
    EXPECT_EQ(out.layout.alignment, 64u);
    EXPECT_FALSE(out.layout.strides.has_value());
  }
}

TEST(Admission, InputByteEstimate) {
  using D = ir::Dim;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case { std::vector<std::vector<D>> shapes; std::vector<DT> types; uint64_t bytes; };
  const Case cases[] = {
      {{{D::fixed(2), D::fixed(3)}}, {DT::Float32}, 24},
      {{{D::fixed(2), D::symbolic(ir::SymbolId(1))}}, {DT::Float16}, 4},  // a symbol counts as 1
      {{{}}, {DT::Int64}, 8},                                              // a scalar
      {{{D::fixed(3)}}, {DT::Int4}, 2},
      {{{D::fixed(5)}}, {DT::Int2}, 2},
      {{{D::fixed(4)}}, {DT::String}, 0},
      {{{D::fixed(4)}}, {DT::Undefined}, kMax},
      {{{D::fixed(1ull << 62), D::fixed(8)}}, {DT::Float32}, kMax},
      {{{D::fixed(2)}, {D::fixed(100)}}, {DT::Complex128}, 32},           // the shorter list decides
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_input_bytes(c.shapes, c.types), c.bytes);
}

TEST(CreateKernel, MissesNameTheDisplayDomain) {
  auto p = make_provider();
  auto r = p.create_kernel(node("Nope", ""), {}, 7);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "no EP handler for ai.onnx::Nope at opset 7 on any available device");
}

TEST(CreateKernel, FactoryReceivesTheResolvedOpset) {
  auto p = make_provider();
  auto k = p.create_kernel(node("Relu", "ai.onnx"), {}, 14).value();
  EXPECT_EQ(k->as_any().get<NoteKernel>()->version, 14);
  ir::Node own = node("Relu", "");
  own.version = 6;
  EXPECT_EQ(p.create_kernel(own, {}, 14).value()->as_any().get<NoteKernel>()->version, 6);
}

}  // namespace
}  // namespace dovra::ep_cpu

namespace dovra::ep_cpu {
namespace {

// The scatter screens look at element types only, and only when some are
// known; attribute and shape faults are the kernel's to report at run time.
TEST(Admission, ScatterScreensCheckElementTypesOnly) {
  auto p = cpu_provider_new();
  const struct {
    const char* op;
    const char* domain;
    std::vector<DT> types;
    const char* want;
  } cases[] = {
      {"ScatterND", "", {}, "<admitted>"},
      {"ScatterND", "", {DT::Float32, DT::Int64, DT::Float32}, "<admitted>"},
      {"ScatterND", "", {DT::Float32, DT::Int64}, "ScatterND requires 3 inputs, got 2"},
      {"ScatterND", "ai.onnx", {DT::Bool, DT::Int64, DT::Bool},
       "ScatterND: data dtype Bool is not implemented by the CPU kernel"},
      {"ScatterND", "", {DT::Int8, DT::Int32, DT::Int8},
       "ScatterND: indices must have Int64 dtype, got Int32"},
      {"ScatterND", "", {DT::Float16, DT::Int64, DT::Float32},
       "ScatterND: updates dtype Float32 must match data dtype Float16"},
      {"TensorScatter", "", {}, "<admitted>"},
      {"TensorScatter", "", {DT::Float32}, "TensorScatter requires 2 or 3 inputs, got 1"},
      {"TensorScatter", "", {DT::BFloat16, DT::BFloat16}, "<admitted>"},
      {"TensorScatter", "", {DT::String, DT::String},
       "TensorScatter: cache dtype String is not implemented by the CPU kernel"},
      {"TensorScatter", "", {DT::Float32, DT::Float16, DT::Int64},
       "TensorScatter: update dtype Float16 must match past_cache dtype Float32"},
      {"TensorScatter", "", {DT::Float32, DT::Float32, DT::Int32},
       "TensorScatter: write_indices must have Int64 dtype, got Int32"},
      {"TensorScatter", "ai.onnx", {DT::Float32}, "<admitted>"},
  };
  for (const auto& c : cases) {
    ir::Node n = node(c.op, c.domain);
    // An attribute the kernel would refuse is no admission matter.
    n.attributes["reduction"] = ir::AttributeValue{std::string("nonsense")};
    EXPECT_EQ(refusal(p->compile_kernel(n, 24, {}, c.types, {})), c.want)
        << c.op << " " << c.types.size();
  }
}

// STFT's screen: the signal in the f32-compute set, integer frame_step and
// frame_length, a window of the signal's type; unknown types pass.
TEST(Admission, StftScreensItsElementTypes) {
  auto p = cpu_provider_new();
  const struct {
    std::vector<DT> types;
    const char* want;
  } cases[] = {
      {{}, "<admitted>"},
      {{DT::Float32, DT::Int64}, "<admitted>"},
      {{DT::BFloat16, DT::Int32, DT::BFloat16, DT::Int64}, "<admitted>"},
      {{DT::Float32, DT::Int64, DT::Undefined, DT::Undefined}, "<admitted>"},
      {{DT::Float64, DT::Int64},
       "STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in f32, got Float64"},
      {{DT::Float32}, "STFT frame_step must be int32 or int64, got Undefined"},
      {{DT::Float16, DT::Float32}, "STFT frame_step must be int32 or int64, got Float32"},
      {{DT::Float16, DT::Int64, DT::Float32}, "STFT window dtype Float32 must match signal dtype Float16"},
      {{DT::Float32, DT::Int64, DT::Float32, DT::Uint8}, "STFT frame_length must be int32 or int64, got Uint8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(p->compile_kernel(node("STFT", ""), 17, {}, c.types, {})), c.want) << c.types.size();
}

}  // namespace
}  // namespace dovra::ep_cpu
