// TensorScatter: a key/value cache copied with each batch row's update
// written at consecutive sequence positions from that row's write index,
// either bounded by the capacity or wrapping around it like a ring buffer.
// Elements are copied bit for bit, so one byte-level body serves all types.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

// The cache position of sequence offset `offset` in a row that starts
// writing at `write_index`.
EpResult<uint64_t> tensor_scatter_write_position(int64_t write_index, uint64_t offset,
                                                 uint64_t capacity, bool circular) {
  if (write_index < 0)
    return err(kernel_failed(
        fmt::format("TensorScatter: write index {} must not be negative", write_index)));
  unsigned __int128 p = static_cast<unsigned __int128>(write_index) + offset;
  if (circular) return static_cast<uint64_t>(p % capacity);
  if (p < capacity) return static_cast<uint64_t>(p);
  return err(kernel_failed(fmt::format(
      "TensorScatter: linear write position {} exceeds cache capacity {}; use mode=\"circular\" "
      "for a ring buffer",
      static_cast<uint64_t>(p), capacity)));
}

namespace {

bool tensor_scatter_type(DT t) { return visit_numeric_type(t, [](auto) {}); }

class TensorScatterKernel final : public CpuKernel<> {
 public:
  TensorScatterKernel(int64_t axis, bool circular) : axis_(axis), circular_(circular) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("TensorScatter", in.size(), 2, 3, out.size(), 1));
    const ep::TensorView &cache = in[0], &upd = in[1];
    const ep::TensorViewMut& y = out[0];
    if (!tensor_scatter_type(cache.dtype))
      return err(unsupported_element_type_error("TensorScatter", cache.dtype));
    if (upd.dtype != cache.dtype || y.dtype != cache.dtype)
      return err(kernel_failed("TensorScatter: past_cache, update, and present_cache must share a dtype"));
    if (!std::equal(y.dims.begin(), y.dims.end(), cache.dims.begin(), cache.dims.end()))
      return err(kernel_failed("TensorScatter: present_cache shape must match past_cache"));
    size_t r = cache.dims.size();
    if (upd.dims.size() != r)
      return err(kernel_failed(fmt::format("TensorScatter: update rank {} must match past_cache rank {}",
                                          upd.dims.size(), r)));
    int64_t a = axis_ < 0 ? axis_ + static_cast<int64_t>(r) : axis_;
    if (a < 0 || a >= static_cast<int64_t>(r))
      return err(kernel_failed(
          fmt::format("TensorScatter: axis {} is out of range for rank {}", axis_, r)));
    if (a == 0) return err(kernel_failed("TensorScatter: axis must not select the batch dimension"));
    auto ax = static_cast<size_t>(a);
    for (size_t d = 0; d < r; ++d)
      if (d != ax && upd.dims[d] != cache.dims[d])
        return err(kernel_failed(fmt::format(
            "TensorScatter: update dimension {} at index {} must match past_cache dimension {} "
            "(only the sequence axis {} may differ)",
            upd.dims[d], d, cache.dims[d], ax)));
    uint64_t cap = cache.dims[ax], len = upd.dims[ax];
    if (cap < len)
      return err(kernel_failed(
          fmt::format("TensorScatter: update sequence length {} exceeds cache capacity {}", len, cap)));
    if (cap == 0) return err(kernel_failed("TensorScatter: cache capacity must be non-zero"));
    uint64_t batch = cache.dims[0];
    std::vector<int64_t> starts(batch, 0);
    if (in.size() == 3) {
      if (in[2].dtype != DT::Int64) return err(kernel_failed("TensorScatter: write_indices must be Int64"));
      starts = DOVRA_TRY(read_index_input_i64(in[2]));
      if (starts.size() != batch)
        return err(kernel_failed(fmt::format(
            "TensorScatter: write_indices has {} entries but the batch is {}", starts.size(), batch)));
    }
    uint64_t w = DOVRA_TRY(fixed_element_width(cache.dtype));
    std::vector<uint8_t> work = DOVRA_TRY(read_input_bytes(cache));
    std::vector<uint8_t> ub = DOVRA_TRY(read_input_bytes(upd));
    // Along the sequence axis every (outer, inner) block of the update maps
    // to one of the cache; inner runs are contiguous in both.
    uint64_t outer_rest = 1, inner = 1;
    for (size_t d = 1; d < ax; ++d) outer_rest *= cache.dims[d];
    for (size_t d = ax + 1; d < r; ++d) inner *= cache.dims[d];
    uint64_t run = inner * w;
    if (run > 0 && len > 0) {
      for (uint64_t b = 0; b < batch; ++b)
        for (uint64_t o = 0; o < outer_rest; ++o) {
          uint64_t block = b * outer_rest + o;
          for (uint64_t s = 0; s < len; ++s) {
            uint64_t pos = DOVRA_TRY(tensor_scatter_write_position(starts[b], s, cap, circular_));
            std::memcpy(work.data() + (block * cap + pos) * run, ub.data() + (block * len + s) * run, run);
          }
        }
    }
    return write_output_bytes(y, work);
  }

 private:
  int64_t axis_;
  bool circular_;
};

}  // namespace

CreateResult create_tensor_scatter_kernel(const ir::Node& node, InputShapes) {
  bool circular = false;
  if (const ir::AttributeValue* m = node.attribute("mode"))
    if (std::optional<std::string_view> text = m->as_str()) {
      if (*text == "circular") circular = true;
      else if (*text != "linear")
        return err(kernel_failed(fmt::format(
            "TensorScatter: unsupported mode {} (expected \"linear\" or \"circular\")",
            support::debug_str(*text))));
    }
  const int64_t* a = lenient_int_attribute(node, "axis");
  return box_kernel(TensorScatterKernel(a != nullptr ? *a : -2, circular));
}

}  // namespace dovra::ep_cpu
