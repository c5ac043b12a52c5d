// The ten Reduce operators through the CPU registry: axes from the
// attribute or input 1, the empty-axes rule, empty reductions, NaN and
// signed-zero handling, the integer and boolean paths, and agreement of the
// split (parallel) walk with a one-element-at-a-time reference.
#include <cmath>
#include <limits>
#include <random>

#include "reduce_kernel_test.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace test_tensors;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char* op;
  std::vector<uint64_t> dims;
  std::vector<double> x;
  std::optional<std::vector<int64_t>> axes_attr;
  std::optional<std::vector<int64_t>> axes_input;
  int64_t noop = 0;
  std::vector<uint64_t> out_dims;
  std::vector<double> expected;
};

void expect_same(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
  } else if (std::isinf(want) || want == 0) {
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << what << " sign";
  } else {
    EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))) << what;
  }
}

TEST(ReduceOps, TableOfCases) {
  const double ln2 = std::log(2.0);
  const Case cases[] = {
      {"ReduceSum", {2, 2}, {1, 2, 3, 4}, std::vector<int64_t>{1}, {}, 0, {2}, {3, 7}},
      {"ReduceSum", {2, 2}, {1, 2, 3, 4}, {}, std::vector<int64_t>{-1}, 0, {2}, {3, 7}},
      {"ReduceSum", {2, 2}, {1, 2, 3, 4}, {}, std::vector<int64_t>{0, 0}, 0, {2}, {4, 6}},
      // An empty axes input: the total, or every element kept under noop.
      {"ReduceSum", {2, 2}, {1, -0.0, 3, 4}, {}, std::vector<int64_t>{}, 0, {}, {8}},
      {"ReduceSum", {2, 2}, {1, -0.0, 3, 4}, {}, std::vector<int64_t>{}, 1, {2, 2}, {1, 0, 3, 4}},
      // No axes at all follows noop_with_empty_axes for every Reduce operator.
      {"ReduceMax", {2, 2}, {1, 5, 3, 4}, {}, {}, 1, {2, 2}, {1, 5, 3, 4}},
      {"ReduceSumSquare", {3}, {1, -2, 3}, {}, {}, 1, {3}, {1, 4, 9}},
      {"ReduceL1", {3}, {1, -2, 3}, {}, {}, 0, {}, {6}},
      {"ReduceL2", {2}, {3, -4}, {}, {}, 0, {}, {5}},
      {"ReduceLogSum", {2}, {1, 2}, {}, {}, 0, {}, {std::log(3.0)}},
      {"ReduceMean", {2, 3}, {1, 2, 3, 4, 5, 6}, std::vector<int64_t>{0}, {}, 0, {3}, {2.5, 3.5, 4.5}},
      {"ReduceProd", {2, 3}, {1, 2, 3, 4, 5, 6}, std::vector<int64_t>{1}, {}, 0, {2}, {6, 120}},
      // Empty reductions give the start value of each kind; a mean is 0 / 0.
      {"ReduceMean", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {kNaN, kNaN}},
      {"ReduceSum", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {0, 0}},
      {"ReduceMax", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {-kInf, -kInf}},
      {"ReduceMin", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {kInf, kInf}},
      {"ReduceProd", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {1, 1}},
      {"ReduceL2", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {0, 0}},
      {"ReduceLogSum", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {-kInf, -kInf}},
      {"ReduceLogSumExp", {2, 0}, {}, std::vector<int64_t>{1}, {}, 0, {2}, {-kInf, -kInf}},
      {"ReduceMean", {0, 3}, {}, std::vector<int64_t>{1}, {}, 0, {0}, {}},
      // NaN wins Max and Min; on equal zeros the later element is kept.
      {"ReduceMax", {3}, {1, kNaN, 3}, {}, {}, 0, {}, {kNaN}},
      {"ReduceMin", {3}, {1, kNaN, 3}, {}, {}, 0, {}, {kNaN}},
      {"ReduceMax", {2}, {0.0, -0.0}, {}, {}, 0, {}, {-0.0}},
      {"ReduceMax", {2}, {-0.0, 0.0}, {}, {}, 0, {}, {0.0}},
      // Log-sum-exp never overflows and keeps infinities and NaN.
      {"ReduceLogSumExp", {2}, {1000, 1000}, {}, {}, 0, {}, {1000 + ln2}},
      {"ReduceLogSumExp", {2}, {-kInf, -kInf}, {}, {}, 0, {}, {-kInf}},
      {"ReduceLogSumExp", {2}, {kInf, 5}, {}, {}, 0, {}, {kInf}},
      {"ReduceLogSumExp", {2}, {1, kNaN}, {}, {}, 0, {}, {kNaN}},
      {"ReduceLogSumExp", {2, 2}, {1, 2, 3, 4}, std::vector<int64_t>{1}, {}, 0, {2},
       {std::log(std::exp(1.0) + std::exp(2.0)), std::log(std::exp(3.0) + std::exp(4.0))}},
      // A scalar input reduces its one element.
      {"ReduceSumSquare", {}, {3}, {}, {}, 0, {}, {9}},
      // Middle axis kept, outer and inner reduced.
      {"ReduceSum", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, std::vector<int64_t>{0, 2}, {}, 0, {2},
       {1 + 2 + 5 + 6, 3 + 4 + 7 + 8}},
  };
  for (DT t : {DT::Float32, DT::Float64, DT::Float16, DT::BFloat16}) {
    for (const Case& c : cases) {
      Attrs attrs;
      if (c.axes_attr) attrs["axes"] = ints(*c.axes_attr);
      attrs["noop_with_empty_axes"] = one_int(c.noop);
      auto k = build(c.op, attrs);
      HostTensor x = tensor(t, c.dims, c.x);
      HostTensor axes = i64_tensor({c.axes_input ? c.axes_input->size() : 0},
                                   c.axes_input.value_or(std::vector<int64_t>{}));
      HostTensor out = output(t, c.out_dims);
      std::vector<const HostTensor*> in{&x};
      if (c.axes_input) in.push_back(&axes);
      auto r = run(*k, in, out);
      std::string what = fmt::format("{} {} case {}", c.op, ir::data_type_name(t), &c - cases);
      ASSERT_TRUE(r.is_ok()) << what << ": " << outcome(r);
      std::vector<double> got = out.values();
      ASSERT_EQ(got.size(), c.expected.size()) << what;
      const bool half = t == DT::Float16 || t == DT::BFloat16;
      for (size_t i = 0; i < got.size(); ++i) {
        if (half && std::isfinite(c.expected[i]) && c.expected[i] != 0)
          EXPECT_NEAR(got[i], c.expected[i], 1e-2 * std::fabs(c.expected[i])) << what;
        else
          expect_same(got[i], c.expected[i], what);
      }
    }
  }
}

