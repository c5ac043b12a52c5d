#include "dovra-ep-cpu/kernels/strided/strided_reads.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <new>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using i128 = __int128;

ep::EpError op_failed(std::string_view op, std::string text) {
  return kernel_failed(fmt::format("{}: {}", op, text));
}

// Reads every element of a view whose geometry was checked, in logical
// order, converting each stored T to Out.
template <class T, class Out>
EpResult<std::vector<Out>> read_checked(std::string_view op, const ep::TensorView& view,
                                        std::string_view name) {
  DOVRA_TRY(view.check_raw_layout());
  const uint64_t count = DOVRA_TRY(strided_element_count(op, view.dims, sizeof(T), name));
  DOVRA_TRY(check_view_addresses(view.dims, view.strides, view.byte_offset, sizeof(T), view.extent));
  std::vector<Out> out;
  if (count == 0) return out;
  try {
    out.reserve(count);
  } catch (const std::bad_alloc&) {
    return err(op_failed(op, fmt::format("failed to allocate {} elements for {}", count, name)));
  }
  const std::byte* base = view.data + view.byte_offset;
  for_each_offset(view.dims, view.strides, [&](int64_t off) {
    T v;
    std::memcpy(&v, base + off * static_cast<int64_t>(sizeof(T)), sizeof(T));
    out.push_back(static_cast<Out>(v));
  });
  return out;
}

}  // namespace

std::optional<std::pair<i128, i128>> view_byte_reach(std::span<const uint64_t> dims,
                                                     std::span<const int64_t> strides,
                                                     uint64_t byte_offset, uint64_t esize) {
  for (uint64_t d : dims)
    if (d == 0) return std::pair<i128, i128>{0, 0};
  // The reach below and above the first element, kept apart so that a
  // negative stride cannot hide an overrun on another axis.
  i128 low = 0, high = 0, first = 0, end = 0;
  bool overflow = false;
  for (size_t a = 0; a < dims.size() && a < strides.size(); ++a) {
    i128 reach = 0;
    overflow |= __builtin_mul_overflow(static_cast<i128>(dims[a] - 1), static_cast<i128>(strides[a]), &reach);
    overflow |= __builtin_add_overflow(reach < 0 ? low : high, reach, reach < 0 ? &low : &high);
  }
  i128 scaled_low = 0, scaled_high = 0;
  overflow |= __builtin_mul_overflow(low, static_cast<i128>(esize), &scaled_low);
  overflow |= __builtin_add_overflow(static_cast<i128>(byte_offset), scaled_low, &first);
  overflow |= __builtin_mul_overflow(high + 1, static_cast<i128>(esize), &scaled_high);
  overflow |= __builtin_add_overflow(static_cast<i128>(byte_offset), scaled_high, &end);
  if (overflow) return std::nullopt;
  return std::pair{first, end};
}

EpResult<void> check_view_addresses(std::span<const uint64_t> dims, std::span<const int64_t> strides,
                                    uint64_t byte_offset, uint64_t esize, uint64_t backing_bytes) {
  if (dims.size() != strides.size())
    return err(ep::EpError::invalid_view(
        fmt::format("rank mismatch: shape {} dims, strides {}", dims.size(), strides.size())));
  for (uint64_t d : dims)
    if (d == 0) return support::ok;  // an empty view addresses nothing
  auto reach = view_byte_reach(dims, strides, byte_offset, esize);
  if (!reach)
    return err(ep::EpError::invalid_view(
        fmt::format("view address computation overflowed (shape {}, strides {}, byte_offset {}, esize {})",
                    dims_text(dims), ints_text(strides), byte_offset, esize)));
  auto [first, end] = *reach;
  if (first < 0 || end > static_cast<i128>(backing_bytes))
    return err(ep::EpError::invalid_view(fmt::format("view addresses bytes [{}, {}) outside backing allocation [0, {})",
                                                     first, end, backing_bytes)));
  return support::ok;
}

EpResult<void> require_float32_dtype(std::string_view op, std::string_view name, ir::DataType dtype) {
  if (dtype == ir::DataType::Float32) return support::ok;
  return err(op_failed(op, fmt::format("{} must have dtype {}, got {}", name, "Float32", ir::data_type_name(dtype))));
}

EpResult<void> require_index_dtype(std::string_view op, std::string_view name, ir::DataType dtype) {
  if (dtype == ir::DataType::Int32 || dtype == ir::DataType::Int64) return support::ok;
  return err(op_failed(op, fmt::format("{} must have dtype Int32 or Int64, got {}", name, ir::data_type_name(dtype))));
}

EpResult<std::array<uint64_t, 4>> require_rank4(std::string_view op, std::string_view name,
                                                std::span<const uint64_t> dims) {
  if (dims.size() != 4) return err(op_failed(op, fmt::format("{} must be rank 4, got shape {}", name, dims_text(dims))));
  return std::array<uint64_t, 4>{dims[0], dims[1], dims[2], dims[3]};
}

EpResult<uint64_t> strided_element_count(std::string_view op, std::span<const uint64_t> dims, uint64_t esize,
                                         std::string_view name) {
  uint64_t count = 1, bytes = 0;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(count, d, &count))
      return err(op_failed(op, fmt::format("{} element count overflow for shape {}", name, dims_text(dims))));
  if (__builtin_mul_overflow(count, esize, &bytes) || bytes > static_cast<uint64_t>(INT64_MAX))
    return err(op_failed(
        op, fmt::format("{} byte count overflow or exceeds isize::MAX for shape {}", name, dims_text(dims))));
  return count;
}

EpResult<uint64_t> strided_record_count(std::string_view op, std::span<const uint64_t> dims,
                                        std::string_view name) {
  if (auto n = checked_product(dims)) return *n;
  return err(op_failed(op, fmt::format("{} overflow for shape {}", name, dims_text(dims))));
}

EpResult<std::vector<float>> read_strided_f32(std::string_view op, const ep::TensorView& view,
                                              std::string_view name) {
  DOVRA_TRY(require_float32_dtype(op, name, view.dtype));
  return read_checked<float, float>(op, view, name);
}

EpResult<std::vector<int64_t>> read_strided_index_i64(std::string_view op, const ep::TensorView& view,
                                                      std::string_view name) {
  DOVRA_TRY(require_index_dtype(op, name, view.dtype));
  if (view.dtype == ir::DataType::Int32) return read_checked<int32_t, int64_t>(op, view, name);
  return read_checked<int64_t, int64_t>(op, view, name);
}

}  // namespace dovra::ep_cpu
