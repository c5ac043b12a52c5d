#include "dovra-ep-cpu/kernels/transpose/transpose_bytes.hpp"

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose_tiles.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

void check_region(uint64_t first, uint64_t len, uint64_t limit) {
  DOVRA_ASSERT(first <= limit && len <= limit - first, "transpose copy outside its buffer");
}

// Output rows [first_row, first_row + rows) of `inner` elements each, one
// element per step, reading through permuted strides.
template <size_t W>
void element_gather_rows(const std::byte* src, std::byte* dst, std::span<const uint64_t> out_dims,
                         std::span<const uint64_t> src_strides, uint64_t first_row, uint64_t rows) {
  if (rows == 0) return;
  size_t last = out_dims.size() - 1;
  uint64_t inner = out_dims[last], inner_stride = src_strides[last];
  // The outer index of the first row, and the source offset it starts at.
  std::vector<uint64_t> idx(last, 0);
  uint64_t base = 0;
  for (size_t axis = last, r = first_row; axis-- > 0;) {
    idx[axis] = r % out_dims[axis];
    r /= out_dims[axis];
    base += idx[axis] * src_strides[axis];
  }
  for (uint64_t row = 0;;) {
    const std::byte* s = src + base * W;
    std::byte* d = dst + row * inner * W;
    for (uint64_t k = 0; k < inner; ++k) std::memcpy(d + k * W, s + k * inner_stride * W, W);
    if (++row == rows) return;
    // Carry into the outer axes, moving the source base with them.
    size_t axis = last;
    for (;;) {
      DOVRA_ASSERT(axis > 0, "transpose element gather ran past its index space");
      --axis;
      base += src_strides[axis];
      if (++idx[axis] < out_dims[axis]) break;
      base -= out_dims[axis] * src_strides[axis];
      idx[axis] = 0;
    }
  }
}

template <size_t W>
void element_gather_w(const std::byte* src, std::byte* dst, uint64_t dst_len, std::span<const uint64_t> out_dims,
                      std::span<const uint64_t> src_strides) {
  uint64_t inner = out_dims.back();
  task_runtime::transpose_parallel_rows(
      dst_len / (inner * W), inner * W, dst_len, [&](uint64_t first_row, uint64_t first, uint64_t end) {
        element_gather_rows<W>(src, dst + first, out_dims, src_strides, first_row, (end - first) / (inner * W));
      });
}

void element_gather(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                    const CanonicalTranspose& c, uint64_t width) {
  std::vector<uint64_t> s = row_major_strides(c.dims);
  size_t k = c.dims.size();
  std::vector<uint64_t> od(k), ps(k);
  uint64_t reach = 0;
  for (size_t i = 0; i < k; ++i) {
    od[i] = c.dims[c.perm[i]];
    ps[i] = s[c.perm[i]];
    reach += (od[i] - 1) * ps[i];
  }
  check_region(reach * width, width, src_len);
  switch (width) {
    case 1: return element_gather_w<1>(src, dst, dst_len, od, ps);
    case 2: return element_gather_w<2>(src, dst, dst_len, od, ps);
    case 4: return element_gather_w<4>(src, dst, dst_len, od, ps);
    case 8: return element_gather_w<8>(src, dst, dst_len, od, ps);
    case 16: return element_gather_w<16>(src, dst, dst_len, od, ps);
    default: break;
  }
  std::vector<uint64_t> idx(k, 0);
  uint64_t n = 0;
  do {
    uint64_t off = 0;
    for (size_t i = 0; i < k; ++i) off += idx[i] * ps[i];
    std::memcpy(dst + n * width, src + off * width, width);
    ++n;
  } while (strided_index_increment(od, idx));
}

void block_gather(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                  const CanonicalTranspose& c, uint64_t width) {
  size_t k = c.dims.size();
  size_t t = 0;
  while (t < k && c.perm[k - 1 - t] == k - 1 - t) ++t;
  BlockGatherPlan plan;
  plan.block_bytes = width;
  for (size_t i = k - t; i < k; ++i) plan.block_bytes *= c.dims[i];
  std::vector<uint64_t> outer(c.dims.begin(), c.dims.begin() + static_cast<ptrdiff_t>(k - t));
  std::vector<uint64_t> s = row_major_strides(outer);
  for (size_t i = 0; i < k - t; ++i) {
    plan.outer_dims.push_back(c.dims[c.perm[i]]);
    plan.block_strides.push_back(s[c.perm[i]]);
  }
  plan.src = src;
  plan.src_len = src_len;
  uint64_t units = dst_len / plan.block_bytes;
  task_runtime::transpose_parallel_rows(
      units, plan.block_bytes, dst_len, [&](uint64_t first_block, uint64_t first, uint64_t end) {
        gather_blocks(plan, dst + first, end - first, first_block);
      });
}

}  // namespace

std::vector<uint64_t> permute_dims(std::span<const uint64_t> perm, std::span<const uint64_t> dims) {
  std::vector<uint64_t> out(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) out[i] = dims[perm[i]];
  return out;
}

