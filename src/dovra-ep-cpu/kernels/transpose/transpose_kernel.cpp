#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose_bytes.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

// The permutation as unsigned axis positions (a negative entry becomes a
// huge position that names no axis), or the reversed axes without `perm`.
std::vector<uint64_t> effective_perm(const std::optional<std::vector<int64_t>>& perm, size_t rank) {
  std::vector<uint64_t> p;
  if (perm) {
    for (int64_t v : *perm) p.push_back(static_cast<uint64_t>(v));
  } else {
    for (size_t i = rank; i-- > 0;) p.push_back(i);
  }
  return p;
}

bool is_permutation_of_rank(std::vector<uint64_t> p, size_t rank) {
  if (p.size() != rank) return false;
  std::sort(p.begin(), p.end());
  for (size_t i = 0; i < rank; ++i)
    if (p[i] != i) return false;
  return true;
}

// The output may take the bytes straight from the input's memory.
bool output_accepts_direct_write(const ep::TensorView& in, const ep::TensorViewMut& out,
                                 uint64_t byte_count) {
  if (!out.is_contiguous() || out.dtype != in.dtype || out.data == nullptr) return false;
  auto width = ep::fixed_element_size(out.dtype);
  if (!width || checked_view_elements(out, *width) * *width != byte_count) return false;
  return !byte_ranges_overlap(in.data + in.byte_offset, byte_count, out.data + out.byte_offset,
                              byte_count);
}

class TransposeKernel final : public CpuKernel<> {
 public:
  explicit TransposeKernel(std::optional<std::vector<int64_t>> perm) : perm_(std::move(perm)) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Transpose", in.size(), 1, 1, out.size(), 1));
    const ep::TensorView& x = in[0];
    ep::TensorViewMut& y = out[0];
    size_t rank = x.dims.size();
    if (perm_ && perm_->size() != rank)
      return support::err(kernel_failed(
          fmt::format("Transpose: perm rank {} != input rank {}", perm_->size(), rank)));
    std::vector<uint64_t> perm = effective_perm(perm_, rank);
    if (!is_permutation_of_rank(perm, rank)) {
      std::string shown = perm_ ? ints_text(*perm_) : dims_text(perm);
      return support::err(kernel_failed(
          fmt::format("Transpose: perm {} is not a permutation of 0..{}", shown, rank)));
    }
    if (y.dtype != x.dtype)
      return support::err(
          kernel_failed(fmt::format("Transpose: output dtype {} must match input dtype {}",
                                   ir::data_type_name(y.dtype), ir::data_type_name(x.dtype))));
    uint64_t width = DOVRA_TRY(fixed_element_width(x.dtype));
    std::vector<uint64_t> out_dims = permute_dims(perm, x.dims);
    auto n = checked_product(out_dims);
    if (n == uint64_t{0}) return y.check_raw_layout();
    if (x.is_contiguous() && x.check_raw_layout().is_ok() &&
        ep::is_host_visible(x.device.device_type)) {
      uint64_t bytes = checked_view_elements(x, width) * width;
      if (output_accepts_direct_write(x, y, bytes)) {
        transpose_bytes(x.data + x.byte_offset, bytes, y.data + y.byte_offset, bytes, x.dims, perm,
                        width);
        return support::ok;
      }
    }
    std::vector<uint8_t> src = DOVRA_TRY(read_input_bytes(x));
    std::vector<uint8_t> dst(src.size());
    transpose_bytes(reinterpret_cast<const std::byte*>(src.data()), src.size(),
                    reinterpret_cast<std::byte*>(dst.data()), dst.size(), x.dims, perm, width);
    return write_output_bytes(y, dst);
  }

  EpResult<std::optional<std::vector<ep::ViewOutput>>> try_view_output(
      std::span<const ep::TensorView> in, std::span<const std::vector<uint64_t>>,
      size_t output_count) const override {
    std::optional<std::vector<ep::ViewOutput>> none;
    if (in.size() != 1 || output_count != 1) return none;
    const ep::TensorView& x = in[0];
    if (!ep::fixed_element_size(x.dtype) || x.strides.size() != x.dims.size()) return none;
    std::vector<uint64_t> perm = effective_perm(perm_, x.dims.size());
    if (!is_permutation_of_rank(perm, x.dims.size())) return none;
    ep::ViewOutput v;
    v.input = 0;
    for (uint64_t p : perm) {
      v.dims.push_back(x.dims[p]);
      v.strides.push_back(x.strides[p]);
    }
    v.byte_offset = x.byte_offset;
    return std::optional(std::vector<ep::ViewOutput>{std::move(v)});
  }
  bool may_produce_view_output() const override { return true; }

 private:
  std::optional<std::vector<int64_t>> perm_;
};

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> create_transpose_kernel(const ir::Node& node, InputShapes) {
  std::optional<std::vector<int64_t>> perm;
  if (const auto* p = lenient_ints_attribute(node, "perm")) perm = *p;
  return box_kernel(TransposeKernel(std::move(perm)));
}

}  // namespace dovra::ep_cpu
