// The normalisation, softmax, reduction, arg-reduction and Clip kernels read
// non-contiguous inputs themselves: each answers accepts_strided_input as
// its operator allows, and a transposed, sliced or stride-0 view of every
// input gives the bits its contiguous copy gives.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ir/graph.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;

// One operand: its logical dims and row-major values; Int64 operands (axes)
// stay contiguous, they are not data.
struct Operand {
  std::vector<uint64_t> dims;
  std::vector<float> values;
  std::vector<int64_t> ints;  // an Int64 operand when non-empty
};

struct Case {
  const char* op;
  const char* domain;
  uint64_t opset;
  std::vector<Operand> inputs;
  std::vector<uint64_t> out_dims;
  std::map<std::string, Attr> attrs;
  std::vector<bool> strided_ok;  // the expected answer per input
  DT out_type = DT::Float32;
};

uint64_t count(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

Operand data(std::vector<uint64_t> dims, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Operand o{dims, std::vector<float>(count(dims)), {}};
  for (float& v : o.values) v = d(rng);
  return o;
}

Operand axes(std::vector<int64_t> a) { return Operand{{a.size()}, {}, std::move(a)}; }

// Storage and strides of an operand: row-major, or a view over other
// storage: rank >= 2 as the transpose of its last two axes, rank 1 as every
// second element of a buffer twice as long.
struct Stored {
  std::vector<float> storage;
  std::vector<int64_t> strides;
};

// Broadcast: axis 0 read with stride 0 over a storage holding its first
// slice (the caller made every slice equal to it).
enum class Layout { Dense, View, Broadcast };

Stored store(const Operand& o, Layout layout) {
  const std::vector<uint64_t>& d = o.dims;
  size_t r = d.size();
  Stored s{o.values, std::vector<int64_t>(r)};
  int64_t acc = 1;
  for (size_t i = r; i-- > 0;) {
    s.strides[i] = acc;
    acc *= static_cast<int64_t>(d[i]);
  }
  if (layout == Layout::Dense || r == 0) return s;
  if (layout == Layout::Broadcast) {
    if (d[0] < 2) return s;
    s.storage.resize(o.values.size() / d[0]);
    s.strides[0] = 0;
    return s;
  }
  if (r == 1) {
    s.storage.assign(2 * d[0], -7.0f);
    for (uint64_t i = 0; i < d[0]; ++i) s.storage[2 * i] = o.values[i];
    s.strides[0] = 2;
    return s;
  }
  // Storage laid out with the last two axes swapped.
  uint64_t a = d[r - 2], b = d[r - 1], blocks = count(d) / (a * b);
  for (uint64_t k = 0; k < blocks; ++k)
    for (uint64_t i = 0; i < a; ++i)
      for (uint64_t j = 0; j < b; ++j) s.storage[k * a * b + j * a + i] = o.values[k * a * b + i * b + j];
  s.strides[r - 2] = 1;
  s.strides[r - 1] = static_cast<int64_t>(a);
  return s;
}

// Output bytes of the case with every float input laid out as given.
std::vector<uint8_t> run_case(const Case& c, const ep::Kernel& k, Layout layout) {
  std::vector<Stored> stored;
  std::vector<ep::TensorView> in;
  stored.reserve(c.inputs.size());
  for (const Operand& o : c.inputs) {
    if (!o.ints.empty()) {
      stored.push_back(Stored{{}, {1}});
      in.push_back(ep::TensorView::over(DT::Int64, o.dims, stored.back().strides, o.ints.data(),
                                        o.ints.size() * 8));
      continue;
    }
    stored.push_back(store(o, layout));
    const Stored& s = stored.back();
    in.push_back(ep::TensorView::over(DT::Float32, o.dims, s.strides, s.storage.data(),
                                      s.storage.size() * 4));
  }
  size_t width = c.out_type == DT::Int64 ? 8 : 4;
  std::vector<uint8_t> y(count(c.out_dims) * width, 0xAB);
  std::vector<int64_t> ys(c.out_dims.size());
  int64_t acc = 1;
  for (size_t i = c.out_dims.size(); i-- > 0;) {
    ys[i] = acc;
    acc *= static_cast<int64_t>(c.out_dims[i]);
  }
  std::vector<ep::TensorViewMut> out{
      ep::TensorViewMut::over(c.out_type, c.out_dims, ys, y.data(), y.size())};
  auto r = k.execute(in, out);
  EXPECT_TRUE(r) << c.op << ": " << (r ? "" : r.error().display());
  return y;
}

std::vector<Case> cases() {
  const std::vector<bool> all2{true, true}, all3{true, true, true};
  Operand x35 = data({3, 5}, 1), s5 = data({5}, 2), b5 = data({5}, 3);
  Operand x46 = data({4, 6}, 4), x238 = data({2, 3, 8}, 5), skip238 = data({2, 3, 8}, 6);
  Operand g8 = data({8}, 7), bt8 = data({8}, 8), bi8 = data({8}, 9);
  Operand lo = {{}, {-0.5f}, {}}, hi = {{}, {0.75f}, {}};
  return {
      {"BatchNormalization", "", 15,
       {data({2, 3, 4}, 10), data({3}, 11), data({3}, 12), data({3}, 13), data({3}, 14, 0.5f, 2.5f)},
       {2, 3, 4}, {}, {true, true, true, true, true}},
      {"InstanceNormalization", "", 6, {data({2, 3, 5}, 15), data({3}, 16), data({3}, 17)}, {2, 3, 5}, {}, all3},
      {"GroupNormalization", "", 18, {data({2, 4, 3}, 18), data({2}, 19), data({2}, 20)}, {2, 4, 3},
       {{"num_groups", Attr{int64_t{2}}}}, all3},
      {"GroupNormalization", "", 21, {data({2, 4, 3}, 18), data({4}, 19), data({4}, 20)}, {2, 4, 3},
       {{"num_groups", Attr{int64_t{2}}}}, all3},
      {"PRelu", "", 16, {x35, s5}, {3, 5}, {}, all2},
      {"LpNormalization", "", 1, {x35}, {3, 5}, {{"p", Attr{int64_t{1}}}, {"axis", Attr{int64_t{0}}}}, {true}},
      {"LayerNormalization", "", 17, {x35, s5, b5}, {3, 5}, {}, all3},
      {"LayerNormalization", "com.microsoft", 1, {x35, s5}, {3, 5}, {}, all2},
      {"RMSNormalization", "", 23, {x35, s5}, {3, 5}, {}, all2},
      {"SimplifiedLayerNormalization", "com.microsoft", 1, {x35, s5}, {3, 5}, {}, all2},
      {"SimplifiedLayerNormalization", "", 1, {x35, s5}, {3, 5}, {}, all2},
      {"SkipLayerNormalization", "com.microsoft", 1, {x238, skip238, g8, bt8, bi8}, {2, 3, 8}, {},
       {true, true, true, true, true}},
      {"SkipSimplifiedLayerNormalization", "com.microsoft", 1, {x238, skip238, g8, bi8}, {2, 3, 8}, {},
       {true, true, true, true}},
      {"FastGelu", "com.microsoft", 1, {x238, bi8}, {2, 3, 8}, {}, all2},
      {"Softmax", "", 13, {x46}, {4, 6}, {}, {true}},
      {"Softmax", "", 13, {x46}, {4, 6}, {{"axis", Attr{int64_t{0}}}}, {true}},
      {"Softmax", "", 11, {data({2, 3, 4}, 21)}, {2, 3, 4}, {}, {true}},
      {"LogSoftmax", "", 13, {x46}, {4, 6}, {}, {true}},
      {"Hardmax", "", 13, {x46}, {4, 6}, {}, {true}},
      {"ReduceSum", "", 13, {x46, axes({1})}, {4}, {{"keepdims", Attr{int64_t{0}}}}, all2},
      {"ReduceMax", "", 18, {data({2, 3, 4}, 22), axes({0, 2})}, {3}, {{"keepdims", Attr{int64_t{0}}}}, all2},
      {"ReduceLogSumExp", "", 18, {x46, axes({0})}, {6}, {{"keepdims", Attr{int64_t{0}}}}, all2},
      {"ReduceMean", "", 18, {x46, axes({-1})}, {4}, {{"keepdims", Attr{int64_t{0}}}}, {true, false}},
      {"ReduceMean", "", 13, {data({2, 3, 4}, 23)}, {2, 1, 1}, {{"axes", Attr{std::vector<int64_t>{1, 2}}}},
       {true, false}},
      {"ArgMax", "", 13, {x46}, {4}, {{"axis", Attr{int64_t{1}}}, {"keepdims", Attr{int64_t{0}}}}, {true},
       DT::Int64},
      {"ArgMin", "", 13, {x46}, {6}, {{"axis", Attr{int64_t{0}}}, {"keepdims", Attr{int64_t{0}}}}, {true},
       DT::Int64},
      {"Clip", "", 13, {x46, lo, hi}, {4, 6}, {}, all3},
  };
}

TEST(NormFamilyStridedInputs, AnswersAndViewsGiveTheContiguousBits) {
  auto provider = cpu_provider_new();
  ASSERT_TRUE(provider->initialize({}));
  for (const Case& c : cases()) {
    ir::Node node;
    node.name = "n";
    node.op_type = c.op;
    node.domain = c.domain;
    node.attributes = c.attrs;
    for (uint32_t i = 0; i < c.inputs.size(); ++i) node.inputs.emplace_back(ir::ValueId(i));
    node.outputs.push_back(ir::ValueId(static_cast<uint32_t>(c.inputs.size())));
    auto kernel = provider->create_kernel(node, {}, c.opset);
    ASSERT_TRUE(kernel) << c.op << ": " << kernel.error().display();
    const ep::Kernel& k = *kernel.value();
    for (size_t i = 0; i < c.strided_ok.size(); ++i)
      EXPECT_EQ(k.accepts_strided_input(i), c.strided_ok[i]) << c.op << " input " << i;
    std::vector<uint8_t> dense = run_case(c, k, Layout::Dense), viewed = run_case(c, k, Layout::View);
    EXPECT_EQ(dense, viewed) << c.op << " opset " << c.opset;
    EXPECT_NE(dense, std::vector<uint8_t>(dense.size(), 0xAB)) << c.op << " wrote nothing";
    // Stride 0: every float operand's slices along axis 0 repeat the first.
    Case repeated = c;
    for (Operand& o : repeated.inputs) {
      if (!o.ints.empty() || o.dims.empty() || o.dims[0] < 2) continue;
      const size_t slice = o.values.size() / o.dims[0];
      for (size_t i = slice; i < o.values.size(); ++i) o.values[i] = o.values[i % slice];
    }
    EXPECT_EQ(run_case(repeated, k, Layout::Dense), run_case(repeated, k, Layout::Broadcast))
        << c.op << " opset " << c.opset << " through stride 0";
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
