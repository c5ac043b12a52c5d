// The parallel-for entries of the SGEMM module, the einsum row sums and the
// operator error builders.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/operator_errors.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm_jobs.hpp"

namespace dovra::ep_cpu::gemm {
namespace test_bodies {

// Stand-ins for the bodies other kernels supply, found by name next to
// their record types.
struct RangeRecord {
  std::mutex* mutex;
  std::vector<std::pair<uint64_t, uint64_t>>* seen;
};
void nbits_gemv_column_range(const RangeRecord& r, uint64_t start, uint64_t end) {
  std::lock_guard<std::mutex> lock(*r.mutex);
  r.seen->emplace_back(start, end);
}

struct CountRecord {
  std::atomic<uint64_t>* hits;  // one counter per index
};
void qgemm_native_job(const CountRecord& r, uint64_t i) { r.hits[i].fetch_add(1); }
void gqa_decode_task_slice(const CountRecord& r, uint64_t i) { r.hits[i].fetch_add(10); }

}  // namespace test_bodies

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GemmJobs, NbitsRowRangesCoverTheTotalOnce) {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  par_for_nbits_row_ranges(3, 4, 10, test_bodies::RangeRecord{&mutex, &seen});
  std::set<std::pair<uint64_t, uint64_t>> got(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(got, (std::set<std::pair<uint64_t, uint64_t>>{{0, 4}, {4, 8}, {8, 10}}));
  seen.clear();
  par_for_nbits_row_ranges(5, 4, 10, test_bodies::RangeRecord{&mutex, &seen});  // 2 past the end
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();
  par_for_nbits_row_ranges(0, 4, 10, test_bodies::RangeRecord{&mutex, &seen});
  EXPECT_TRUE(seen.empty());
}

TEST(GemmJobs, EveryIndexRunsExactlyOnce) {
  for (uint64_t count : {0, 1, 2, 37}) {
    std::vector<std::atomic<uint64_t>> hits(count + 1);
    par_for_qgemm_jobs(count, test_bodies::CountRecord{hits.data()});
    par_for_gqa_decode_tasks(count, test_bodies::CountRecord{hits.data()});
    ErasedJob job{hits.data(), [](const void* d, uint64_t i) {
                    static_cast<std::atomic<uint64_t>*>(const_cast<void*>(d))[i].fetch_add(100);
                  }};
    par_for_erased_job(count, job);
    for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 111u) << count << " " << i;
    EXPECT_EQ(hits[count].load(), 0u);
  }
}

TEST(GemmJobs, TransposedBJobRunsThroughTheErasedEntry) {
  const uint64_t m = 7, k = 300, n = 37;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> a(m * k), b(k * n), bt(n * k);
  for (float& x : a) x = d(rng);
  for (float& x : b) x = d(rng);
  for (uint64_t t = 0; t < k; ++t)
    for (uint64_t j = 0; j < n; ++j) bt[j * k + t] = b[t * n + j];
  const SgemmVariant& v = best_sgemm_variant();
  std::vector<float> want(m * n, kNaN), got(m * n, kNaN);
  sgemm_f32(v, a.data(), a.size(), b.data(), b.size(), want.data(), want.size(), m, k, n);
  std::vector<float> packed = sgemm_packed_a(a.data(), a.size(), m, k);
  SgemmJobArgs args;
  args.variant = &v;
  args.width = 16;
  args.n = n;
  args.c = got.data();
  args.k = k;
  args.b = bt.data();
  args.b_len = bt.size();
  args.row_panels = 2;
  args.m = m;
  args.packed_a = packed.data();
  args.packed_a_len = packed.size();
  par_for_erased_job(3, sgemm_f32_bt_erased(args));
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
}

TEST(GemmJobs, SumRowsKeepsOrderAndSignOfZero) {
  const float in[] = {1, 2, 3, 4, 5, 6};
  float out[2] = {kNaN, kNaN};
  sum_rows_f32({out, in, 6, 3, 0, 2});
  EXPECT_EQ(out[0], 6.0f);
  EXPECT_EQ(out[1], 15.0f);
  sum_rows_f32({out, in, 6, 4, 0, 2});  // the second row is cut at the end
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[1], 11.0f);
  const float zeros[] = {-0.0f, -0.0f, -0.0f, 0.0f, -0.0f, -0.0f};
  sum_rows_f32({out, zeros, 6, 3, 0, 2});
  EXPECT_TRUE(std::signbit(out[0]));
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_FALSE(std::signbit(out[1]));
  out[0] = out[1] = kNaN;
  sum_rows_f32({out, in, 6, 0, 0, 2});  // empty rows
  EXPECT_TRUE(out[0] == 0.0f && std::signbit(out[0]) && std::signbit(out[1]));
  out[1] = kNaN;
  sum_rows_f32({out, in, 6, 6, 1, 2});  // a row starting at the end of the input
  EXPECT_TRUE(out[1] == 0.0f && std::signbit(out[1]));
  // Strict left-to-right order over more than one unrolled step.
  std::vector<float> big(19, 1.0f);
  big[0] = 1e8f;
  big[9] = -1e8f;
  float s = kNaN;
  sum_rows_f32({&s, big.data(), big.size(), big.size(), 0, 1});
  EXPECT_EQ(s, 9.0f);  // the eight 1s before -1e8 are lost in rounding
}

TEST(GemmJobs, OperatorErrorBuildersPrefixTheMessage) {
  EXPECT_EQ(index_share_error("index 9 is out of range for cache length 4").display(),
            "kernel execution failed: IndexShare: index 9 is out of range for cache length 4");
  EXPECT_EQ(index_share_error_from_string("").display(), "kernel execution failed: IndexShare: ");
  EXPECT_EQ(dsa_index_select_error("x").display(), "kernel execution failed: DsaIndexSelect: x");
  EXPECT_EQ(dsa_index_select_error_from_string("y").display(),
            "kernel execution failed: DsaIndexSelect: y");
  EXPECT_EQ(block_dequantization_error("bad").display(),
            "kernel execution failed: block dequantization: bad");
  EXPECT_EQ(matmul_nbits_error_from_string("z").display(), "kernel execution failed: MatMulNBits: z");
  EXPECT_EQ(matmul_nbits_prepacked_layout_error().display(),
            "kernel execution failed: MatMulNBits: weight_prepacked=1 requires the dovra-ep-cpu "
            "'mlas' feature");
}

TEST(GemmJobs, BlockQuantFormatNames) {
  const char* names[] = {"Mxfp4", "Iq4Nl", "Iq4Xs", "Iq3S", "Iq3Xxs", "Iq2S", "Iq2Xs", "Iq2Xxs",
                         "Iq1S",  "Iq1M",  "Q2K",   "Q3K",  "Q5K",    "Q6K",  "Q8_0"};
  for (uint8_t code = 0; code < 15; ++code) {
    std::string sink = "<";
    block_quant_format_name(static_cast<BlockQuantFormat>(code), sink);
    EXPECT_EQ(sink, std::string("<") + names[code]);
  }
  EXPECT_THROW(block_quant_format_name(static_cast<BlockQuantFormat>(15)), support::InternalFault);
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm
