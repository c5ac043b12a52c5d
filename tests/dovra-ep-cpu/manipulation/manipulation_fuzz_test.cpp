// Random shapes, layouts and indices (negative, out of range, extreme) for
// the manipulation kernels, checked against simple reference loops. A case
// either matches the reference or fails with an error; it never reads or
// writes out of bounds. Fixed seeds and small sizes keep this fast enough
// to run under AddressSanitizer on every change.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ir/graph.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Dims = std::vector<uint64_t>;
using Rng = std::mt19937_64;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

uint64_t count_of(const Dims& d) {
  uint64_t n = 1;
  for (uint64_t v : d) n *= v;
  return n;
}

// An Int32 tensor whose element at logical position p holds p's row-major
// number, stored in a random axis order so most views are strided.
struct Source {
  Dims dims;
  std::vector<int64_t> strides;
  std::vector<int32_t> storage;
  ep::TensorView view() const {
    return ep::TensorView::over(DT::Int32, dims, strides, storage.data(), storage.size() * 4);
  }
};

Source random_source(Rng& rng, const Dims& dims) {
  Source s{dims, std::vector<int64_t>(dims.size()), {}};
  std::vector<size_t> order(dims.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  int64_t acc = 1;
  for (size_t i = order.size(); i-- > 0;) {
    s.strides[order[i]] = acc;
    acc *= static_cast<int64_t>(dims[order[i]]);
  }
  s.storage.assign(std::max<uint64_t>(count_of(dims), 1), -7);
  Dims idx(dims.size(), 0);
  std::vector<uint64_t> rm = row_major_strides(dims);
  if (count_of(dims) == 0) return s;
  do {
    int64_t off = 0;
    uint64_t logical = 0;
    for (size_t k = 0; k < dims.size(); ++k) {
      off += static_cast<int64_t>(idx[k]) * s.strides[k];
      logical += idx[k] * rm[k];
    }
    s.storage[static_cast<size_t>(off)] = static_cast<int32_t>(logical);
  } while (strided_index_increment(dims, idx));
  return s;
}

Dims random_dims(Rng& rng, size_t max_rank, uint64_t max_dim) {
  size_t rank = std::uniform_int_distribution<size_t>(0, max_rank)(rng);
  Dims d(rank);
  for (uint64_t& v : d) v = std::uniform_int_distribution<uint64_t>(0, max_dim)(rng);
  return d;
}

// Indices mostly in range, some negative, some out of range or extreme.
int64_t random_index(Rng& rng, uint64_t dim) {
  int r = std::uniform_int_distribution<int>(0, 19)(rng);
  auto d = static_cast<int64_t>(dim);
  if (r == 0) return kMin;
  if (r == 1) return kMax;
  if (r == 2) return d;
  if (r == 3) return -d - 1;
  if (d == 0) return 0;
  return std::uniform_int_distribution<int64_t>(-d, d - 1)(rng);
}

struct Output {
  Dims dims;
  std::vector<int64_t> strides;
  std::vector<int32_t> values;
  explicit Output(Dims d) : dims(std::move(d)), values(std::max<uint64_t>(count_of(dims), 1), -99) {
    for (uint64_t s : row_major_strides(dims)) strides.push_back(static_cast<int64_t>(s));
  }
  ep::TensorViewMut view() {
    return ep::TensorViewMut::over(DT::Int32, dims, strides, values.data(), values.size() * 4);
  }
  std::vector<int32_t> logical() const { return {values.begin(), values.begin() + count_of(dims)}; }
};

// Views borrow their dims and strides, so the index views keep theirs in
// lists that live as long as the test binary (a few bytes per case).
ep::TensorView i64_view(const std::vector<int64_t>& v, const Dims& dims) {
  static const int64_t kNothing = 0;
  const void* p = v.empty() ? static_cast<const void*>(&kNothing) : v.data();
  static std::deque<Dims> kept_dims;
  static std::deque<std::vector<int64_t>> kept_strides;
  kept_dims.push_back(dims);
  kept_strides.emplace_back();
  for (uint64_t s : row_major_strides(dims)) kept_strides.back().push_back(static_cast<int64_t>(s));
  return ep::TensorView::over(DT::Int64, kept_dims.back(), kept_strides.back(), p, v.size() * 8);
}

std::unique_ptr<ep::Kernel> build(const char* op, std::map<std::string, Attr> attrs = {}) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "fuzz";
  node.op_type = op;
  node.attributes = std::move(attrs);
  auto k = provider->create_kernel(node, {}, 18);
  EXPECT_TRUE(k.is_ok());
  return std::move(k).value();
}