CanonicalTranspose canonicalize_transpose(std::span<const uint64_t> dims,
                                          std::span<const uint64_t> perm) {
  // Kept (input axis, extent) pairs in output order.
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (uint64_t p : perm)
    if (dims[p] != 1) kept.emplace_back(p, dims[p]);
  // Renumber the kept axes 0..m-1 in input order.
  std::vector<uint64_t> axes;
  for (auto& [axis, extent] : kept) axes.push_back(axis);
  std::sort(axes.begin(), axes.end());
  for (auto& [axis, extent] : kept)
    axis = static_cast<uint64_t>(std::lower_bound(axes.begin(), axes.end(), axis) - axes.begin());
  // Merge runs that stay adjacent and in order: group = (last axis, extent).
  std::vector<std::pair<uint64_t, uint64_t>> groups;
  for (auto [axis, extent] : kept) {
    if (!groups.empty() && axis == groups.back().first + 1) {
      groups.back().first = axis;
      groups.back().second *= extent;
    } else {
      groups.emplace_back(axis, extent);
    }
  }
  // Renumber the groups in input order by their last axis.
  std::vector<uint64_t> order(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint64_t a, uint64_t b) { return groups[a].first < groups[b].first; });
  CanonicalTranspose c;
  c.dims.resize(groups.size());
  c.perm.resize(groups.size());
  for (size_t rank = 0; rank < order.size(); ++rank) {
    c.dims[rank] = groups[order[rank]].second;
    c.perm[order[rank]] = rank;
  }
  return c;
}

TransposeScheme choose_transpose_scheme(const CanonicalTranspose& c) {
  size_t k = c.dims.size();
  bool identity = true;
  for (size_t i = 0; i < k; ++i) identity = identity && c.perm[i] == i;
  if (k <= 1 || identity) return TransposeScheme::Copy;
  if (c.perm[k - 1] == k - 1) return TransposeScheme::BlockGather;
  if (k == 2) return TransposeScheme::Tiled2d;
  bool leading_in_place = true;
  for (size_t i = 0; i + 2 < k; ++i) leading_in_place = leading_in_place && c.perm[i] == i;
  if (leading_in_place && c.perm[k - 2] == k - 1 && c.perm[k - 1] == k - 2)
    return TransposeScheme::Batched2d;
  return TransposeScheme::ElementGather;
}

void transpose_bytes(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                     std::span<const uint64_t> dims, std::span<const uint64_t> perm,
                     uint64_t width) {
  DOVRA_ASSERT(src_len == dst_len && width != 0 && dst_len != 0, "transpose_bytes: bad buffers");
  CanonicalTranspose c = canonicalize_transpose(dims, perm);
  size_t k = c.dims.size();
  switch (choose_transpose_scheme(c)) {
    case TransposeScheme::Copy: std::memcpy(dst, src, dst_len); return;
    case TransposeScheme::BlockGather: return block_gather(src, src_len, dst, dst_len, c, width);
    case TransposeScheme::Tiled2d:
      return transpose_2d(src, src_len, dst, dst_len, c.dims[0], c.dims[1], width);
    case TransposeScheme::Batched2d: {
      uint64_t batch = 1;
      for (size_t i = 0; i + 2 < k; ++i) batch *= c.dims[i];
      uint64_t r = c.dims[k - 2], cols = c.dims[k - 1];
      return transpose_batched_2d(src, src_len, dst, dst_len, batch, r, cols, width,
                                  r * cols * width);
    }
    case TransposeScheme::ElementGather: return element_gather(src, src_len, dst, dst_len, c, width);
  }
}

void transpose_2d(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                  uint64_t rows, uint64_t cols, uint64_t width) {
  task_runtime::transpose_parallel_rows(
      cols, rows * width, dst_len, [&](uint64_t first_row, uint64_t first, uint64_t end) {
        transpose_tile_rows(src, src_len, dst + first, end - first, rows, cols, width, first_row);
      });
}

void transpose_batched_2d(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                          uint64_t batch, uint64_t rows, uint64_t cols, uint64_t width,
                          uint64_t matrix_bytes) {
  DOVRA_ASSERT(batch * matrix_bytes == dst_len, "transpose_batched_2d: size mismatch");
  task_runtime::transpose_parallel_rows(
      batch, matrix_bytes, dst_len, [&](uint64_t, uint64_t first, uint64_t end) {
        for (uint64_t off = first; off < end;) {
          uint64_t m = off / matrix_bytes;
          uint64_t within = off - m * matrix_bytes;  // 0 but for a range that starts mid-matrix
          uint64_t len = std::min(matrix_bytes - within, end - off);
          uint64_t row_bytes = rows * width;
          check_region(m * matrix_bytes, matrix_bytes, src_len);
          transpose_tile_rows(src + m * matrix_bytes, matrix_bytes, dst + off, len, rows, cols,
                              width, within / row_bytes);
          off += len;
        }
      });
}

void transpose_tile_rows(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                         uint64_t rows, uint64_t cols, uint64_t width, uint64_t first_row) {
  uint64_t row_bytes = rows * width;
  if (row_bytes == 0) return;
  uint64_t last_row = first_row + dst_len / row_bytes;
  DOVRA_ASSERT(last_row <= cols && rows * cols * width <= src_len,
               "transpose tile rows outside the matrix");
  tile_rows(src, dst, rows, cols, width, first_row, last_row);
}

void gather_blocks(const BlockGatherPlan& plan, std::byte* dst, uint64_t dst_len,
                   uint64_t first_block) {
  const uint64_t b = plan.block_bytes;
  size_t k = plan.outer_dims.size();
  std::vector<uint64_t> idx(k, 0);
  uint64_t rest = first_block;
  for (size_t i = k; i-- > 0;) {
    idx[i] = rest % plan.outer_dims[i];
    rest /= plan.outer_dims[i];
  }
  uint64_t written = 0;
  for (;;) {
    uint64_t block = 0;
    for (size_t i = 0; i < k; ++i) block += idx[i] * plan.block_strides[i];
    check_region(block * b, b, plan.src_len);
    check_region(written, b, dst_len);
    std::memcpy(dst + written, plan.src + block * b, b);
    written += b;
    if (written >= dst_len) return;
    if (!strided_index_increment(plan.outer_dims, idx)) return;
  }
}

}  // namespace dovra::ep_cpu
