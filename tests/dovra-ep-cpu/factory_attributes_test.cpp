#include "dovra-ep-cpu/factory_attributes.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {
namespace {

using Attr = ir::AttributeValue;

ir::Node node_with(const char* op, std::initializer_list<std::pair<const char*, Attr>> attrs) {
  ir::Node n;
  n.name = "n0";
  n.op_type = op;
  for (const auto& [name, value] : attrs) n.attributes[name] = value;
  return n;
}

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

TEST(FactoryAttributes, DefaultsAndPresentValues) {
  EXPECT_EQ(read_gemm_attributes(node_with("Gemm", {})).value(), (GemmAttributes{1.0f, 1.0f, false, false}));
  EXPECT_EQ(read_gemm_attributes(node_with("Gemm", {{"alpha", Attr{0.5f}}, {"transB", Attr{int64_t{1}}}})).value(),
            (GemmAttributes{0.5f, 1.0f, false, true}));
  EXPECT_EQ(read_split_attributes(node_with("Split", {})).value(), SplitAttributes{});
  EXPECT_EQ(read_split_attributes(node_with("Split", {{"axis", Attr{int64_t{-1}}},
                                                      {"split", Attr{std::vector<int64_t>{2, 3}}},
                                                      {"num_outputs", Attr{int64_t{2}}}}))
                .value(),
            (SplitAttributes{-1, std::vector<int64_t>{2, 3}, 2}));
  EXPECT_EQ(read_arg_reduce_attributes(node_with("ArgMin", {}), false).value(),
            (ArgReduceAttributes{0, false, true, false}));
  EXPECT_EQ(read_arg_reduce_attributes(node_with("ArgMax", {{"keepdims", Attr{int64_t{0}}},
                                                            {"select_last_index", Attr{int64_t{3}}}}),
                                       true)
                .value(),
            (ArgReduceAttributes{0, true, false, true}));
  EXPECT_EQ(read_quick_gelu_alpha(node_with("QuickGelu", {})).value(), 1.702f);
}

TEST(FactoryAttributes, WrongKindsAreRefusedNotDefaulted) {
  struct Case { std::string got, want; };
  const Case cases[] = {
      {error_text(read_gemm_attributes(node_with("Gemm", {{"alpha", Attr{int64_t{2}}}}))),
       "kernel execution failed: Gemm: node \"n0\": attribute 'alpha' must be Float, got Int"},
      {error_text(read_gemm_attributes(node_with("Gemm", {{"transA", Attr{1.0f}}}))),
       "kernel execution failed: Gemm: node \"n0\": attribute 'transA' must be Int, got Float"},
      {error_text(read_arg_reduce_attributes(node_with("ArgMax", {{"keepdims", Attr{0.0f}}}), true)),
       "kernel execution failed: ArgMax: node \"n0\": attribute 'keepdims' must be Int, got Float"},
      {error_text(read_split_attributes(node_with("Split", {{"split", Attr{std::vector<float>{1.0f}}}}))),
       "kernel execution failed: Split: node \"n0\": attribute 'split' must be Ints, got Floats"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FactoryAttributes, ActivationParameters) {
  using A = Activation;
  struct Case { ir::Node node; A kind; ActivationParams want; };
  const Case cases[] = {
      {node_with("Elu", {}), A::Elu, {A::Elu, 1.0f, {}, {}}},
      {node_with("Celu", {{"alpha", Attr{0.0f}}}), A::Celu, {A::Celu, 1.0f, {}, {}}},
      {node_with("Celu", {{"alpha", Attr{-0.0f}}}), A::Celu, {A::Celu, 1.0f, {}, {}}},
      {node_with("Celu", {{"alpha", Attr{-2.5f}}}), A::Celu, {A::Celu, -2.5f, {}, {}}},
      {node_with("HardSigmoid", {}), A::HardSigmoid, {A::HardSigmoid, 0.2f, 0.5f, {}}},
      {node_with("Selu", {}), A::Selu, {A::Selu, 1.6732632f, {}, 1.050701f}},
      {node_with("Mish", {{"alpha", Attr{3.0f}}}), A::Mish, {A::Mish, {}, {}, {}}},
      {node_with("Silu", {}), A::Silu, {A::Silu, {}, {}, {}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_activation_params(c.node, c.kind).value(), c.want) << c.node.op_type;
  // Selu's defaults are the single-precision values, bit for bit.
  auto selu = read_activation_params(node_with("Selu", {}), A::Selu).value();
  EXPECT_EQ(std::bit_cast<uint32_t>(*selu.alpha), std::bit_cast<uint32_t>(1.6732632f));
}

TEST(ConstantPayload, FirstFormPresentWithItsKind) {
  ir::TensorData tensor;
  tensor.dtype = ir::DataType::Uint8;
  tensor.dims = {3};
  tensor.data = support::Bytes::copy_of("\x01\x02\x03");
  using Bytes = std::vector<uint8_t>;
  struct Case { ir::Node node; std::optional<Bytes> want; };
  const Case cases[] = {
      {node_with("Constant", {{"value", Attr{tensor}}, {"value_float", Attr{1.0f}}}), Bytes{1, 2, 3}},
      // "value" of the wrong kind falls through to the next form.
      {node_with("Constant", {{"value", Attr{2.0f}}, {"value_float", Attr{1.0f}}}), Bytes{0, 0, 0x80, 0x3f}},
      {node_with("Constant", {{"value_floats", Attr{std::vector<float>{1.0f, -2.0f}}}}),
       Bytes{0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0}},
      {node_with("Constant", {{"value_int", Attr{int64_t{-2}}}}), Bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {node_with("Constant", {{"value_ints", Attr{std::vector<int64_t>{}}}}), Bytes{}},  // empty, not absent
      {node_with("Constant", {{"value_string", Attr{std::string("x")}}}), std::nullopt},
      {node_with("Constant", {}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(constant_payload(c.node), c.want);
}

TEST(ElementHints, FirstInputAndLargestInput) {
  using Shapes = std::vector<std::vector<uint64_t>>;
  EXPECT_EQ(first_input_element_hint(Shapes{}), std::nullopt);
  EXPECT_EQ(first_input_element_hint(Shapes{{2, 0, 3}}), 1u);
  EXPECT_EQ(first_input_element_hint(Shapes{{}, {100}}), 1u);
  EXPECT_EQ(first_input_element_hint(Shapes{{2, 3}, {100}}), 6u);
  EXPECT_EQ(largest_input_element_hint(Shapes{}), std::nullopt);
  EXPECT_EQ(largest_input_element_hint(Shapes{{4}, {2, 3}}), 6u);
  EXPECT_EQ(largest_input_element_hint(Shapes{{0}, {}}), 1u);
}

}  // namespace
}  // namespace dovra::ep_cpu