ep::EpResult<void> run(const ep::Kernel& k, std::vector<ep::TensorView> in, Output& o) {
  ep::TensorViewMut v = o.view();
  return k.execute(in, std::span<ep::TensorViewMut>(&v, 1));
}

// Logical row-major number of each element a strided view over a Source
// walks, by an independent per-element loop.
std::vector<int32_t> walk_view(const Source& s, const ep::ViewOutput& v) {
  std::vector<int32_t> out;
  if (count_of(v.dims) == 0) return out;
  Dims idx(v.dims.size(), 0);
  do {
    int64_t off = static_cast<int64_t>(v.byte_offset / 4);
    for (size_t k = 0; k < idx.size(); ++k) off += static_cast<int64_t>(idx[k]) * v.strides[k];
    EXPECT_TRUE(off >= 0 && static_cast<size_t>(off) < s.storage.size());
    if (off < 0 || static_cast<size_t>(off) >= s.storage.size()) return {};
    out.push_back(s.storage[static_cast<size_t>(off)]);
  } while (strided_index_increment(v.dims, idx));
  return out;
}

TEST(ManipulationFuzz, Transpose) {
  Rng rng(11);
  for (int iter = 0; iter < 300; ++iter) {
    Dims dims = random_dims(rng, 5, 6);
    Source s = random_source(rng, dims);
    std::vector<int64_t> perm(dims.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    if (iter % 10 == 0 && !perm.empty()) perm[0] = random_index(rng, dims.size());
    auto k = build("Transpose", {{"perm", Attr{perm}}});
    bool valid = true;
    Dims od;
    for (int64_t p : perm) {
      valid = valid && p >= 0 && static_cast<size_t>(p) < dims.size();
      if (valid) od.push_back(dims[static_cast<size_t>(p)]);
    }
    std::vector<int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) valid = valid && sorted[i] == static_cast<int64_t>(i);
    Output o(valid ? od : Dims{});
    auto r = run(*k, {s.view()}, o);
    ASSERT_EQ(r.is_ok(), valid) << dims_text(dims) << ints_text(perm);
    if (!valid) continue;
    std::vector<uint64_t> rm = row_major_strides(dims);
    std::vector<int32_t> expected;
    Dims idx(od.size(), 0);
    if (count_of(od) != 0) do {
        uint64_t src = 0;
        for (size_t i = 0; i < od.size(); ++i) src += idx[i] * rm[static_cast<size_t>(perm[i])];
        expected.push_back(static_cast<int32_t>(src));
      } while (strided_index_increment(od, idx));
    EXPECT_EQ(o.logical(), expected);
    std::vector<ep::TensorView> views{s.view()};
    auto v = k->try_view_output(views, {}, 1);
    ASSERT_TRUE(v.is_ok() && v.value().has_value());
    EXPECT_EQ(walk_view(s, v.value()->at(0)), expected);
  }
}

// The positions one axis takes, walked one step at a time: starts clamp
// into the axis, ends into [-1, d - 1] for negative steps.
std::vector<uint64_t> taken(uint64_t dim, int64_t start, int64_t end, int64_t step) {
  auto d = static_cast<__int128>(dim);
  __int128 b = start < 0 ? start + d : start, e = end < 0 ? end + d : end;
  std::vector<uint64_t> out;
  if (step > 0) {
    b = std::clamp<__int128>(b, 0, d);
    e = std::clamp<__int128>(e, 0, d);
    for (__int128 i = b; i < e; i += step) out.push_back(static_cast<uint64_t>(i));
  } else if (d > 0) {
    b = std::clamp<__int128>(b, 0, d - 1);
    e = std::clamp<__int128>(e, -1, d - 1);
    for (__int128 i = b; i > e; i += step) out.push_back(static_cast<uint64_t>(i));
  }
  return out;
}

