// Weight bytes streamed per second by each single-row MatMulNBits body, on
// one thread and on several, next to a plain copy of the same bytes (the
// machine's read bandwidth, measured in the same run): prints the fraction
// of it each body reaches, and the 4-bit body's speed-up over the generic
// path (dequantised f32 rows times the row). Pin it with taskset; thread
// counts come from the command line (default: 1 8). Prints, never asserts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"

using namespace dovra::ep_cpu::nbits;

namespace {

constexpr uint64_t kN = 8192, kK = 4096, kBs = 32, kBlocks = kK / kBs;

template <class T>
std::vector<T> random_vec(uint64_t n, unsigned seed, int lo, int hi) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(d(rng));
  return v;
}

std::vector<float> random_f(uint64_t n, unsigned seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Median seconds of `run(t, threads)` over the threads, each taking its
// share of the columns.
double median_seconds(const std::function<void(uint64_t, uint64_t)>& run, uint64_t threads) {
  auto once = [&] {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (uint64_t t = 1; t < threads; ++t) pool.emplace_back(run, t, threads);
    run(0, threads);
    for (auto& th : pool) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  once();
  std::vector<double> times(9);
  for (double& t : times) t = once();
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Subject {
  std::string name;
  uint64_t bytes;
  std::function<void(uint64_t, uint64_t)> run;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> thread_counts;
  for (int i = 1; i < argc; ++i) thread_counts.push_back(std::stoull(argv[i]));
  if (thread_counts.empty()) thread_counts = {1, 8};

  const auto w4 = random_vec<uint8_t>(kN * kK / 2, 1, 0, 255);
  const auto w8 = random_vec<uint8_t>(kN * kK, 2, 0, 255);
  const auto wi8 = random_vec<int8_t>(kN * kK, 3, -8, 7);
  const auto w2 = random_vec<uint8_t>(kN * kK / 4, 4, 0, 255);
  const auto scales = random_f(kN * kBlocks, 5, 0.01f, 0.02f);
  const auto x = random_f(kK, 6, -1.0f, 1.0f);
  std::vector<float> xsum(kBlocks, 0.0f);
  for (uint64_t t = 0; t < kK; ++t) xsum[t / kBs] += x[t];
  const auto codes8 = random_vec<int8_t>(kK, 7, -127, 127);
  const auto codesu8 = random_vec<uint8_t>(kK, 8, 1, 255);
  const auto codes16 = random_vec<int16_t>(kK, 9, -32767, 32767);
  const auto ascales = random_f(kBlocks, 10, 0.001f, 0.01f);
  const auto wsums = random_vec<int32_t>(kN * kBlocks, 11, -100, 100);
  std::vector<float> dense(kN * kK);
  for (uint64_t n = 0; n < kN; ++n)
    for (uint64_t t = 0; t < kK; ++t) {
      const uint8_t b = w4[n * kK / 2 + t / 2];
      dense[n * kK + t] = (float((t % 2 == 0 ? b & 15 : b >> 4)) - 8.0f) * scales[n * kBlocks + t / kBs];
    }
  // The 8-bit weights and scales as the u8 prepack lays them out: tiles of
  // eight rows.
  std::vector<uint8_t> w8_tiled(w8.size());
  std::vector<float> scales_tiled(scales.size());
  for (uint64_t n = 0; n < kN; ++n)
    for (uint64_t i = 0; i < kBlocks; ++i) {
      const U8BlockAt at = u8_block_at(n, i, kK, kBs, kBlocks, kN);
      std::memcpy(w8_tiled.data() + at.weights, w8.data() + n * kK + i * kBs, kBs);
      scales_tiled[at.index] = scales[n * kBlocks + i];
    }
  const NibbleActivation nib = quantize_nibble_activation(x, kK, kK, kBs);
  std::vector<float> out(kN);
  std::vector<uint8_t> copy_dst(w8.size());

  const uint8_t tier = static_cast<uint8_t>(detected_body_tier());
  const Int4F32Env i4{w4, kK / 2, ScaleView::of(scales), {}, 0, {}, x, xsum, kK, kBs, kBlocks, tier};
  const Int4Q8Env q8{w4, kK / 2, scales, codes8, ascales, {}, kBs, kBlocks, std::min<uint8_t>(tier, 1)};
  const I8U8Env iu{wi8, wsums, scales, codesu8, ascales, kBs, kBlocks, tier};
  const U8F32Env u8{w8, scales, scales, x, xsum, kK, kBs, kBlocks};
  const U8Q16Env uq{w8, scales, scales, codes16, ascales, xsum, kK, kBs, kBlocks, kBs};
  const U8F32Env u8t{w8_tiled, scales_tiled, {}, x, xsum, kK, kBs, kBlocks, {}, kN};
  const U8Q16Env uqt{w8_tiled, scales_tiled, {}, codes16, ascales, xsum, kK, kBs, kBlocks, kBs, {}, kN};
  const NbitsF32Env n2{w2, kK / 4, scales, {}, 0, x, 2, kK, kBs, kBlocks};
  const F32RowsEnv fr{dense, x, kK};
  const NibbleEnv ne{&nib, w4, scales, std::nullopt, kBlocks, kBs};

  auto rows = [&](auto body, const auto& env) {
    return [&, body](uint64_t t, uint64_t threads) { task_chunk_adapter(body, env, out.data(), kN, threads, t); };
  };
  std::vector<Subject> subjects = {
      {"copy", w8.size(), [&](uint64_t t, uint64_t threads) {
         const ColumnRange r = task_chunk(w8.size(), threads, t);
         std::memcpy(copy_dst.data() + r.start, w8.data() + r.start, r.length);
       }},
      {"gemv_int4_f32_rows", w4.size(), rows(gemv_int4_f32_rows, i4)},
      {"gemv_int4_f32_panel4", w4.size(), rows(gemv_int4_f32_panel4, i4)},
      {"gemv_int4_q8_rows", w4.size(), rows(gemv_int4_q8_rows, q8)},
      {"int4_nibble_gemv", w4.size(), [&](uint64_t t, uint64_t threads) {
         const ColumnRange r = task_chunk(kN, threads, t);
         if (r.length != 0) int4_nibble_gemv(ne, r.start, std::span<float>(out.data() + r.start, r.length), r.length);
       }},
      {"gemv_i8_u8_rows", wi8.size(), rows(gemv_i8_u8_rows, iu)},
      {"gemv_u8_f32_rows", w8.size(), rows(gemv_u8_f32_rows, u8)},
      {"gemv_u8_q16_rows", w8.size(), rows(gemv_u8_q16_rows, uq)},
      {"gemv_u8_f32_rows (tiled)", w8.size(), rows(gemv_u8_f32_rows, u8t)},
      {"gemv_u8_q16_rows (tiled)", w8.size(), rows(gemv_u8_q16_rows, uqt)},
      {"gemv_nbits_f32_rows (2-bit)", w2.size(), rows(gemv_nbits_f32_rows, n2)},
      {"gemv_f32_rows (generic)", dense.size() * 4, rows(gemv_f32_rows, fr)},
  };
  fmt::print("N={} K={} block={} tier={}\n", kN, kK, kBs, int(tier));
  for (uint64_t threads : thread_counts) {
    std::vector<double> secs;
    for (const Subject& s : subjects) secs.push_back(median_seconds(s.run, threads));
    const double copy_rate = double(subjects[0].bytes) / secs[0];
    fmt::print("threads={} copy {:.2f} GB/s\n", threads, copy_rate / 1e9);
    for (size_t i = 1; i < subjects.size(); ++i) {
      const double rate = double(subjects[i].bytes) / secs[i];
      fmt::print("  {:<30} {:8.3f} ms  {:7.2f} GB/s  {:5.2f} of copy\n", subjects[i].name, secs[i] * 1e3,
                 rate / 1e9, rate / copy_rate);
    }
    fmt::print("  4-bit body vs generic f32 rows: {:.2f}x\n", secs.back() / secs[1]);
  }
  return 0;
}
