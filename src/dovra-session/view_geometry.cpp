#include "dovra-session/view_geometry.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

std::optional<uint64_t> view_element_size(ir::DataType t) {
  switch (ir::data_type_code(t)) {
    case 0: case 8: case 21: case 22: case 23: case 25: case 26: return std::nullopt;
    case 15: return 16;
    case 7: case 11: case 13: case 14: return 8;
    case 1: case 6: case 12: return 4;
    case 4: case 5: case 10: case 16: return 2;
    default: return 1;
  }
}

SessionResult<void> check_view_fits_allocation(std::span<const uint64_t> dims,
                                               std::span<const int64_t> strides, uint64_t byte_offset,
                                               ir::DataType dtype, uint64_t backing_len) {
  auto elem = view_element_size(dtype);
  if (!elem) {
    Shape shape(dims.begin(), dims.end());
    auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, dims);
    if (!bytes) return support::err(SessionError{SessionError::ShapeOverflow{"sub-byte tensor view", shape}});
    uint64_t end = 0;
    if (__builtin_add_overflow(byte_offset, *bytes, &end))
      return support::err(SessionError{SessionError::ShapeOverflow{"sub-byte tensor view byte offset", shape}});
    if (end > backing_len)
      return support::err(SessionError(ep::EpError::invalid_view(
          fmt::format("sub-byte view needs {} bytes but backing allocation is {}", end, backing_len))));
    return support::ok;
  }
  return check_view_bytes(dims, strides, byte_offset, *elem, backing_len);
}

SessionResult<void> check_view_bytes(std::span<const uint64_t> dims, std::span<const int64_t> strides,
                                     uint64_t byte_offset, uint64_t elem, uint64_t backing_len) {
  auto checked = ep_cpu::check_view_addresses(dims, strides, byte_offset, elem, backing_len);
  if (checked.is_err()) return support::err(SessionError(checked.error()));
  return support::ok;
}

namespace {

struct RunPlan {
  std::vector<std::pair<uint64_t, int64_t>> outer;  // (dim, stride) of each outer axis
  uint64_t run_bytes = 0;
};

// Merges axes that are contiguous with their outer neighbour, so a view
// whose inner axes are dense is copied in long runs instead of elements.
RunPlan plan_runs(std::span<const uint64_t> dims, std::span<const int64_t> strides, uint64_t elem) {
  std::vector<std::pair<uint64_t, int64_t>> merged;
  size_t n = std::min(dims.size(), strides.size());
  for (size_t a = 0; a < n; ++a) {
    if (!merged.empty() && merged.back().second == static_cast<int64_t>(dims[a]) * strides[a]) {
      merged.back() = {merged.back().first * dims[a], strides[a]};
    } else {
      merged.emplace_back(dims[a], strides[a]);
    }
  }
  if (merged.empty()) merged.emplace_back(1, 0);
  RunPlan plan;
  if (merged.back().second == 1) {
    plan.run_bytes = elem * merged.back().first;
    merged.pop_back();
  } else {
    plan.run_bytes = elem;
  }
  plan.outer = std::move(merged);
  return plan;
}

}  // namespace

GatherSplit plan_gather_split(uint64_t runs, uint64_t run_bytes, uint64_t threads) {
  uint64_t total = 0;
  bool huge = __builtin_mul_overflow(runs, run_bytes, &total);
  if (threads < 2 || runs == 0 || (!huge && total < kParallelGatherMinBytes)) return {};
  GatherSplit split;
  // Parts of a run stay at least a cache line long.
  if (runs < threads) split.parts_per_run = std::min(threads / runs + (threads % runs != 0), std::max<uint64_t>(run_bytes / 64, 1));
  split.pieces = std::min(threads, runs * split.parts_per_run);
  if (split.pieces < 2) return {};
  return split;
}

