// TopK: the K largest (or smallest) elements of every lane along one axis,
// with their positions, ordered by the IEEE totalOrder of the f32 values and
// ties by position, so the result is fully determined.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/selection/total_order.hpp"
#include "dovra-ep-cpu/kernels/selection/selection.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

class TopKKernel final : public CpuKernel<> {
 public:
  TopKKernel(int64_t axis, bool largest) : axis_(axis), largest_(largest) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("TopK", in.size(), 2, 2, out.size(), 2));
    const ep::TensorView& x = in[0];
    if (out[1].dtype != ir::DataType::Int64)
      return err(kernel_failed("TopK: indices output must be Int64"));
    if (out[0].dtype != x.dtype)
      return err(kernel_failed(fmt::format("TopK: values output dtype {} must match input dtype {}",
                                          ir::data_type_name(out[0].dtype),
                                          ir::data_type_name(x.dtype))));
    F32Input xv = DOVRA_TRY(kernel_input_as_f32("TopK", x));
    std::vector<int64_t> kv = DOVRA_TRY(read_index_input_i64(in[1]));
    if (kv.size() != 1 || kv[0] < 0) return err(kernel_failed("TopK: K must be a non-negative scalar"));
    auto k = static_cast<uint64_t>(kv[0]);
    auto a = support::normalize_axis(axis_, x.dims.size());
    if (!a) return err(kernel_failed("TopK: axis out of range"));
    uint64_t len = x.dims[*a];
    if (len < k) return err(kernel_failed("TopK: K exceeds selected axis"));
    uint64_t outer = 1, inner = 1;
    for (size_t i = 0; i < *a; ++i) outer *= x.dims[i];
    for (size_t i = *a + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
    uint64_t n = outer * k * inner;
    std::vector<float> values(n, 0.0f);
    std::vector<int64_t> indices(n, 0);
    std::span<const float> v = xv.values();
    if (n > 0) {
      std::vector<int32_t> keys(len);
      std::vector<uint64_t> pos(len);
      bool largest = largest_;
      for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t i = 0; i < inner; ++i) {
          for (uint64_t j = 0; j < len; ++j) {
            keys[j] = total_order_key(v[(o * len + j) * inner + i]);
            pos[j] = j;
          }
          // A strict order: key first (descending when largest), then the
          // lower position.
          auto before = [&](uint64_t p, uint64_t q) {
            if (keys[p] != keys[q]) return largest ? keys[p] > keys[q] : keys[p] < keys[q];
            return p < q;
          };
          if (k < len) std::nth_element(pos.begin(), pos.begin() + static_cast<ptrdiff_t>(k - 1), pos.end(), before);
          std::sort(pos.begin(), pos.begin() + static_cast<ptrdiff_t>(k), before);
          for (uint64_t r = 0; r < k; ++r) {
            uint64_t dst = (o * k + r) * inner + i;
            values[dst] = v[(o * len + pos[r]) * inner + i];
            indices[dst] = static_cast<int64_t>(pos[r]);
          }
        }
    }
    DOVRA_TRY(write_output_from_f32("TopK", out[0], values));
    std::vector<uint8_t> ib(indices.size() * 8);
    if (!ib.empty()) std::memcpy(ib.data(), indices.data(), ib.size());
    return write_output_bytes(out[1], ib);
  }

 private:
  int64_t axis_;
  bool largest_;
};

}  // namespace

CreateResult create_topk_kernel(const ir::Node& node, InputShapes) {
  const int64_t* a = lenient_int_attribute(node, "axis");
  const int64_t* l = lenient_int_attribute(node, "largest");
  return box_kernel(TopKKernel(a != nullptr ? *a : -1, l == nullptr || *l != 0));
}

}  // namespace dovra::ep_cpu
