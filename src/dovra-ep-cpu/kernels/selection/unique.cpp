// Unique: the distinct elements (or slices along one axis) of a tensor, with
// first positions, inverse positions and counts. Rows are compared typed
// from their raw bytes, so one path serves every supported element type;
// -0.0 equals +0.0 and all NaNs are one value above every number.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/selection/selection.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

template <class E>
E load_unique_element(const uint8_t* p) {
  E v;
  std::memcpy(&v, p, sizeof(E));
  return v;
}

// -1, 0 or 1; NaNs equal each other and exceed everything else.
template <class F>
int cmp_float(F a, F b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

template <class I>
int cmp_int(I a, I b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Compares one element of type `t` at `a` and `b`; Bool compares as bytes.
int compare_element(DT t, const uint8_t* a, const uint8_t* b) {
  int r = 0;
  visit_numeric_type(t == DT::Bool ? DT::Uint8 : t, [&](auto e) {
    using E = decltype(e);
    using S = typename E::Stored;
    S x = load_unique_element<S>(a), y = load_unique_element<S>(b);
    // Widening is exact, so comparing the widened values orders the 16-bit
    // patterns numerically.
    if constexpr (std::is_floating_point_v<typename E::Acc>)
      r = cmp_float(E::widen(x), E::widen(y));
    else
      r = cmp_int(x, y);
  });
  return r;
}

bool unique_type(DT t) { return t == DT::Bool || visit_numeric_type(t, [](auto) {}); }

ep::OwnedTensor i64_tensor(const std::vector<uint64_t>& v) {
  ep::OwnedTensor t;
  t.dtype = DT::Int64;
  t.dims = {v.size()};
  t.bytes.resize(v.size() * 8);
  for (size_t i = 0; i < v.size(); ++i) {
    auto s = static_cast<int64_t>(v[i]);
    std::memcpy(t.bytes.data() + i * 8, &s, 8);
  }
  return t;
}

// The executor passes an output nobody consumes as a view without storage.
bool unwanted(const ep::TensorViewMut& o) { return o.data == nullptr; }

constexpr const char* kSlotNames[] = {"Y", "indices", "inverse_indices", "counts"};

class UniqueKernel final : public CpuKernel<StridedInputs::First> {
 public:
  UniqueKernel(std::optional<int64_t> axis, bool sorted) : axis_(axis), sorted_(sorted) {}
  bool has_kernel_sized_outputs() const override { return true; }

  EpResult<std::vector<ep::OwnedTensor>> execute_kernel_sized(
      std::span<const ep::TensorView> in, std::span<const bool> requested) const override {
    return run_unique(in, requested);
  }

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    if (out.size() > 4)
      return err(kernel_failed(fmt::format(
          "Unique: expected 1 input and 1..=4 output slots, got {} inputs and {} slots", in.size(), out.size())));
    bool req[4] = {false, false, false, false};
    for (size_t i = 0; i < out.size(); ++i) req[i] = !unwanted(out[i]);
    std::span<const bool> requested(req, out.size());
    std::vector<ep::OwnedTensor> produced = DOVRA_TRY(run_unique(in, requested));
    if (produced.size() != out.size())
      return err(kernel_failed(fmt::format("Unique: internal output count mismatch: produced {}, expected {}",
                                          produced.size(), out.size())));
    for (size_t s = 0; s < out.size(); ++s) {
      const ep::OwnedTensor& t = produced[s];
      if (t.dtype == DT::Undefined) {
        if (unwanted(out[s])) continue;
        return err(kernel_failed(fmt::format("Unique: output slot {} was requested but not produced", s)));
      }
      const ep::TensorViewMut& o = out[s];
      if (o.dtype != t.dtype || !std::equal(o.dims.begin(), o.dims.end(), t.dims.begin(), t.dims.end()))
        return err(kernel_failed(fmt::format("Unique: {} must have dtype {} and shape {}, got {}{}", kSlotNames[s],
                                            ir::data_type_name(t.dtype), dims_text(t.dims),
                                            ir::data_type_name(o.dtype), dims_text(o.dims))));
      DOVRA_TRY(write_output_bytes(o, t.bytes));
    }
    return support::ok;
  }

 private:
  // One OwnedTensor per flag; an unrequested slot holds an Undefined tensor.
  EpResult<std::vector<ep::OwnedTensor>> run_unique(std::span<const ep::TensorView> in,
                                                    std::span<const bool> requested) const {
    if (in.size() != 1 || requested.empty() || requested.size() > 4)
      return err(kernel_failed(fmt::format(
          "Unique: expected 1 input and 1..=4 output slots, got {} inputs and {} slots", in.size(),
          requested.size())));
    if (!requested[0]) return err(kernel_failed("Unique: required output Y (slot 0) is absent"));
    const ep::TensorView& x = in[0];
    auto kind = x.device.device_type.kind;
    if (kind != ir::DeviceType::Kind::Cpu && kind != ir::DeviceType::Kind::Mlx) {
      std::string dev;
      ir::debug_write(dev, x.device);
      return err(kernel_failed(fmt::format(
          "Unique: kernel-sized output execution is host-only, but input 0 is on {}; place Unique on "
          "a host EP instead of copying device payloads implicitly",
          dev)));
    }
    if (!unique_type(x.dtype)) return err(unsupported_element_type_error("Unique", x.dtype));
    std::vector<uint8_t> bytes = DOVRA_TRY(read_input_bytes(x));
    uint64_t w = *ep::fixed_element_size(x.dtype);
    // Rows: R rows of `inner * outer` elements each; element e of row i in
    // outer block o sits at (o * R + i) * inner + e.
    uint64_t outer = 1, inner = 1, rows = bytes.size() / w;
    size_t a = 0;
    if (axis_) {
      auto r = static_cast<int64_t>(x.dims.size());
      int64_t v = *axis_ < 0 ? *axis_ + r : *axis_;
      if (v < 0 || v >= r)
        return err(kernel_failed(fmt::format("Unique: axis {} is out of range for rank {}", v, r)));
      a = static_cast<size_t>(v);
      rows = x.dims[a];
      for (size_t i = 0; i < a; ++i) outer *= x.dims[i];
      for (size_t i = a + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
    }
    uint64_t row_bytes = outer * inner * w;
    std::vector<uint8_t> row_data(rows * row_bytes);
    for (uint64_t i = 0; i < rows; ++i)
      for (uint64_t o = 0; o < outer; ++o)
        std::memcpy(row_data.data() + i * row_bytes + o * inner * w,
                    bytes.data() + (o * rows + i) * inner * w, inner * w);
    DT t = x.dtype;
    auto cmp_rows = [&](uint64_t p, uint64_t q) {
      const uint8_t* rp = row_data.data() + p * row_bytes;
      const uint8_t* rq = row_data.data() + q * row_bytes;
      for (uint64_t off = 0; off < row_bytes; off += w)
        if (int c = compare_element(t, rp + off, rq + off)) return c;
      return 0;
    };
    std::vector<uint64_t> order(rows);
    for (uint64_t i = 0; i < rows; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t p, uint64_t q) { return cmp_rows(p, q) < 0; });
    std::vector<uint64_t> first, counts, inverse(rows);
    for (uint64_t k = 0; k < rows; ++k) {
      uint64_t p = order[k];
      if (k == 0 || cmp_rows(order[k - 1], p) != 0) {
        first.push_back(p);
        counts.push_back(0);
      }
      ++counts.back();
      inverse[p] = first.size() - 1;
    }
    if (!sorted_) {
      std::vector<uint64_t> by_first(first.size());
      for (uint64_t d = 0; d < first.size(); ++d) by_first[d] = d;
      std::sort(by_first.begin(), by_first.end(), [&](uint64_t p, uint64_t q) { return first[p] < first[q]; });
      std::vector<uint64_t> renumber(first.size()), nf(first.size()), nc(first.size());
      for (uint64_t n = 0; n < by_first.size(); ++n) {
        renumber[by_first[n]] = n;
        nf[n] = first[by_first[n]];
        nc[n] = counts[by_first[n]];
      }
      for (uint64_t& v : inverse) v = renumber[v];
      first = std::move(nf);
      counts = std::move(nc);
    }
    uint64_t n = first.size();
    for (uint64_t v : first)
      if (v > static_cast<uint64_t>(INT64_MAX)) return err(kernel_failed("Unique: index exceeds i64 range"));
    std::vector<ep::OwnedTensor> result(requested.size());
    ep::OwnedTensor& y = result[0];
    y.dtype = t;
    if (axis_) {
      y.dims.assign(x.dims.begin(), x.dims.end());
      y.dims[a] = n;
    } else {
      y.dims = {n};
    }
    y.bytes.resize(n * row_bytes);
    for (uint64_t o = 0; o < outer; ++o)
      for (uint64_t d = 0; d < n; ++d)
        std::memcpy(y.bytes.data() + (o * n + d) * inner * w,
                    row_data.data() + first[d] * row_bytes + o * inner * w, inner * w);
    if (requested.size() > 1 && requested[1]) result[1] = i64_tensor(first);
    if (requested.size() > 2 && requested[2]) result[2] = i64_tensor(inverse);
    if (requested.size() > 3 && requested[3]) result[3] = i64_tensor(counts);
    return result;
  }

  std::optional<int64_t> axis_;
  bool sorted_;
};

}  // namespace

CreateResult create_unique_kernel(const ir::Node& node, InputShapes) {
  std::optional<int64_t> axis;
  if (const ir::AttributeValue* a = node.attribute("axis")) {
    const int64_t* v = a->as_int();
    if (v == nullptr) return err(kernel_failed("Unique: `axis` must be an integer"));
    axis = *v;
  }
  bool sorted = true;
  if (const ir::AttributeValue* a = node.attribute("sorted")) {
    const int64_t* v = a->as_int();
    if (v == nullptr) return err(kernel_failed("Unique: `sorted` must be an integer"));
    if (*v != 0 && *v != 1) return err(kernel_failed(fmt::format("Unique: `sorted` must be 0 or 1, got {}", *v)));
    sorted = *v == 1;
  }
  return box_kernel(UniqueKernel(axis, sorted));
}

}  // namespace dovra::ep_cpu