namespace {

// Copies `n` runs of W bytes (run_bytes when W is 0) whose sources lie
// `step` bytes apart.
template <size_t W>
void copy_runs(std::byte* dst, const std::byte* src, int64_t step, uint64_t n, uint64_t run_bytes) {
  const uint64_t width = W != 0 ? W : run_bytes;
  for (uint64_t i = 0; i < n; ++i)
    std::memcpy(dst + i * width, src + static_cast<int64_t>(i) * step, W != 0 ? W : run_bytes);
}

using CopyRunsFn = void (*)(std::byte*, const std::byte*, int64_t, uint64_t, uint64_t);

CopyRunsFn copy_runs_for(uint64_t run_bytes) {
  switch (run_bytes) {
    case 1: return copy_runs<1>;
    case 2: return copy_runs<2>;
    case 4: return copy_runs<4>;
    case 8: return copy_runs<8>;
    case 16: return copy_runs<16>;
    default: return copy_runs<0>;
  }
}

// Source byte position of run `r`, the outer axes' counters decoded from
// the run index into `index` when one is given.
int64_t run_source_pos(const RunPlan& plan, uint64_t byte_offset, uint64_t elem, uint64_t r,
                       std::vector<uint64_t>* index = nullptr) {
  int64_t pos = static_cast<int64_t>(byte_offset);
  for (size_t a = plan.outer.size(); a-- > 0;) {
    uint64_t i = r % plan.outer[a].first;
    r /= plan.outer[a].first;
    if (index != nullptr) (*index)[a] = i;
    pos += static_cast<int64_t>(i) * plan.outer[a].second * static_cast<int64_t>(elem);
  }
  return pos;
}

bool run_inside(std::span<const std::byte> src, uint64_t run_bytes, int64_t at) {
  return at >= 0 && static_cast<uint64_t>(at) <= src.size() && run_bytes <= src.size() - static_cast<uint64_t>(at);
}

// Bytes [from, to) of run `r`, each run's ends checked against the source.
void gather_run_part(std::byte* dst, std::span<const std::byte> src, const RunPlan& plan, uint64_t byte_offset,
                     uint64_t elem, uint64_t r, uint64_t from, uint64_t to) {
  int64_t pos = run_source_pos(plan, byte_offset, elem, r);
  DOVRA_ASSERT(run_inside(src, plan.run_bytes, pos), "strided gather: read outside source");
  std::memcpy(dst, src.data() + pos + static_cast<int64_t>(from), to - from);
}

// Copies `count` consecutive runs, starting at run `first`, into `dst`. The
// counters of the outer axes and the starting source position come from
// the run index. Runs go a row of the innermost outer axis at a time; both
// ends of every row are checked against the source.
void gather_strided_runs(std::byte* dst, std::span<const std::byte> src, const RunPlan& plan, uint64_t byte_offset,
                         uint64_t elem, uint64_t first, uint64_t count) {
  const size_t axes = plan.outer.size();
  std::vector<uint64_t> index(axes, 0);
  int64_t pos = run_source_pos(plan, byte_offset, elem, first, &index);
  const auto step_bytes = [&](size_t a) { return plan.outer[a].second * static_cast<int64_t>(elem); };
  const auto inside = [&](int64_t at) { return run_inside(src, plan.run_bytes, at); };
  if (axes == 0) {
    DOVRA_ASSERT(count <= 1 && inside(pos), "strided gather: read outside source");
    if (count == 1) std::memcpy(dst, src.data() + pos, plan.run_bytes);
    return;
  }
  const CopyRunsFn copy = copy_runs_for(plan.run_bytes);
  const size_t inner = axes - 1;
  const int64_t inner_step = step_bytes(inner);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(count - done, plan.outer[inner].first - index[inner]);
    DOVRA_ASSERT(inside(pos) && inside(pos + static_cast<int64_t>(n - 1) * inner_step),
                 "strided gather: read outside source");
    copy(dst + done * plan.run_bytes, src.data() + pos, inner_step, n, plan.run_bytes);
    done += n;
    // Back to the row's start, then carry into the next axis out.
    pos -= static_cast<int64_t>(index[inner]) * inner_step;
    index[inner] = 0;
    for (size_t a = inner; a-- > 0;) {
      pos += step_bytes(a);
      if (++index[a] < plan.outer[a].first) break;
      pos -= step_bytes(a) * static_cast<int64_t>(plan.outer[a].first);
      index[a] = 0;
    }
  }
}

// When the view reads every element of one dense block exactly once in a
// permuted order (the view of a transpose), the block's row-major dims and
// the permutation that turns them into the view's dims.
struct DensePermutation {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> perm;
};

std::optional<DensePermutation> dense_permutation(std::span<const uint64_t> dims, std::span<const int64_t> strides) {
  if (dims.size() != strides.size()) return std::nullopt;
  // Unit axes read no second element; they drop out of the block.
  std::vector<size_t> axes;
  for (size_t a = 0; a < dims.size(); ++a)
    if (dims[a] != 1) axes.push_back(a);
  std::stable_sort(axes.begin(), axes.end(), [&](size_t x, size_t y) { return strides[x] > strides[y]; });
  int64_t expected = 1;
  for (size_t k = axes.size(); k-- > 0;) {
    if (strides[axes[k]] != expected) return std::nullopt;
    if (__builtin_mul_overflow(expected, static_cast<int64_t>(dims[axes[k]]), &expected)) return std::nullopt;
  }
  DensePermutation out;
  std::vector<uint64_t> position(dims.size(), 0);
  for (size_t p = 0; p < axes.size(); ++p) {
    out.dims.push_back(dims[axes[p]]);
    position[axes[p]] = p;
  }
  for (size_t a = 0; a < dims.size(); ++a)
    if (dims[a] != 1) out.perm.push_back(position[a]);
  return out;
}

}  // namespace

