// ArgMax and ArgMin through the CPU registry: ties, select_last_index, NaN,
// signed zeros, the element types, strided input, errors, and the split
// search against a sequential one.
#include <cmath>
#include <limits>
#include <random>

#include "reduce_kernel_test.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace test_tensors;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<int64_t> positions(const HostTensor& out) {
  std::vector<int64_t> p(count_of(out.dims));
  for (size_t i = 0; i < p.size(); ++i) p[i] = out.raw<int64_t>(i);
  return p;
}

struct ArgCase {
  const char* op;
  DT dtype;
  std::vector<uint64_t> dims;
  std::vector<double> x;
  int64_t axis;
  int64_t last;
  std::vector<int64_t> expected;
};

TEST(ArgReduceOps, TableOfCases) {
  const std::vector<double> m{1, 5, 5, 7, 2, 7};
  const ArgCase cases[] = {
      {"ArgMax", DT::Float32, {2, 3}, m, 1, 0, {1, 0}},
      {"ArgMax", DT::Float32, {2, 3}, m, 1, 1, {2, 2}},
      {"ArgMin", DT::Float32, {2, 3}, m, 1, 0, {0, 1}},
      {"ArgMin", DT::Float32, {2, 3}, m, 1, 1, {0, 1}},
      {"ArgMax", DT::Float32, {2, 3}, m, -1, 0, {1, 0}},
      {"ArgMax", DT::Float32, {2, 3}, m, 0, 0, {1, 0, 1}},
      {"ArgMax", DT::Float32, {3}, {kNaN, 1, 2}, 0, 0, {0}},
      {"ArgMax", DT::Float32, {3}, {1, kNaN, 2}, 0, 0, {2}},
      {"ArgMin", DT::Float32, {3}, {3, kNaN, 1}, 0, 0, {2}},
      {"ArgMin", DT::Float32, {2}, {kNaN, 0}, 0, 0, {0}},
      {"ArgMax", DT::Float32, {2}, {-0.0, 0.0}, 0, 0, {0}},
      {"ArgMax", DT::Float32, {2}, {-0.0, 0.0}, 0, 1, {1}},
      {"ArgMax", DT::Uint8, {2}, {200, 100}, 0, 0, {0}},
      {"ArgMax", DT::Int8, {2}, {-56, 100}, 0, 0, {1}},
      {"ArgMax", DT::Float32, {2, 1}, {3, 4}, 1, 0, {0, 0}},
      {"ArgMax", DT::Float32, {0, 3}, {}, 1, 0, {}},
      {"ArgMin", DT::Float16, {2, 2}, {0.5, -1, 3, 3}, 1, 1, {1, 1}},
      {"ArgMax", DT::BFloat16, {3}, {-2, kNaN, -1}, 0, 0, {2}},
      {"ArgMax", DT::Float64, {3}, {1e300, -1, 1e301}, 0, 0, {2}},
      {"ArgMin", DT::Int16, {3}, {-5, -300, 7}, 0, 0, {1}},
      {"ArgMin", DT::Uint16, {3}, {60000, 5, 7}, 0, 0, {1}},
      {"ArgMax", DT::Int32, {2, 2}, {-1, -2, -3, 4}, 0, 0, {0, 1}},
      {"ArgMax", DT::Uint32, {2}, {4000000000.0, 1}, 0, 0, {0}},
      {"ArgMin", DT::Int64, {2}, {-9e15, 3}, 0, 0, {0}},
      {"ArgMax", DT::Uint64, {2}, {1, 1.8e19}, 0, 0, {1}},
  };
  for (const ArgCase& c : cases) {
    auto k = build(c.op, {{"axis", one_int(c.axis)}, {"select_last_index", one_int(c.last)},
                          {"keepdims", one_int(0)}});
    HostTensor x = tensor(c.dtype, c.dims, c.x);
    HostTensor out = output(DT::Int64, {c.expected.size()});
    auto r = run(*k, {&x}, out);
    ASSERT_TRUE(r.is_ok()) << &c - cases << ": " << outcome(r);
    EXPECT_EQ(positions(out), c.expected) << "case " << &c - cases;
  }
}