// Reshape, Flatten and Squeeze copy a strided input into a dense output in
// logical order, whatever the axis order of its storage.
TEST(ManipulationFuzz, ReshapesOfStridedViewsKeepLogicalOrder) {
  Rng rng(17);
  for (const char* op : {"Reshape", "Flatten", "Squeeze"}) {
    auto k = build(op);
    for (int c = 0; c < 200; ++c) {
      Source src = random_source(rng, random_dims(rng, 5, 5));
      Output o(Dims{count_of(src.dims)});
      ASSERT_TRUE(run(*k, {src.view()}, o).is_ok()) << op;
      std::vector<int32_t> want(count_of(src.dims));
      std::iota(want.begin(), want.end(), 0);
      EXPECT_EQ(o.logical(), want) << op << " case " << c;
    }
  }
}

TEST(ManipulationFuzz, Slice) {
  Rng rng(23);
  auto k = build("Slice");
  const int64_t steps_pool[] = {1, 1, 2, 3, -1, -2, -3, kMax, kMin, 0};
  for (int iter = 0; iter < 400; ++iter) {
    Dims dims = random_dims(rng, 4, 5);
    Source s = random_source(rng, dims);
    size_t n = dims.empty() ? 0 : std::uniform_int_distribution<size_t>(0, dims.size())(rng);
    std::vector<int64_t> starts, ends, axes, steps;
    for (size_t i = 0; i < n; ++i) {
      int64_t a = std::uniform_int_distribution<int64_t>(-static_cast<int64_t>(dims.size()) - 1,
                                                         static_cast<int64_t>(dims.size()))(rng);
      axes.push_back(a);
      uint64_t dim = a >= -static_cast<int64_t>(dims.size()) && a < static_cast<int64_t>(dims.size())
                         ? dims[static_cast<size_t>(a < 0 ? a + static_cast<int64_t>(dims.size()) : a)]
                         : 3;
      starts.push_back(random_index(rng, dim));
      ends.push_back(random_index(rng, dim + 1));
      steps.push_back(steps_pool[std::uniform_int_distribution<size_t>(0, 9)(rng)]);
    }
    // The reference: the taken positions per axis, later entries winning.
    std::vector<std::vector<uint64_t>> per_axis;
    for (uint64_t d : dims) {
      std::vector<uint64_t> all(d);
      std::iota(all.begin(), all.end(), 0);
      per_axis.push_back(all);
    }
    bool valid = true;
    for (size_t i = 0; i < n; ++i) {
      int64_t a = axes[i] < 0 ? axes[i] + static_cast<int64_t>(dims.size()) : axes[i];
      if (a < 0 || a >= static_cast<int64_t>(dims.size()) || steps[i] == 0) { valid = false; break; }
      per_axis[static_cast<size_t>(a)] = taken(dims[static_cast<size_t>(a)], starts[i], ends[i], steps[i]);
    }
    Dims od;
    for (const auto& t : per_axis) od.push_back(t.size());
    Output o(valid ? od : Dims{});
    Dims d1{n};
    std::vector<ep::TensorView> in{s.view(), i64_view(starts, d1), i64_view(ends, d1),
                                   i64_view(axes, d1), i64_view(steps, d1)};
    auto r = run(*k, in, o);
    ASSERT_EQ(r.is_ok(), valid) << (r.is_ok() ? "" : r.error().display());
    if (!valid) continue;
    std::vector<int32_t> expected;
    std::vector<uint64_t> rm = row_major_strides(dims);
    Dims idx(od.size(), 0);
    if (count_of(od) != 0) do {
        uint64_t src = 0;
        for (size_t k2 = 0; k2 < od.size(); ++k2) src += per_axis[k2][idx[k2]] * rm[k2];
        expected.push_back(static_cast<int32_t>(src));
      } while (strided_index_increment(od, idx));
    EXPECT_EQ(o.logical(), expected);
    auto v = k->try_view_output(in, {}, 1);
    ASSERT_TRUE(v.is_ok());
    if (v.value()) EXPECT_EQ(walk_view(s, v.value()->at(0)), expected);
    else EXPECT_EQ(count_of(od), 0u);
  }
}

