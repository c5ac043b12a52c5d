// QLinearMatMul's compile-time checks on the element types and dims that
// shape inference knows; the kernel runs the same rules on concrete dims.
#include <fmt/format.h>

#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using ir::Dim;

bool is_static_one(const Dim& d) { return d.static_extent() == std::optional<uint64_t>(1); }

std::optional<std::string> admission_type_text(std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  if (t.size() != 8) return fmt::format("QLinearMatMul requires 8 inputs, got {}", t.size());
  auto known = [](DataType d) { return d != DataType::Undefined; };
  const std::pair<size_t, std::string_view> operands[] = {{0, "A"}, {3, "B"}, {7, "y_zero_point"}};
  for (auto [i, label] : operands)
    if (known(t[i]) && !is_byte_type(t[i]))
      return fmt::format("QLinearMatMul: {} must have Int8 or Uint8 dtype, got {}", label,
                         ir::data_type_name(t[i]));
  const std::tuple<size_t, size_t, std::string_view> zps[] = {{2, 0, "a_zero_point"},
                                                               {5, 3, "b_zero_point"}};
  for (auto [z, x, label] : zps)
    if (known(t[z]) && known(t[x]) && t[z] != t[x])
      return fmt::format("QLinearMatMul: {} dtype {} must match input dtype {}", label,
                         ir::data_type_name(t[z]), ir::data_type_name(t[x]));
  for (size_t i : {1, 4, 6})
    if (known(t[i]) && t[i] != DataType::Float32)
      return fmt::format("QLinearMatMul: scale input {} must be Float32, got {}", i,
                         ir::data_type_name(t[i]));
  return std::nullopt;
}

bool provably_broadcastable(const Dim& a, const Dim& b) {
  if (a.is_static() && b.is_static())
    return a == b || is_static_one(a) || is_static_one(b);
  if (a.is_symbolic() && b.is_symbolic()) return a == b;
  return is_static_one(a.is_static() ? a : b);
}

std::optional<std::string> check_operand_dims(std::span<const Dim> a, std::span<const Dim> b) {
  const Dim& bk = b.size() == 1 ? b[0] : b[b.size() - 2];
  if (!(a.back() == bk)) return std::string("QLinearMatMul: inner dimensions are not provably equal");
  const size_t na = a.size() > 2 ? a.size() - 2 : 0, nb = b.size() > 2 ? b.size() - 2 : 0;
  for (size_t i = 0; i < std::max(na, nb); ++i) {
    const Dim da = i < na ? a[na - 1 - i] : Dim::fixed(1);
    const Dim db = i < nb ? b[nb - 1 - i] : Dim::fixed(1);
    if (!provably_broadcastable(da, db))
      return std::string("QLinearMatMul: batch dimensions are not provably broadcastable");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> qlinear_matmul_admit_operand(std::string_view label,
                                                        std::span<const Dim> scale,
                                                        std::span<const Dim> zero_point,
                                                        std::span<const Dim> operand, bool is_b) {
  if (!std::equal(scale.begin(), scale.end(), zero_point.begin(), zero_point.end()))
    return fmt::format("QLinearMatMul: {0}_scale and {0}_zero_point shapes must match", label);
  if (scale.empty() || (scale.size() == 1 && is_static_one(scale[0]))) return std::nullopt;
  const std::string invalid = fmt::format("QLinearMatMul: invalid {} scale/zero-point shape", label);
  const size_t r = operand.size();
  if (r < 2) return invalid;
  if (r == 2) {
    if (scale.size() == 1 && scale[0] == operand[is_b ? 1 : 0]) return std::nullopt;
    return invalid;
  }
  if (scale.size() != r || !std::equal(scale.begin(), scale.end() - 2, operand.begin()))
    return invalid;
  const bool ok = is_b ? is_static_one(scale[r - 2]) && scale[r - 1] == operand[r - 1]
                       : scale[r - 2] == operand[r - 2] && is_static_one(scale[r - 1]);
  return ok ? std::nullopt : std::optional<std::string>(invalid);
}

// An empty dim list for A or B may be a value whose rank nobody declared:
// those checks then wait for the kernel, which sees the real dims.
std::optional<std::string> admit_qlinear_matmul(const AdmissionInput& in) {
  if (auto r = admission_type_text(in.types)) return r;
  const auto& s = in.shapes;
  if (s.empty()) return std::nullopt;
  if (s.size() != 8) return fmt::format("QLinearMatMul requires 8 input shapes, got {}", s.size());
  if (!s[0].empty() && !s[3].empty()) {
    if (auto r = check_operand_dims(s[0], s[3])) return r;
    if (auto r = qlinear_matmul_admit_operand("a", s[1], s[2], s[0], false)) return r;
    if (auto r = qlinear_matmul_admit_operand("b", s[4], s[5], s[3], true)) return r;
  }
  if (s[6] != s[7]) return std::string("QLinearMatMul: y_scale and y_zero_point shapes must match");
  if (!(s[6].empty() || (s[6].size() == 1 && is_static_one(s[6][0]))))
    return std::string("QLinearMatMul: output scale and zero point must be scalar");
  return std::nullopt;
}

}  // namespace dovra::ep_cpu