TEST(ArgReduceOps, Errors) {
  auto k = build("ArgMax", {{"axis", one_int(1)}});
  HostTensor x = tensor(DT::Float32, {3, 0}, {});
  HostTensor out = output(DT::Int64, {3});
  EXPECT_EQ(outcome(run(*k, {&x}, out)),
            "kernel execution failed: ArgMax: reduced axis must be non-empty");
  HostTensor scalar = tensor(DT::Float32, {}, {1});
  EXPECT_EQ(outcome(run(*build("ArgMin"), {&scalar}, out)),
            "kernel execution failed: ArgMin: axis out of range");
  HostTensor two = tensor(DT::Float32, {2, 2}, {1, 2, 3, 4});
  EXPECT_EQ(outcome(run(*build("ArgMax", {{"axis", one_int(-3)}}), {&two}, out)),
            "kernel execution failed: ArgMax: axis out of range");
  HostTensor flags = tensor(DT::Bool, {2}, {0, 1});
  HostTensor i32 = output(DT::Int32, {1});
  // The output type is checked before the input's.
  EXPECT_EQ(outcome(run(*build("ArgMax"), {&flags}, i32)),
            "kernel execution failed: ArgMax: output must be Int64");
  EXPECT_NE(outcome(run(*build("ArgMax"), {&flags}, out)).find("unsupported element type Bool"),
            std::string::npos);
  HostTensor wrong = output(DT::Int64, {5});
  EXPECT_EQ(outcome(run(*build("ArgMax"), {&two}, wrong)),
            "kernel execution failed: output byte count 40 does not match produced 16");
}

TEST(ArgReduceOps, TransposedViewMatchesItsContiguousCopy) {
  // Storage [[1, 9, 3], [8, 2, 7]] read as its transpose [3, 2].
  HostTensor x = tensor(DT::Float32, {3, 2}, {1, 9, 3, 8, 2, 7});
  x.strides = {1, 3};
  HostTensor copy = tensor(DT::Float32, {3, 2}, {1, 8, 9, 2, 3, 7});
  for (int64_t axis : {0, 1}) {
    auto k = build("ArgMax", {{"axis", one_int(axis)}});
    HostTensor a = output(DT::Int64, {axis == 0 ? 2u : 3u});
    HostTensor b = output(DT::Int64, {axis == 0 ? 2u : 3u});
    ASSERT_TRUE(run(*k, {&x}, a).is_ok());
    ASSERT_TRUE(run(*k, {&copy}, b).is_ok());
    EXPECT_EQ(positions(a), positions(b));
  }
}

TEST(ArgReduceOps, SplitSearchMatchesSequential) {
  const std::vector<uint64_t> dims{40, 17, 130};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(0, 20);  // many ties
  std::vector<double> v(count_of(dims));
  for (double& e : v) e = d(rng);
  HostTensor x = tensor(DT::Float32, dims, v);
  for (int64_t axis : {0, 1, 2})
    for (int64_t last : {0, 1}) {
      std::vector<uint64_t> od = dims;
      od.erase(od.begin() + axis);
      HostTensor out = output(DT::Int64, od);
      auto k = build("ArgMin", {{"axis", one_int(axis)}, {"select_last_index", one_int(last)},
                                {"keepdims", one_int(0)}});
      ASSERT_TRUE(run(*k, {&x}, out).is_ok());
      uint64_t outer = 1, inner = 1, f = dims[axis];
      for (int64_t i = 0; i < axis; ++i) outer *= dims[i];
      for (size_t i = axis + 1; i < 3; ++i) inner *= dims[i];
      for (uint64_t w = 0; w < outer; ++w)
        for (uint64_t b = 0; b < inner; ++b) {
          uint64_t best = 0;
          for (uint64_t i = 1; i < f; ++i) {
            double c = v[(w * f + i) * inner + b], m = v[(w * f + best) * inner + b];
            if (last ? c <= m : c < m) best = i;
          }
          ASSERT_EQ(out.raw<int64_t>(w * inner + b), static_cast<int64_t>(best));
        }
    }
}

}  // namespace
}  // namespace dovra::ep_cpu