TEST(ManipulationFuzz, Gathers) {
  Rng rng(37);
  for (int iter = 0; iter < 400; ++iter) {
    Dims dims = random_dims(rng, 3, 4);
    if (dims.empty()) dims.push_back(3);
    Source s = random_source(rng, dims);
    auto r = static_cast<int64_t>(dims.size());
    int64_t axis = std::uniform_int_distribution<int64_t>(-r - 1, r)(rng);
    size_t a = static_cast<size_t>(axis < 0 ? axis + r : axis);
    bool axis_ok = axis >= -r && axis < r;
    Dims idims = random_dims(rng, 2, 3);
    std::vector<int64_t> idx(count_of(idims));
    for (int64_t& v : idx) v = random_index(rng, axis_ok ? dims[a] : 2);
    // Gather reference.
    std::vector<uint64_t> rm = row_major_strides(dims);
    bool valid = axis_ok;
    Dims od;
    if (valid) {
      od.assign(dims.begin(), dims.begin() + static_cast<ptrdiff_t>(a));
      od.insert(od.end(), idims.begin(), idims.end());
      od.insert(od.end(), dims.begin() + static_cast<ptrdiff_t>(a) + 1, dims.end());
      uint64_t outer = count_of(Dims(dims.begin(), dims.begin() + static_cast<ptrdiff_t>(a)));
      for (int64_t v : idx)
        valid = valid && (outer == 0 || (v >= -static_cast<int64_t>(dims[a]) && v < static_cast<int64_t>(dims[a])));
    }
    Output o(valid ? od : Dims{});
    auto res = run(*build("Gather", {{"axis", Attr{axis}}}), {s.view(), i64_view(idx, idims)}, o);
    ASSERT_EQ(res.is_ok(), valid) << (res.is_ok() ? "" : res.error().display());
    if (valid) {
      std::vector<int32_t> expected;
      Dims p(od.size(), 0);
      if (count_of(od) != 0) do {
          uint64_t src = 0;
          for (size_t k = 0; k < a; ++k) src += p[k] * rm[k];
          uint64_t flat = 0, stride = 1;
          for (size_t k = idims.size(); k-- > 0;) { flat += p[a + k] * stride; stride *= idims[k]; }
          int64_t v = idx[flat];
          src += static_cast<uint64_t>(v < 0 ? v + static_cast<int64_t>(dims[a]) : v) * rm[a];
          for (size_t k = a + 1; k < dims.size(); ++k) src += p[k - 1 + idims.size()] * rm[k];
          expected.push_back(static_cast<int32_t>(src));
        } while (strided_index_increment(od, p));
      EXPECT_EQ(o.logical(), expected);
    }
    // GatherElements with an index tensor of the data's rank.
    Dims edims = dims;
    for (size_t k = 0; k < edims.size(); ++k)
      edims[k] = std::uniform_int_distribution<uint64_t>(0, dims[k] + (k == a ? 2 : 0))(rng);
    std::vector<int64_t> eidx(count_of(edims));
    for (int64_t& v : eidx) v = random_index(rng, axis_ok ? dims[a] : 2);
    bool evalid = axis_ok;
    for (int64_t v : eidx)
      evalid = evalid && v >= -static_cast<int64_t>(dims[a]) && v < static_cast<int64_t>(dims[a]);
    Output eo(evalid ? edims : Dims{});
    auto er = run(*build("GatherElements", {{"axis", Attr{axis}}}), {s.view(), i64_view(eidx, edims)}, eo);
    ASSERT_EQ(er.is_ok(), evalid) << (er.is_ok() ? "" : er.error().display());
    if (evalid) {
      std::vector<int32_t> expected;
      Dims p(edims.size(), 0);
      size_t n = 0;
      if (count_of(edims) != 0) do {
          uint64_t src = 0;
          for (size_t k = 0; k < dims.size(); ++k) {
            int64_t v = eidx[n];
            uint64_t c = k == a ? static_cast<uint64_t>(v < 0 ? v + static_cast<int64_t>(dims[a]) : v) : p[k];
            src += c * rm[k];
          }
          ++n;
          expected.push_back(static_cast<int32_t>(src));
        } while (strided_index_increment(edims, p));
      EXPECT_EQ(eo.logical(), expected);
    }
    // GatherND without batch dims.
    uint64_t t = std::uniform_int_distribution<uint64_t>(0, dims.size() + 1)(rng);
    Dims ndims{std::uniform_int_distribution<uint64_t>(0, 3)(rng), t};
    std::vector<int64_t> nidx(count_of(ndims));
    for (size_t i = 0; i < nidx.size(); ++i) nidx[i] = random_index(rng, t <= dims.size() ? dims[i % t] : 2);
    bool nvalid = t <= dims.size();
    for (size_t i = 0; nvalid && i < nidx.size(); ++i) {
      auto d = static_cast<int64_t>(dims[i % t]);
      nvalid = nidx[i] >= -d && nidx[i] < d;
    }
    Dims nod{ndims[0]};
    if (nvalid) nod.insert(nod.end(), dims.begin() + static_cast<ptrdiff_t>(t), dims.end());
    Output no(nvalid ? nod : Dims{});
    auto nr = run(*build("GatherND"), {s.view(), i64_view(nidx, ndims)}, no);
    ASSERT_EQ(nr.is_ok(), nvalid) << (nr.is_ok() ? "" : nr.error().display());
    if (nvalid) {
      std::vector<int32_t> expected;
      uint64_t slice = count_of(Dims(dims.begin() + static_cast<ptrdiff_t>(t), dims.end()));
      for (uint64_t j = 0; j < ndims[0]; ++j) {
        uint64_t start = 0;
        for (uint64_t k = 0; k < t; ++k) {
          int64_t v = nidx[j * t + k];
          start += static_cast<uint64_t>(v < 0 ? v + static_cast<int64_t>(dims[k]) : v) * rm[k];
        }
        for (uint64_t e = 0; e < slice; ++e) expected.push_back(static_cast<int32_t>(start + e));
      }
      EXPECT_EQ(no.logical(), expected);
    }
  }
}