TEST(ReduceOps, AxesInputWinsAndAbsentInputFallsBackToAttribute) {
  auto k = build("ReduceSum", {{"axes", ints({0})}});
  HostTensor x = tensor(DT::Float32, {2, 2}, {1, 2, 3, 4});
  HostTensor axes = i64_tensor({1}, {1});
  HostTensor out = output(DT::Float32, {2});
  ASSERT_TRUE(run(*k, {&x, &axes}, out).is_ok());
  EXPECT_EQ(out.values(), (std::vector<double>{3, 7}));
  ASSERT_TRUE(run(*k, {&x, nullptr}, out).is_ok());  // an omitted optional input
  EXPECT_EQ(out.values(), (std::vector<double>{4, 6}));
  // "axes" given as a single Int counts as absent: every axis is reduced.
  auto single = build("ReduceSum", {{"axes", one_int(0)}});
  HostTensor total = output(DT::Float32, {});
  ASSERT_TRUE(run(*single, {&x}, total).is_ok());
  EXPECT_EQ(total.values(), (std::vector<double>{10}));
}

TEST(ReduceOps, Float64IsReducedInDouble) {
  auto k = build("ReduceSum");
  HostTensor x = tensor(DT::Float64, {3}, {1.0, 1e-10, 1e-10});
  HostTensor out = output(DT::Float64, {});
  ASSERT_TRUE(run(*k, {&x}, out).is_ok());
  EXPECT_EQ(out.at(0), (1.0 + 1e-10) + 1e-10);
  auto mean = build("ReduceMean");
  ASSERT_TRUE(run(*mean, {&x}, out).is_ok());
  EXPECT_EQ(out.at(0), ((1.0 + 1e-10) + 1e-10) / 3.0);
}

