// Which handler serves a node, by domain and opset, for the elementwise,
// data, transform and matrix-product rows.
#include <gtest/gtest.h>

#include "handler_harness.hpp"

#include "dovra-shape-inference/handlers/data_ops.hpp"
#include "dovra-shape-inference/handlers/elementwise.hpp"
#include "dovra-shape-inference/handlers/linalg.hpp"
#include "dovra-shape-inference/handlers/movement/transform.hpp"

namespace dovra::shape_inference::testing {
namespace {

struct LookupCase {
  const char* domain;
  const char* op;
  uint64_t opset;
  ShapeHandler expected;  // null: no handler serves the node
};

TEST(HandlerRegistrationTest, LookupByDomainAndOpset) {
  const LookupCase cases[] = {
      {"ai.onnx", "Relu", 13, infer_same_as_input},
      {"", "Gelu", 19, nullptr},
      {"", "Gelu", 20, infer_same_as_input},
      {"com.microsoft", "Gelu", 1, infer_same_as_input},
      {"com.microsoft", "Relu", 1, nullptr},
      {"", "GroupNormalization", 17, nullptr},
      {"", "Mod", 9, nullptr},
      {"", "Mod", 10, infer_broadcast_arithmetic},
      {"", "BitwiseNot", 18, infer_same_as_input},
      {"", "IsInf", 9, nullptr},
      {"", "IsNaN", 9, infer_bool_unary},
      {"", "LessOrEqual", 11, nullptr},
      {"", "Mean", 21, infer_variadic},
      {"", "Squeeze", 12, infer_squeeze_v1},
      {"", "Squeeze", 13, infer_squeeze_v13},
      {"", "Unsqueeze", 12, infer_unsqueeze_v1},
      {"", "Unsqueeze", 21, infer_unsqueeze_v13},
      {"", "Reshape", 1, infer_reshape},
      {"", "CumSum", 10, nullptr},
      {"", "CumSum", 14, infer_cumsum},
      {"", "ReverseSequence", 10, infer_same_as_input},
      {"", "EyeLike", 8, nullptr},
      {"", "Bernoulli", 14, nullptr},
      {"", "Bernoulli", 15, infer_random_like},
      {"", "Multinomial", 7, infer_multinomial},
      {"", "Det", 10, nullptr},
      {"", "QLinearMatMul", 21, infer_qlinear_matmul},
      {"", "FusedGemm", 1, nullptr},
      {"com.microsoft", "FusedGemm", 1, infer_fused_gemm},
      {"pkg.dovra", "BlockQuantizedMatMul", 1, infer_matmul_nbits},
      {"com.microsoft", "MatMulNBits", 1, infer_matmul_nbits},
  };
  const ShapeInferenceRegistry& r = default_registry();
  for (const LookupCase& k : cases)
    EXPECT_EQ(r.lookup(k.domain, k.op, k.opset), k.expected) << k.domain << " " << k.op << " " << k.opset;
  EXPECT_EQ(r.since_versions("", "GroupNormalization"), (std::vector<uint64_t>{18, 21}));
  EXPECT_EQ(r.since_versions("", "CumSum"), (std::vector<uint64_t>{11, 14}));
}

}  // namespace
}  // namespace dovra::shape_inference::testing
