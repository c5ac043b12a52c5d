#include "dovra-ep-cpu/ops/cast.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/cast/cast_convert.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;

ep::EpError string_cast_error(std::string_view name, DataType from, DataType to) {
  return ep::EpError::kernel_failed(fmt::format(
      "{}: string conversion (from {} to {}) is unsupported on the CPU execution provider. WHY: "
      "ep-cpu stores string tensors out-of-band and Cast here operates on fixed-width numeric "
      "bytes, so a string source or target has no raw layout to read or write. HOW: keep Cast "
      "between numeric/bool dtypes on ep-cpu, or perform string (de)serialization outside the "
      "graph before running it on this provider.",
      name, ir::data_type_name(from), ir::data_type_name(to)));
}

ep::EpError missing_target_error() {
  return ep::EpError::kernel_failed("Cast: missing or unsupported `to` attribute");
}

bool overlaps(const std::byte* a, uint64_t a_len, const std::byte* b, uint64_t b_len) {
  return a < b + b_len && b < a + a_len;
}

// Contiguous, equally long, non-overlapping views of two Cast types convert
// straight from input memory into output memory. Answers false when the
// tensors do not qualify and the general path must run.
ep::EpResult<bool> try_direct_cast(const ep::TensorView& input, const ep::TensorViewMut& output,
                                   DataType target) {
  if (!input.is_contiguous() || !output.is_contiguous()) return false;
  uint64_t n = input.element_count();
  if (n != output.element_count()) return false;
  if (n == 0) return true;
  if (!is_cast_lane_type(input.dtype) || !is_cast_lane_type(target)) return false;
  DOVRA_TRY(input.check_raw_layout());
  DOVRA_TRY(output.check_raw_layout());
  uint64_t sw = *ep::fixed_element_size(input.dtype), dw = *ep::fixed_element_size(target);
  checked_view_elements(input, sw);  // geometry inside storage, before any read
  checked_view_elements(output, dw);
  const std::byte* src = input.data + input.byte_offset;
  std::byte* dst = output.data + output.byte_offset;
  if (overlaps(src, n * sw, dst, n * dw)) return false;
  cast_contiguous(input.dtype, target, src, dst, n);
  return true;
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_cast(const ir::Node& node, InputShapes) {
  uint8_t to = kCastNoTarget;
  if (const ir::AttributeValue* a = node.attribute("to"))
    if (const int64_t* code = a->as_int(); code != nullptr && *code >= 1 && *code <= ir::kMaxDataTypeCode)
      to = static_cast<uint8_t>(*code);
  return std::unique_ptr<ep::Kernel>(std::make_unique<CastKernel>(to));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_cast_like(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<CastLikeKernel>());
}


// Refusals that no tensor can escape: an unusable "to", and strings.
std::optional<std::string> admit_cast(const AdmissionInput& in) {
  auto kernel = create_cast(in.node, {});
  uint8_t to = static_cast<const CastKernel&>(*kernel.value()).to();
  if (to == kCastNoTarget) return missing_target_error().display();
  DataType target = static_cast<DataType>(to);
  DataType source = in.types.empty() ? DataType::Undefined : in.types[0];
  if (source == DataType::String || target == DataType::String)
    return string_cast_error("Cast", source, target).display();
  return std::nullopt;
}

std::optional<std::string> admit_cast_like(const AdmissionInput& in) {
  if (in.types.size() < 2) return std::nullopt;
  if (in.types[0] == DataType::String || in.types[1] == DataType::String)
    return string_cast_error("CastLike", in.types[0], in.types[1]).display();
  return std::nullopt;
}

const FamilyRow kCastRows[] = {
    {"Cast", "", 1, &function_factory<create_cast>, &admit_cast},
    {"CastLike", "", 15, &function_factory<create_cast_like>, &admit_cast_like},
};

}  // namespace

ep::EpResult<void> cast_tensor(std::string_view name, const ep::TensorView& input,
                               const ep::TensorViewMut& output, DataType target) {
  DataType source = input.dtype;
  if (source == DataType::String || target == DataType::String)
    return err(string_cast_error(name, source, target));
  if (output.dtype != target)
    return err(ep::EpError::kernel_failed(
        fmt::format("{}: output dtype {} does not match target dtype {}", name,
                    ir::data_type_name(output.dtype), ir::data_type_name(target))));
  if (DOVRA_TRY(try_direct_cast(input, output, target))) return support::ok;

  // Any layout, overlapping buffers, or differing counts: gather the input
  // in logical order, convert, and store through the output's strides.
  DOVRA_TRY(input.check_raw_layout());
  std::vector<uint8_t> src = DOVRA_TRY(read_input_bytes(input));
  uint64_t sw = DOVRA_TRY(fixed_element_width(source));
  uint64_t n = src.size() / sw;
  if (n != 0 && !is_cast_lane_type(source))
    return err(ep::EpError::kernel_failed(
        fmt::format("Cast: unsupported source dtype {}", ir::data_type_name(source))));
  uint64_t dw = DOVRA_TRY(fixed_element_width(target));
  if (n != 0 && !is_cast_lane_type(target))
    return err(ep::EpError::kernel_failed(
        fmt::format("Cast: unsupported target dtype {}", ir::data_type_name(target))));
  std::vector<uint8_t> dst(n * dw);
  if (n != 0)
    cast_contiguous(source, target, reinterpret_cast<const std::byte*>(src.data()),
                    reinterpret_cast<std::byte*>(dst.data()), n);
  return write_output_bytes(output, dst);
}

ep::EpResult<void> CastKernel::execute(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Cast", inputs.size(), 1, 1, outputs.size(), 1));
  if (to_ == kCastNoTarget) return err(missing_target_error());
  return cast_tensor("Cast", inputs[0], outputs[0], static_cast<DataType>(to_));
}

ep::EpResult<void> CastLikeKernel::execute(std::span<const ep::TensorView> inputs,
                                           std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("CastLike", inputs.size(), 2, 2, outputs.size(), 1));
  DOVRA_TRY(inputs[1].check_raw_layout());  // only its element type is used
  return cast_tensor("CastLike", inputs[0], outputs[0], inputs[1].dtype);
}

std::span<const FamilyRow> cast_family_rows() { return kCastRows; }

}  // namespace dovra::ep_cpu
