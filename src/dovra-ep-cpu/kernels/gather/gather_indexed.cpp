// GatherElements and GatherND.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gather/gather.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

// Dims of existing tensors: their products fit.
uint64_t checked_size(std::span<const uint64_t> dims) { return checked_product(dims).value(); }

class GatherElementsKernel final : public CpuKernel<> {
 public:
  explicit GatherElementsKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("GatherElements", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& data = in[0];
    const ep::TensorView& index = in[1];
    size_t r = data.dims.size();
    if (index.dims.size() != r)
      return support::err(kernel_failed("GatherElements: data and indices must have equal rank"));
    std::optional<size_t> normalized = support::normalize_axis(axis_, r);
    if (!normalized) return support::err(kernel_failed("GatherElements: axis out of range"));
    size_t axis = *normalized;
    for (size_t k = 0; k < r; ++k)
      if (k != axis && index.dims[k] > data.dims[k])
        return support::err(kernel_failed(fmt::format(
            "GatherElements: indices dimension {} exceeds data dimension {} at axis {}",
            index.dims[k], data.dims[k], k)));
    uint64_t w = DOVRA_TRY(fixed_element_width(data.dtype));
    if (out[0].dtype != data.dtype)
      return support::err(kernel_failed("GatherElements: output dtype must match data"));
    std::vector<uint8_t> bytes = DOVRA_TRY(read_input_bytes(data));
    std::vector<int64_t> values = DOVRA_TRY(read_index_input_i64(index));
    uint64_t dim = data.dims[axis];
    std::vector<uint64_t> pos;
    pos.reserve(values.size());
    for (int64_t v : values) {
      auto p = wrap_index(v, dim);
      if (!p)
        return support::err(kernel_failed(
            fmt::format("GatherElements: index {} out of range at axis {}", v, axis)));
      pos.push_back(*p);
    }
    std::vector<uint64_t> strides = row_major_strides(data.dims);
    uint64_t f = values.size();
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(out[0], f * w, nullptr, 0));
    if (f == 0) return dst.finish();
    std::vector<uint64_t> c(r, 0);
    const uint8_t* src = bytes.data();
    std::byte* p = dst.data();
    uint64_t p_index = 0;
    do {
      uint64_t e = 0;
      for (size_t k = 0; k < r; ++k) e += (k == axis ? pos[p_index] : c[k]) * strides[k];
      std::memcpy(p + p_index * w, src + e * w, w);
      ++p_index;
    } while (strided_index_increment(index.dims, c));
    return dst.finish();
  }

 private:
  int64_t axis_;
};

class GatherNdKernel final : public CpuKernel<> {
 public:
  explicit GatherNdKernel(int64_t batch_dims) : batch_dims_(batch_dims) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("GatherND", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& data = in[0];
    const ep::TensorView& index = in[1];
    size_t q = index.dims.size(), r = data.dims.size();
    if (q < 1) return support::err(kernel_failed("GatherND: indices must have rank >= 1"));
    if (batch_dims_ < 0 || static_cast<uint64_t>(batch_dims_) >= q ||
        static_cast<uint64_t>(batch_dims_) > r)
      return support::err(kernel_failed("GatherND: invalid batch_dims"));
    auto b = static_cast<size_t>(batch_dims_);
    for (size_t i = 0; i < b; ++i)
      if (data.dims[i] != index.dims[i])
        return support::err(kernel_failed("GatherND: batch dimensions must match"));
    uint64_t t = index.dims[q - 1];
    if (t > r - b)
      return support::err(kernel_failed("GatherND: index tuple is longer than data suffix rank"));
    if (out[0].dtype != data.dtype)
      return support::err(kernel_failed("GatherND: output dtype must match data"));
    std::vector<uint8_t> bytes = DOVRA_TRY(read_input_bytes(data));
    std::vector<int64_t> values = DOVRA_TRY(read_index_input_i64(index));
    uint64_t w = DOVRA_TRY(fixed_element_width(data.dtype));
    std::span<const uint64_t> dd = data.dims, id = index.dims;
    uint64_t batches = checked_size(dd.first(b)), tuples = checked_size(id.subspan(b, q - 1 - b));
    uint64_t per_batch = checked_size(dd.subspan(b)), slice = checked_size(dd.subspan(b + t));
    std::vector<uint64_t> strides = row_major_strides(dd.subspan(b));
    // Start element of every tuple, all checked before anything is copied.
    std::vector<uint64_t> starts;
    if (t > 0) {
      uint64_t tuple_count = values.size() / t;
      starts.reserve(tuple_count);
      for (uint64_t v = 0; v < tuple_count; ++v) {
        uint64_t e = (v / tuples) * per_batch;
        for (uint64_t k = 0; k < t; ++k) {
          int64_t raw = values[v * t + k];
          auto p = wrap_index(raw, dd[b + k]);
          if (!p)
            return support::err(kernel_failed(
                fmt::format("GatherND: index {} out of range at tuple dimension {}", raw, k)));
          e += *p * strides[k];
        }
        starts.push_back(e);
      }
    }
    uint64_t chunk = (t > 0 ? slice : per_batch) * w;
    auto total = checked_product(std::vector<uint64_t>{batches, tuples, chunk});
    if (!total) return support::err(shape_overflow_error("GatherND", "output byte count"));
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(out[0], *total, nullptr, 0));
    std::byte* p = dst.data();
    const uint8_t* src = bytes.data();
    for (uint64_t z = 0; chunk != 0 && z < batches; ++z)
      for (uint64_t v = 0; v < tuples; ++v, p += chunk) {
        uint64_t e = t > 0 ? starts[z * tuples + v] : z * per_batch;
        std::memcpy(p, src + e * w, chunk);
      }
    return dst.finish();
  }

 private:
  int64_t batch_dims_;
};

}  // namespace

ep::EpResult<std::unique_ptr<ep::Kernel>> create_gather_elements_kernel(const ir::Node& node,
                                                                        InputShapes) {
  const int64_t* axis = lenient_int_attribute(node, "axis");
  return box_kernel(GatherElementsKernel(axis != nullptr ? *axis : 0));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_gather_nd_kernel(const ir::Node& node,
                                                                  InputShapes) {
  const int64_t* batch_dims = lenient_int_attribute(node, "batch_dims");
  return box_kernel(GatherNdKernel(batch_dims != nullptr ? *batch_dims : 0));
}

}  // namespace dovra::ep_cpu