TEST(ReduceOps, IntegerAndBooleanPaths) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  auto sum = build("ReduceSum");
  HostTensor x = i64_tensor({2}, {big, 2});
  HostTensor out = output(DT::Int64, {});
  ASSERT_TRUE(run(*sum, {&x}, out).is_ok());
  EXPECT_EQ(out.raw<int64_t>(0), std::numeric_limits<int64_t>::min() + 1);  // wraps
  // Int64 input into an Int32 output keeps the low 32 bits.
  HostTensor wide = i64_tensor({2}, {int64_t{1} << 32, 5});
  HostTensor narrow = output(DT::Int32, {});
  ASSERT_TRUE(run(*sum, {&wide}, narrow).is_ok());
  EXPECT_EQ(narrow.raw<int32_t>(0), 5);
  HostTensor i32 = tensor(DT::Int32, {2, 2}, {3, -7, 2, 9});
  HostTensor o2 = output(DT::Int32, {2});
  ASSERT_TRUE(run(*build("ReduceMin", {{"axes", ints({1})}}), {&i32}, o2).is_ok());
  EXPECT_EQ(o2.values(), (std::vector<double>{-7, 2}));
  ASSERT_TRUE(run(*build("ReduceProd", {{"axes", ints({0})}}), {&i32}, o2).is_ok());
  EXPECT_EQ(o2.values(), (std::vector<double>{6, -63}));
  HostTensor bad = output(DT::Float32, {});
  EXPECT_EQ(outcome(run(*sum, {&x}, bad)),
            "kernel execution failed: ReduceSum: integer reduction output must be Int64 or Int32, "
            "got Float32");
  HostTensor flags = tensor(DT::Bool, {2, 3}, {0, 0, 7, 0, 0, 0});
  HostTensor any = output(DT::Bool, {2});
  ASSERT_TRUE(run(*build("ReduceMax", {{"axes", ints({1})}}), {&flags}, any).is_ok());
  EXPECT_EQ(any.values(), (std::vector<double>{1, 0}));
  ASSERT_TRUE(run(*build("ReduceMin", {{"axes", ints({0})}}), {&flags}, any = output(DT::Bool, {3})).is_ok());
  EXPECT_EQ(any.values(), (std::vector<double>{0, 0, 0}));
  // Kinds without an integer or boolean path refuse those types.
  HostTensor o3 = output(DT::Int64, {});
  EXPECT_NE(outcome(run(*build("ReduceSumSquare"), {&x}, o3)).find("unsupported element type Int64"),
            std::string::npos);
  EXPECT_NE(outcome(run(*build("ReduceSum"), {&flags}, o3)).find("unsupported element type Bool"),
            std::string::npos);
}

TEST(ReduceOps, AxisErrorsNameTheOperator) {
  HostTensor x = tensor(DT::Float32, {2, 2}, {1, 2, 3, 4});
  HostTensor out = output(DT::Float32, {2});
  EXPECT_EQ(outcome(run(*build("ReduceSum", {{"axes", ints({2})}}), {&x}, out)),
            "kernel execution failed: ReduceSum: axis 2 out of range for rank 2");
  EXPECT_EQ(outcome(run(*build("ReduceMean", {{"axes", ints({-3})}}), {&x}, out)),
            "kernel execution failed: ReduceMean: axis -3 out of range for rank 2");
  HostTensor scalar = tensor(DT::Float32, {}, {1});
  EXPECT_EQ(outcome(run(*build("ReduceL1", {{"axes", ints({0})}}), {&scalar}, out)),
            "kernel execution failed: ReduceL1: axis 0 out of range for rank 0");
  HostTensor f_axes = tensor(DT::Float32, {1}, {0});
  EXPECT_EQ(outcome(run(*build("ReduceSum"), {&x, &f_axes}, out)),
            "invalid tensor view: index tensor must be Int64 or Int32, got Float32");
  EXPECT_EQ(outcome(run(*build("ReduceSum"), {&x, &f_axes, &x}, out)),
            "kernel execution failed: ReduceSum: expected 1..=2 inputs, got 3");
}

// One element at a time in input order, as the kernel promises per output.
std::vector<float> naive(const char* op, const std::vector<float>& x, const std::vector<uint64_t>& dims,
                         const std::vector<uint8_t>& mask) {
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < dims.size(); ++i)
    if (!mask[i]) kept.push_back(dims[i]);
  std::vector<int64_t> ostride = row_major(kept);
  uint64_t n_out = count_of(kept), n_red = count_of(dims) / std::max<uint64_t>(n_out, 1);
  std::string name = op;
  std::vector<float> acc(n_out, name == "ReduceMax" ? -INFINITY : name == "ReduceProd" ? 1.0f : 0.0f);
  std::vector<uint64_t> idx(dims.size(), 0);
  for (size_t e = 0; e < x.size(); ++e) {
    uint64_t pos = 0;
    for (size_t i = 0, k = 0; i < dims.size(); ++i)
      if (!mask[i]) pos += idx[i] * ostride[k++];
    float v = x[e];
    if (name == "ReduceMax") acc[pos] = acc[pos] > v ? acc[pos] : v;
    else if (name == "ReduceProd") acc[pos] = acc[pos] * v;
    else if (name == "ReduceSumSquare") acc[pos] = acc[pos] + v * v;
    else acc[pos] = acc[pos] + v;
    for (size_t i = dims.size(); i-- > 0;) {
      if (++idx[i] < dims[i]) break;
      idx[i] = 0;
    }
  }
  if (name == "ReduceMean")
    for (float& a : acc) a = a / static_cast<float>(n_red);
  return acc;
}

TEST(ReduceOps, SplitWalkMatchesSequentialOrderBitForBit) {
  const std::vector<uint64_t> dims{24, 33, 97};  // 76,824 elements: large enough to split
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(0.5f, 1.5f);
  std::vector<double> values(count_of(dims));
  std::vector<float> xf(values.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = xf[i] = d(rng);
  HostTensor x = tensor(DT::Float32, dims, values);
  for (const char* op : {"ReduceSum", "ReduceMax", "ReduceProd", "ReduceSumSquare", "ReduceMean"})
    for (std::vector<int64_t> axes : std::vector<std::vector<int64_t>>{
             {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}}) {
      std::vector<uint8_t> mask(3, 0);
      for (int64_t a : axes) mask[a] = 1;
      std::vector<float> want = naive(op, xf, dims, mask);
      std::vector<uint64_t> kept;
      for (size_t i = 0; i < 3; ++i)
        if (!mask[i]) kept.push_back(dims[i]);
      HostTensor out = output(DT::Float32, kept);
      ASSERT_TRUE(run(*build(op, {{"axes", ints(axes)}}), {&x}, out).is_ok());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(out.raw<float>(i), want[i]) << op << " mask " << int(mask[0]) << int(mask[1])
                                              << int(mask[2]) << " at " << i;
    }
}

}  // namespace
}  // namespace dovra::ep_cpu
