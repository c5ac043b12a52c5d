#include "dovra-ep-cpu/kernels/compare/compare.hpp"

#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

const CompareVariant kCompareVariants[] = {
    {"f32_compare__scalar", support::IsaTier::Scalar, f32_compare__scalar},
    {"f32_compare__avx2", support::IsaTier::Avx2, f32_compare__avx2},
};

template <CompareOp Op>
void f32_loop(const float* a, const float* b, uint64_t b_step, uint8_t* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = compare_values<Op>(a[i], b[i * b_step]) ? 1 : 0;
}

}  // namespace

std::string_view comparison_kind_name(ComparisonKind kind) {
  static constexpr std::string_view kNames[] = {"Greater", "GreaterOrEqual", "Less",
                                                "LessOrEqual"};
  return kNames[static_cast<uint8_t>(kind)];
}

void f32_compare__scalar(CompareOp op, const float* a, const float* b, uint64_t b_step,
                         uint8_t* out, uint64_t n) {
  switch (op) {
    case CompareOp::Equal: return f32_loop<CompareOp::Equal>(a, b, b_step, out, n);
    case CompareOp::Greater: return f32_loop<CompareOp::Greater>(a, b, b_step, out, n);
    case CompareOp::GreaterOrEqual:
      return f32_loop<CompareOp::GreaterOrEqual>(a, b, b_step, out, n);
    case CompareOp::Less: return f32_loop<CompareOp::Less>(a, b, b_step, out, n);
    case CompareOp::LessOrEqual: return f32_loop<CompareOp::LessOrEqual>(a, b, b_step, out, n);
  }
}

std::span<const CompareVariant> compare_variants() { return kCompareVariants; }

void f32_compare(CompareOp op, const float* a, const float* b, uint64_t b_step, uint8_t* out,
                 uint64_t n) {
  DOVRA_ASSERT(b_step <= 1, "f32_compare: the right operand steps by 0 or 1");
  pick_variant(kCompareVariants).f32_compare(op, a, b, b_step, out, n);
}

}  // namespace dovra::ep_cpu
