// IsInf and IsNaN classify elements by their bit patterns: no conversion,
// so signalling NaNs and every payload are recognised in all four types.
#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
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
struct BitsLayout {
  Bits sign, exp;  // exponent all ones with a zero mantissa is infinity
};

enum class Test { Nan, Inf, PosInf, NegInf, None };

template <class Bits>
void classify(std::span<const Bits> v, BitsLayout<Bits> l, Test t, uint8_t* out) {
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

// The flags of one float type, read as its unsigned bit patterns; the
// exponent mask is the pattern of +infinity.
template <class E>
EpResult<std::vector<uint8_t>> classify_typed(const ep::TensorView& x, Test t) {
  using S = typename E::Stored;
  using Bits = std::conditional_t<sizeof(S) == 2, uint16_t,
                                  std::conditional_t<sizeof(S) == 4, uint32_t, uint64_t>>;
  std::vector<Bits> v;
  if constexpr (std::is_same_v<S, Bits>)
    v = DOVRA_TRY(E::read(x));
  else
    v = as_bits<Bits>(DOVRA_TRY(E::read(x)));
  constexpr Bits sign = Bits{1} << (8 * sizeof(Bits) - 1);
  const Bits exp = std::bit_cast<Bits>(E::narrow(std::numeric_limits<typename E::Acc>::infinity()));
  std::vector<uint8_t> flags(v.size());
  classify<Bits>(v, {sign, exp}, t, flags.data());
  return flags;
}

EpResult<void> classify_execute(std::string_view op, Test t, std::span<const ep::TensorView> in,
                                std::span<ep::TensorViewMut> out) {
  DOVRA_TRY(check_arity(op, in.size(), 1, 1, out.size(), 1));
  if (out[0].dtype != DT::Bool)
    return err(kernel_failed(fmt::format("{}: output must have Bool dtype", op)));
  std::optional<EpResult<std::vector<uint8_t>>> flags;
  visit_float_type(in[0].dtype, [&](auto e) { flags.emplace(classify_typed<decltype(e)>(in[0], t)); });
  if (!flags) return err(unsupported_element_type_error(op, in[0].dtype));
  return write_output_bytes(out[0], DOVRA_TRY(std::move(*flags)));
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
