// IsInf and IsNaN classify elements by their bit patterns: no conversion,
// so signalling NaNs and every payload are recognised in all four types.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/predicates/predicates.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

// Sign, exponent and mantissa masks of one float layout, as unsigned bits.
template <class Bits>
struct Layout {
  Bits sign, exp;  // exponent all ones with a zero mantissa is infinity
};

enum class Test { Nan, Inf, PosInf, NegInf, None };

template <class Bits>
void classify(std::span<const Bits> v, Layout<Bits> l, Test t, uint8_t* out) {
  const Bits mag_mask = static_cast<Bits>(~l.sign);
  for (size_t i = 0; i < v.size(); ++i) {
    Bits mag = v[i] & mag_mask;
    bool neg = (v[i] & l.sign) != 0;
    bool r = false;
    switch (t) {
      case Test::Nan: r = mag > l.exp; break;
      case Test::Inf: r = mag == l.exp; break;
      case Test::PosInf: r = mag == l.exp && !neg; break;
      case Test::NegInf: r = mag == l.exp && neg; break;
      case Test::None: r = false; break;
    }
    out[i] = r ? 1 : 0;
  }
}

template <class Bits, class E>
std::vector<Bits> as_bits(const std::vector<E>& v) {
  std::vector<Bits> b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(E));
  return b;
}

EpResult<void> classify_execute(std::string_view op, Test t, std::span<const ep::TensorView> in,
                                std::span<ep::TensorViewMut> out) {
  DOVRA_TRY(check_arity(op, in.size(), 1, 1, out.size(), 1));
  if (out[0].dtype != DT::Bool)
    return err(kernel_failed(fmt::format("{}: output must have Bool dtype", op)));
  const ep::TensorView& x = in[0];
  std::vector<uint8_t> flags;
  switch (x.dtype) {
    case DT::Float32: {
      auto v = as_bits<uint32_t>(DOVRA_TRY(expect_f32_view(x)));
      flags.resize(v.size());
      classify<uint32_t>(v, {0x80000000u, 0x7F800000u}, t, flags.data());
      break;
    }
    case DT::Float64: {
      auto v = as_bits<uint64_t>(DOVRA_TRY(expect_f64_view(x)));
      flags.resize(v.size());
      classify<uint64_t>(v, {0x8000000000000000ull, 0x7FF0000000000000ull}, t, flags.data());
      break;
    }
    case DT::Float16: {
      auto v = DOVRA_TRY(expect_f16_view(x));
      flags.resize(v.size());
      classify<uint16_t>(v, {0x8000, 0x7C00}, t, flags.data());
      break;
    }
    case DT::BFloat16: {
      auto v = DOVRA_TRY(expect_bf16_view(x));
      flags.resize(v.size());
      classify<uint16_t>(v, {0x8000, 0x7F80}, t, flags.data());
      break;
    }
    default:
      return err(unsupported_element_type_error(op, x.dtype));
  }
  return write_output_bytes(out[0], flags);
}

class ClassifyKernel final : public CpuKernel<> {
 public:
  ClassifyKernel(std::string_view op, Test t) : op_(op), test_(t) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    return classify_execute(op_, test_, in, out);
  }

 private:
  std::string_view op_;
  Test test_;
};

EpResult<bool> detect_flag(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  if (a == nullptr) return true;
  const int64_t* v = a->as_int();
  if (v == nullptr) return err(kernel_failed(fmt::format("IsInf: `{}` must be an integer attribute", name)));
  if (*v != 0 && *v != 1)
    return err(kernel_failed(fmt::format("IsInf: `{}` must be 0 or 1, got {}", name, *v)));
  return *v == 1;
}

}  // namespace

CreateResult create_isinf_kernel(const ir::Node& node, InputShapes) {
  bool neg = DOVRA_TRY(detect_flag(node, "detect_negative"));
  bool pos = DOVRA_TRY(detect_flag(node, "detect_positive"));
  Test t = neg && pos ? Test::Inf : neg ? Test::NegInf : pos ? Test::PosInf : Test::None;
  return box_kernel(ClassifyKernel("IsInf", t));
}
CreateResult create_isnan_kernel(const ir::Node&, InputShapes) {
  return box_kernel(ClassifyKernel("IsNaN", Test::Nan));
}

}  // namespace dovra::ep_cpu