// Reference source coordinate of one padded position, by bouncing step by
// step for reflect (independent of the closed form the kernel uses).
int64_t pad_source(const std::string& mode, int64_t c, int64_t d) {
  if (mode == "constant") return c < 0 || c >= d ? -1 : c;
  if (mode == "edge") return std::clamp<int64_t>(c, 0, d - 1);
  if (mode == "wrap") return ((c % d) + d) % d;
  if (d == 1) return 0;
  while (c < 0 || c >= d) c = c < 0 ? -c : 2 * (d - 1) - c;
  return c;
}

TEST(ManipulationFuzz, Pad) {
  Rng rng(53);
  const char* modes[] = {"constant", "reflect", "edge", "wrap"};
  for (int iter = 0; iter < 400; ++iter) {
    Dims dims = random_dims(rng, 3, 4);
    Source s = random_source(rng, dims);
    std::string mode = modes[iter % 4];
    std::vector<int64_t> pads(2 * dims.size());
    for (int64_t& p : pads) p = std::uniform_int_distribution<int64_t>(-3, 6)(rng);
    if (iter % 37 == 0 && !pads.empty()) pads[0] = iter % 2 ? kMax : kMin;
    bool valid = true;
    Dims od;
    for (size_t i = 0; i < dims.size(); ++i) {
      __int128 o = static_cast<__int128>(pads[i]) + dims[i] + pads[dims.size() + i];
      if (o < 0 || o > 64 || (o > 0 && mode != "constant" && dims[i] == 0)) valid = false;
      od.push_back(valid ? static_cast<uint64_t>(o) : 0);
    }
    Output o(valid ? od : Dims{});
    int32_t fill = -5;
    ep::TensorView c = ep::TensorView::over(DT::Int32, {}, {}, &fill, 4);
    std::vector<ep::TensorView> in{s.view(), i64_view(pads, Dims{pads.size()}), c};
    auto r = run(*build("Pad", {{"mode", Attr{mode}}}), in, o);
    ASSERT_EQ(r.is_ok(), valid) << mode << " " << dims_text(dims) << ints_text(pads);
    if (!valid) continue;
    std::vector<uint64_t> rm = row_major_strides(dims);
    std::vector<int32_t> expected;
    Dims p(od.size(), 0);
    if (count_of(od) != 0) do {
        int64_t src = 0;
        for (size_t k = 0; k < od.size() && src >= 0; ++k) {
          int64_t cc = pad_source(mode, static_cast<int64_t>(p[k]) - pads[k], static_cast<int64_t>(dims[k]));
          src = cc < 0 ? -1 : src + cc * static_cast<int64_t>(rm[k]);
        }
        expected.push_back(src < 0 ? fill : static_cast<int32_t>(src));
      } while (strided_index_increment(od, p));
    EXPECT_EQ(o.logical(), expected) << mode << " " << dims_text(dims) << ints_text(pads);
  }
}