void gather_strided_bytes(std::span<std::byte> dst, std::span<const std::byte> src,
                          std::span<const uint64_t> dims, std::span<const int64_t> strides,
                          uint64_t byte_offset, uint64_t elem) {
  for (uint64_t d : dims)
    if (d == 0) return;
  RunPlan plan = plan_runs(dims, strides, elem);
  uint64_t runs = 1;
  for (const auto& [d, _] : plan.outer) runs *= d;
  DOVRA_ASSERT(dst.size() == runs * plan.run_bytes, "strided gather: destination size mismatch");
  // A permuted dense block (more than one run, so not a plain copy) goes
  // through the CPU provider's transpose engine: cache-blocked tiles and
  // whole blocks instead of one element at a time, spread over the task pool.
  if (runs >= 2 && !ep_cpu::task_runtime::inside_any_task_body()) {
    if (std::optional<DensePermutation> p = dense_permutation(dims, strides)) {
      DOVRA_ASSERT(byte_offset <= src.size() && dst.size() <= src.size() - byte_offset,
                   "strided gather: read outside source");
      ep_cpu::transpose_bytes(src.data() + byte_offset, dst.size(), dst.data(), dst.size(), p->dims, p->perm, elem);
      return;
    }
  }
  namespace tr = ep_cpu::task_runtime;
  if (!tr::inside_any_task_body() && plan_gather_split(runs, plan.run_bytes, 8).pieces > 1) {
    tr::RuntimeChoice choice = tr::choose_task_runtime();
    uint64_t threads = choice.kind == tr::RuntimeChoice::Kind::Inline ? 1 : choice.participants;
    const GatherSplit split = plan_gather_split(runs, plan.run_bytes, threads);
    if (split.pieces > 1) {
      const uint64_t parts = split.parts_per_run;
      auto task = [&](uint64_t j) {
        tr::UnitRange units = tr::balanced_task_range(j, split.pieces, runs * parts);
        if (parts == 1) {
          gather_strided_runs(dst.data() + units.first * plan.run_bytes, src, plan, byte_offset, elem, units.first,
                              units.end - units.first);
          return;
        }
        for (uint64_t u = units.first; u < units.end; ++u) {
          tr::UnitRange bytes = tr::balanced_task_range(u % parts, parts, plan.run_bytes);
          gather_run_part(dst.data() + (u / parts) * plan.run_bytes + bytes.first, src, plan, byte_offset, elem,
                          u / parts, bytes.first, bytes.end);
        }
      };
      auto all = [&] { gather_strided_runs(dst.data(), src, plan, byte_offset, elem, 0, runs); };
      tr::run_on(choice, split.pieces, task, all);
      return;
    }
  }
  gather_strided_runs(dst.data(), src, plan, byte_offset, elem, 0, runs);
}

void copy_dense_bytes(std::span<std::byte> dst, std::span<const std::byte> src) {
  DOVRA_ASSERT(dst.size() <= src.size(), "dense copy: read outside source");
  if (dst.empty()) return;
  const uint64_t dims[1] = {dst.size()};
  const int64_t strides[1] = {1};
  gather_strided_bytes(dst, src, dims, strides, 0, 1);
}

namespace {

// The stride of the axis before one of extent `d` whose stride is `running`.
int64_t next_stride(int64_t running, uint64_t d) {
  int64_t next = 0;
  if (__builtin_mul_overflow(running, static_cast<int64_t>(d), &next)) return std::numeric_limits<int64_t>::max();
  return next;
}

}  // namespace

void contiguous_strides_into(std::span<const uint64_t> dims, std::vector<int64_t>& out) {
  out.resize(dims.size());
  int64_t running = 1;
  for (size_t a = dims.size(); a-- > 0;) {
    out[a] = running;
    running = next_stride(running, dims[a]);
  }
}

std::vector<int64_t> contiguous_strides_of(std::span<const uint64_t> dims) {
  std::vector<int64_t> s;
  contiguous_strides_into(dims, s);
  return s;
}

bool has_contiguous_strides(std::span<const uint64_t> dims, std::span<const int64_t> strides) {
  if (dims.size() != strides.size()) return false;
  int64_t running = 1;
  for (size_t a = dims.size(); a-- > 0;) {
    if (strides[a] != running) return false;
    running = next_stride(running, dims[a]);
  }
  return true;
}

std::optional<std::vector<int64_t>> host_int_values(std::span<const uint8_t> bytes, ir::DataType t) {
  std::vector<int64_t> out;
  if (t == ir::DataType::Int32 && bytes.size() % 4 == 0) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
      int32_t v;
      std::memcpy(&v, bytes.data() + i, 4);
      out.push_back(v);
    }
  } else if (t == ir::DataType::Int64 && bytes.size() % 8 == 0) {
    out.resize(bytes.size() / 8);
    // An empty tensor's bytes may have no address; memcpy wants one even for 0.
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  } else if (t == ir::DataType::Bool) {
    for (uint8_t b : bytes) out.push_back(b != 0 ? 1 : 0);
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<double>> host_float_values(std::span<const uint8_t> bytes, ir::DataType t) {
  std::vector<double> out;
  if (t == ir::DataType::Float32 && bytes.size() % 4 == 0) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, bytes.data() + i, 4);
      out.push_back(v);
    }
  } else if (t == ir::DataType::Float64 && bytes.size() % 8 == 0) {
    out.resize(bytes.size() / 8);
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    return std::nullopt;
  }
  return out;
}

std::string dims_text(std::span<const uint64_t> dims) {
  return support::display_list(std::vector<uint64_t>(dims.begin(), dims.end()));
}

}  // namespace dovra::session