TEST(ManipulationFuzz, ExpandConcatSplit) {
  Rng rng(71);
  for (int iter = 0; iter < 300; ++iter) {
    Dims od = random_dims(rng, 4, 4);
    Dims id;
    size_t drop = std::uniform_int_distribution<size_t>(0, od.size())(rng);
    for (size_t j = drop; j < od.size(); ++j) id.push_back(std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 1 : od[j]);
    if (iter % 7 == 0) id.insert(id.begin(), 2);  // sometimes more axes than the output
    if (iter % 11 == 0 && !id.empty()) id.back() += 1;
    Source s = random_source(rng, id);
    bool valid = id.size() <= od.size();
    for (size_t k = 0; valid && k < id.size(); ++k) {
      uint64_t o = od[od.size() - id.size() + k];
      valid = id[k] == o || id[k] == 1;
    }
    Output o(od);
    std::vector<int64_t> shape(od.begin(), od.end());
    auto r = run(*build("Expand"), {s.view(), i64_view(shape, Dims{shape.size()})}, o);
    ASSERT_EQ(r.is_ok(), valid) << dims_text(id) << " to " << dims_text(od);
    if (valid && count_of(od) != 0) {
      std::vector<uint64_t> rm = row_major_strides(id);
      std::vector<int32_t> expected;
      Dims p(od.size(), 0);
      do {
        uint64_t src = 0;
        for (size_t k = 0; k < id.size(); ++k)
          src += (id[k] == 1 ? 0 : p[od.size() - id.size() + k]) * rm[k];
        expected.push_back(static_cast<int32_t>(src));
      } while (strided_index_increment(od, p));
      EXPECT_EQ(o.logical(), expected);
    }
    // Concat of strided pieces, then Split back into them.
    if (od.empty()) continue;
    size_t axis = std::uniform_int_distribution<size_t>(0, od.size() - 1)(rng);
    std::vector<Source> parts;
    Dims total = od;
    total[axis] = 0;
    for (int i = 0; i < 3; ++i) {
      Dims d = od;
      d[axis] = std::uniform_int_distribution<uint64_t>(0, 3)(rng);
      total[axis] += d[axis];
      parts.push_back(random_source(rng, d));
    }
    Output joined(total);
    std::vector<ep::TensorView> views;
    for (const Source& p : parts) views.push_back(p.view());
    auto cr = run(*build("Concat", {{"axis", Attr{static_cast<int64_t>(axis)}}}), views, joined);
    ASSERT_TRUE(cr.is_ok()) << cr.error().display();
    std::vector<Output> pieces;
    for (const Source& p : parts) pieces.emplace_back(p.dims);
    std::vector<ep::TensorViewMut> outs;
    for (Output& p : pieces) outs.push_back(p.view());
    std::vector<int64_t> sizes;
    for (const Source& p : parts) sizes.push_back(static_cast<int64_t>(p.dims[axis]));
    ep::TensorView jv = ep::TensorView::over(DT::Int32, joined.dims, joined.strides, joined.values.data(), joined.values.size() * 4);
    std::vector<ep::TensorView> sin{jv, i64_view(sizes, Dims{3})};
    auto sr = build("Split", {{"axis", Attr{static_cast<int64_t>(axis)}}})->execute(sin, outs);
    ASSERT_TRUE(sr.is_ok()) << sr.error().display();
    for (size_t i = 0; i < 3; ++i) {
      std::vector<int32_t> expected(count_of(parts[i].dims));
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(pieces[i].logical(), expected);
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
