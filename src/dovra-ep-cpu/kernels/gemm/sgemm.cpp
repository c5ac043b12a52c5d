// The portable parts of the packed SGEMM: variant table, A packing, the
// column-chunk job skeleton, the drivers and the scalar twins of the bodies.
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

const SgemmVariant kVariants[] = {
    {"f32_sgemm__scalar", support::IsaTier::Scalar, f32_sgemm_6x16__scalar,
     f32_sgemm_6x16_rows__scalar, f32_sgemv_chunk__scalar, f16_pack_panels__scalar,
     bf16_pack_panels__scalar, f32_sgemm_12x8__scalar, f32_sgemv_panels__scalar},
    {"f32_sgemm__avx2", support::IsaTier::Avx2, f32_sgemm_6x16__avx2, f32_sgemm_6x16_rows__avx2,
     f32_sgemv_chunk__avx2, f16_pack_panels__avx2, bf16_pack_panels__avx2, f32_sgemm_12x8__avx2,
     f32_sgemv_panels__avx2},
};

// Where one depth block's tiles of a column job read and write.
struct TileBlock {
  const SgemmJobArgs* args;
  uint64_t c0, w, kb, kc;
  const float* b_panels;
  uint64_t panel_stride;
  uint64_t wide;      // column panels through the 6x16 tile
  bool pair_tail;     // a last panel of at most 8 columns through the 12x8 tile
};

// The tiles of row panels [p0, p1) against column panels [q0, q1) of one
// depth block, and the pair tail when `tail` is set. Each tile's C block
// depends only on its own calls in ascending depth order, so any walk over
// (row panel, column panel) that keeps that order gives the same bits.
void run_tile_block(const TileBlock& t, uint64_t p0, uint64_t p1, uint64_t q0, uint64_t q1,
                    bool tail) {
  const SgemmJobArgs& args = *t.args;
  const bool overwrite = t.kb == 0;
  for (uint64_t p = p0; p < p1; ++p) {
    uint64_t mr = std::min(kSgemmMr, args.m - p * kSgemmMr);
    const float* a_tile = nullptr;
    if (args.packed_a) {
      uint64_t a_first = (p * args.k + t.kb) * kSgemmMr;
      check_gemm_range(a_first, t.kc * kSgemmMr, args.packed_a_len, "sgemm: packed A slice out of range");
      a_tile = args.packed_a + a_first;
    } else {
      uint64_t a_first = p * kSgemmMr * args.k + t.kb;
      check_gemm_range(a_first, (mr - 1) * args.k + t.kc, args.a_len, "sgemm: A rows out of range");
      a_tile = args.a + a_first;
    }
    for (uint64_t q = q0; q < q1; ++q) {
      uint64_t nr = std::min(kSgemmNr, t.w - q * kSgemmNr);
      float* c = args.c + p * kSgemmMr * args.n + t.c0 + q * kSgemmNr;
      const float* b_panel = t.b_panels + q * t.panel_stride;
      if (args.packed_a)
        args.variant->tile(a_tile, b_panel, c, args.n, t.kc, mr, nr, overwrite);
      else
        args.variant->tile_rows(a_tile, args.k, b_panel, c, args.n, t.kc, mr, nr, overwrite);
    }
    if (!tail || (p - p0) % 2 != 0) continue;
    // The second panel of the pair, when there is one, is the next one.
    const bool second = p + 1 < p1;
    const uint64_t mr1 = second ? std::min(kSgemmMr, args.m - (p + 1) * kSgemmMr) : 0;
    const float* a1 = a_tile;
    if (second) {
      uint64_t a_first = ((p + 1) * args.k + t.kb) * kSgemmMr;
      check_gemm_range(a_first, t.kc * kSgemmMr, args.packed_a_len, "sgemm: packed A slice out of range");
      a1 = args.packed_a + a_first;
    }
    float* c = args.c + p * kSgemmMr * args.n + t.c0 + t.wide * kSgemmNr;
    args.variant->tile_12x8(a_tile, a1, t.b_panels + t.wide * t.panel_stride, c, args.n, t.kc, mr,
                            mr1, t.w % kSgemmNr, overwrite);
  }
}

// Row panels at most this many run a prepacked B panel by panel.
constexpr uint64_t kPanelMajorMaxRowPanels = 2;

}  // namespace

namespace {

// A job's packed B: one buffer per thread, kept between jobs and never
// cleared, since the packers write every lane of every depth row the tiles
// read (and a lane past the job's columns only feeds outputs never stored).
// A job that starts while another one on the same thread still holds the
// buffer (a packer that waits on the pool and helps meanwhile) gets its own.
class JobPanels {
 public:
  explicit JobPanels(uint64_t floats) {
    if (floats == 0) return;
    if (t_in_use) {
      own_ = std::make_unique<float[]>(floats);
      data_ = own_.get();
      size_ = floats;
      return;
    }
    if (t_capacity < floats) {
      t_buffer.reset(new float[floats]);
      t_capacity = floats;
    }
    t_in_use = true;
    held_ = true;
    data_ = t_buffer.get();
    size_ = floats;
  }
  ~JobPanels() {
    if (held_) t_in_use = false;
  }
  JobPanels(const JobPanels&) = delete;
  JobPanels& operator=(const JobPanels&) = delete;
  float* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  static thread_local std::unique_ptr<float[]> t_buffer;
  static thread_local uint64_t t_capacity;
  static thread_local bool t_in_use;
  std::unique_ptr<float[]> own_;
  float* data_ = nullptr;
  uint64_t size_ = 0;
  bool held_ = false;
};

thread_local std::unique_ptr<float[]> JobPanels::t_buffer;
thread_local uint64_t JobPanels::t_capacity = 0;
thread_local bool JobPanels::t_in_use = false;

}  // namespace


// A prepacked B (f32 jobs only) replaces the packing, and without a packed A
// the tiles read A in place; neither changes a single operation of the tiles.
//
// With a prepacked B and few rows, the walk goes panel by panel, each
// column panel through every depth block before the next: the panel (16 x k
// floats) is then one contiguous stream, where the block-by-block walk
// would touch all of the job's panels per block. The tiles and their depth
// order per C block are the same, and so are the bits.
void sgemm_column_job(const SgemmJobArgs& args, uint64_t job, SgemmPackFn pack, uint64_t p0,
                      uint64_t p1) {
  uint64_t c0 = job * args.width;
  if (c0 >= args.n) return;
  uint64_t w = std::min(args.width, args.n - c0);
  uint64_t panels = div_ceil(w, kSgemmNr);
  bool prepacked = args.prepacked_b != nullptr;
  // A last column panel of at most 8 columns runs two row panels at a time
  // through the 12x8 tile (packed A only); the others the 6x16 one.
  const uint64_t tail_cols = w % kSgemmNr;
  const bool pair_tail = args.packed_a != nullptr && tail_cols != 0 && tail_cols <= kSgemmNr / 2;
  TileBlock t{&args, c0, w, 0, 0, nullptr, kSgemmPanelFloats, pair_tail ? panels - 1 : panels,
              pair_tail};
  auto prepacked_block = [&](uint64_t kb) {
    t.kb = kb;
    t.kc = std::min(kSgemmKc, args.k - kb);
    t.panel_stride = kSgemmNr * args.k;
    uint64_t first = c0 / kSgemmNr * t.panel_stride + kb * kSgemmNr;
    check_gemm_range(first, (panels - 1) * t.panel_stride + t.kc * kSgemmNr, args.prepacked_b_len,
                "sgemm: prepacked B panels out of range");
    t.b_panels = args.prepacked_b + first;
  };
  if (prepacked && p1 - p0 <= kPanelMajorMaxRowPanels) {
    for (uint64_t q = 0; q < t.wide; ++q)
      for (uint64_t kb = 0; kb < args.k; kb += kSgemmKc) {
        prepacked_block(kb);
        run_tile_block(t, p0, p1, q, q + 1, false);
      }
    if (pair_tail)
      for (uint64_t kb = 0; kb < args.k; kb += kSgemmKc) {
        prepacked_block(kb);
        run_tile_block(t, p0, p1, t.wide, t.wide, true);
      }
  } else {
    JobPanels packed_b(prepacked ? 0 : checked_size_mul(panels, kSgemmPanelFloats));
    for (uint64_t kb = 0; kb < args.k; kb += kSgemmKc) {
      if (prepacked) {
        prepacked_block(kb);
      } else {
        t.kb = kb;
        t.kc = std::min(kSgemmKc, args.k - kb);
        pack(args, packed_b.data(), packed_b.size(), kb, t.kc, c0, w);
        t.b_panels = packed_b.data();
      }
      run_tile_block(t, p0, p1, 0, t.wide, pair_tail);
    }
  }
  if (args.finish != nullptr && p0 < p1)
    args.finish(args.finish_context, args.c, args.n, p0 * kSgemmMr, std::min(args.m, p1 * kSgemmMr),
                c0, c0 + w);
}

namespace {

void pack_f32(const SgemmJobArgs& args, float* panels, uint64_t, uint64_t kb, uint64_t kc,
              uint64_t c0, uint64_t w) {
  const float* b = static_cast<const float*>(args.b);
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    for (uint64_t t = 0; t < kc; ++t) {
      uint64_t src = (kb + t) * args.n + c0 + q * kSgemmNr;
      check_gemm_range(src, pw, args.b_len, "sgemm: B source out of range");
      std::memcpy(panel + t * kSgemmNr, b + src, pw * sizeof(float));
      if (pw < kSgemmNr) std::memset(panel + t * kSgemmNr + pw, 0, (kSgemmNr - pw) * sizeof(float));
    }
  }
}

void pack_f32_transposed(const SgemmJobArgs& args, float* panels, uint64_t, uint64_t kb,
                         uint64_t kc, uint64_t c0, uint64_t w) {
  const float* b = static_cast<const float*>(args.b);
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    for (uint64_t l = 0; l < kSgemmNr; ++l) {
      if (l >= pw) {
        for (uint64_t t = 0; t < kc; ++t) panel[t * kSgemmNr + l] = 0.0f;
        continue;
      }
      uint64_t src = (c0 + q * kSgemmNr + l) * args.k + kb;
      check_gemm_range(src, kc, args.b_len, "sgemm: B source out of range");
      for (uint64_t t = 0; t < kc; ++t) panel[t * kSgemmNr + l] = b[src + t];
    }
  }
}

void pack_custom(const SgemmJobArgs& args, float* panels, uint64_t, uint64_t kb, uint64_t kc,
                 uint64_t c0, uint64_t w) {
  args.pack_b(args.pack_context, panels, kb, kc, c0, w);
}

void pack_half(const SgemmJobArgs& args, float* panels, uint64_t panels_len, uint64_t kb,
               uint64_t kc, uint64_t c0, uint64_t w) {
  const uint16_t* b = static_cast<const uint16_t*>(args.b);
  switch (args.half_mode) {
    case SgemmHalfMode::F16Simd:
      return args.variant->pack_f16(b, args.b_len, panels, panels_len, args.n, kb, kc, c0, w);
    case SgemmHalfMode::Bf16Simd:
      return args.variant->pack_bf16(b, args.b_len, panels, panels_len, args.n, kb, kc, c0, w);
    case SgemmHalfMode::F16Generic:
    case SgemmHalfMode::Bf16Generic: break;
  }
  bool bf16 = args.half_mode == SgemmHalfMode::Bf16Generic;
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    for (uint64_t t = 0; t < kc; ++t) {
      uint64_t src = (kb + t) * args.n + c0 + q * kSgemmNr;
      check_gemm_range(src, pw, args.b_len, "sgemm: B source out of range");
      widen_half_slice(bf16, b + src, pw, panel + t * kSgemmNr, pw);
      for (uint64_t l = pw; l < kSgemmNr; ++l) panel[t * kSgemmNr + l] = 0.0f;
    }
  }
}

}  // namespace

std::span<const SgemmVariant> sgemm_variants() { return kVariants; }

const SgemmVariant& best_sgemm_variant() {
  return pick_variant(kVariants);
}

void sgemm_pack_a(const float* a, uint64_t a_len, float* packed, uint64_t packed_len, uint64_t m,
                  uint64_t k) {
  for (uint64_t p = 0; p * kSgemmMr < m; ++p) {
    uint64_t rows = std::min(kSgemmMr, m - p * kSgemmMr);
    float* panel = packed + p * kSgemmMr * k;
    check_gemm_range(p * kSgemmMr * k, kSgemmMr * k, packed_len, "sgemm_pack_a: packed index out of range");
    for (uint64_t r = 0; r < rows; ++r) {
      const float* row = a + (p * kSgemmMr + r) * k;
      check_gemm_range((p * kSgemmMr + r) * k, k, a_len, "sgemm_pack_a: A index out of range");
      for (uint64_t t = 0; t < k; ++t) panel[t * kSgemmMr + r] = row[t];
    }
  }
}

std::vector<float> sgemm_packed_a(const float* a, uint64_t a_len, uint64_t m, uint64_t k) {
  uint64_t len = checked_size_mul(checked_size_mul(kSgemmMr, k), div_ceil(m, kSgemmMr));
  std::vector<float> packed(len, 0.0f);
  sgemm_pack_a(a, a_len, packed.data(), packed.size(), m, k);
  return packed;
}

std::vector<float> sgemm_packed_a_parallel(const float* a, uint64_t a_len, uint64_t m, uint64_t k) {
  const uint64_t panels = div_ceil(m, kSgemmMr);
  const uint64_t panel_floats = checked_size_mul(kSgemmMr, k);
  std::vector<float> packed(checked_size_mul(panel_floats, panels), 0.0f);
  DOVRA_ASSERT(a_len >= checked_size_mul(m, k), "sgemm_pack_a: A index out of range");
  // A few chunks per thread, each whole panels.
  const uint64_t chunks = std::min(panels, saturating_mul(pool_threads(), 4));
  pool_for(chunks, [&](uint64_t i) {
    const uint64_t p0 = i * panels / chunks, p1 = (i + 1) * panels / chunks;
    const uint64_t r0 = p0 * kSgemmMr, r1 = std::min(m, p1 * kSgemmMr);
    sgemm_pack_a(a + r0 * k, (r1 - r0) * k, packed.data() + p0 * panel_floats,
                 (p1 - p0) * panel_floats, r1 - r0, k);
  });
  return packed;
}

SgemmJobArgs sgemm_packed_job_args(const std::vector<float>& packed_a, float* c, uint64_t m,
                                   uint64_t k, uint64_t n) {
  SgemmJobArgs args;
  args.variant = &best_sgemm_variant();
  args.width = sgemm_column_chunk_width(n, pool_threads());
  args.n = n;
  args.c = c;
  args.k = k;
  args.row_panels = div_ceil(m, kSgemmMr);
  args.m = m;
  args.packed_a = packed_a.data();
  args.packed_a_len = packed_a.size();
  return args;
}

uint64_t sgemm_column_chunk_width(uint64_t n, uint64_t threads) {
  uint64_t per = div_ceil(div_ceil(n, kSgemmNr), saturating_mul(8, std::max<uint64_t>(threads, 1)));
  if (per == 0) return kSgemmNr;
  return kSgemmNr * std::min<uint64_t>(per, 16);
}

void sgemm_f32_job(const SgemmJobArgs& args, uint64_t job) {
  sgemm_column_job(args, job, pack_f32, 0, args.row_panels);
}
void sgemm_f32_job_rows(const SgemmJobArgs& args, uint64_t job, uint64_t p0, uint64_t p1) {
  sgemm_column_job(args, job, pack_f32, p0, p1);
}
void sgemm_f32_bt_job(const SgemmJobArgs& args, uint64_t job) {
  SgemmJobArgs own = args;
  own.prepacked_b = nullptr;  // a prepacked B is always the [k, n] form's
  sgemm_column_job(own, job, pack_f32_transposed, 0, args.row_panels);
}
void sgemm_half_job(const SgemmJobArgs& args, uint64_t job) {
  SgemmJobArgs own = args;
  own.prepacked_b = nullptr;
  sgemm_column_job(own, job, pack_half, 0, args.row_panels);
}

std::vector<float> sgemm_prepack_b(const float* b, uint64_t b_len, uint64_t k, uint64_t n,
                                   bool transposed) {
  std::vector<float> packed(sgemm_prepacked_b_len(k, n), 0.0f);
  check_gemm_range(0, checked_size_mul(k, n), b_len, "sgemm_prepack_b: B out of range");
  uint64_t stride = kSgemmNr * k;
  for (uint64_t q = 0; q * kSgemmNr < n; ++q) {
    uint64_t pw = std::min(kSgemmNr, n - q * kSgemmNr);
    float* panel = packed.data() + q * stride;
    if (transposed) {
      for (uint64_t l = 0; l < pw; ++l) {
        const float* src = b + (q * kSgemmNr + l) * k;
        for (uint64_t t = 0; t < k; ++t) panel[t * kSgemmNr + l] = src[t];
      }
    } else {
      for (uint64_t t = 0; t < k; ++t)
        std::memcpy(panel + t * kSgemmNr, b + t * n + q * kSgemmNr, pw * sizeof(float));
    }
  }
  return packed;
}

uint64_t sgemv_panel_chunks(uint64_t panels, uint64_t threads) {
  if (panels == 0) return 0;
  if (threads <= 1) return 1;
  const uint64_t chunks = std::max<uint64_t>(std::min(saturating_mul(2, threads), panels / 4), 1);
  return chunks > threads ? chunks / threads * threads : chunks;
}

void sgemv_parallel(const SgemmVariant& v, const float* x, const float* w, float* y, uint64_t k,
                    uint64_t n, const float* panels, uint64_t panels_len) {
  uint64_t threads = pool_threads();
  if (panels != nullptr && n >= kSgemvPanelsMinN) {
    // Each chunk reads its panels as whole contiguous runs, where a column
    // chunk of the strided walk reads short pieces of every row of W.
    DOVRA_ASSERT(panels_len >= sgemm_prepacked_b_len(k, n), "sgemv: packed W too short");
    const uint64_t count = div_ceil(n, kSgemmNr);
    const uint64_t chunks = sgemv_panel_chunks(count, threads);
    pool_for(chunks, [&](uint64_t i) {
      v.gemv_panels(x, panels, y, k, n, i * count / chunks, (i + 1) * count / chunks);
    });
    return;
  }
  // Two chunks per thread of at least 64 columns: a 2048x512 weight is still
  // 8 chunks at 8 threads. Every chunk but the last is a multiple of 32
  // columns wide, so the separately rounded tail columns are the same
  // whatever the split.
  uint64_t chunk = 32 * std::max<uint64_t>(div_ceil(div_ceil(n, 32), saturating_mul(2, threads)), 2);
  // One thread walks the whole width in one pass: each row of W is then one
  // stream. The last chunk is the only one with a width not a multiple of
  // 8, in any split, so the separately rounded columns are the same.
  if (threads <= 1 && n > 0) chunk = n;
  pool_for(div_ceil(n, chunk), [&](uint64_t i) {
    uint64_t c0 = i * chunk;
    v.gemv_chunk(x, w, y, k, n, c0, std::min(chunk, n - c0));
  });
}

namespace {

// How the f32 driver hands its work to the pool: `units` pieces (column job
// times row group), grouped into `tasks`.
struct SgemmSplit {
  uint64_t row_groups = 1;
  uint64_t units = 1;
  uint64_t tasks = 1;
};

SgemmSplit plan_sgemm_split(uint64_t m, uint64_t k, uint64_t n, uint64_t col_jobs,
                            uint64_t threads) {
  SgemmSplit s;
  uint64_t row_panels = div_ceil(m, kSgemmMr);
  uint64_t max_tasks =
      std::max<uint64_t>(1, saturating_mul(saturating_mul(m, n), k) / kSgemmMinTaskFmas);
  // Two pieces per thread at least, so a late thread still finds work.
  uint64_t want = saturating_mul(2, threads);
  if (threads > 1 && col_jobs < want)
    s.row_groups = std::min(row_panels, std::min(div_ceil(want, col_jobs), max_tasks));
  s.row_groups = std::max<uint64_t>(s.row_groups, 1);
  s.units = col_jobs * s.row_groups;
  s.tasks = threads > 1 ? std::min(s.units, max_tasks) : 1;
  return s;
}

// The split of a product whose A is packed ahead (a constant weight) or
// whose B is built by the caller (image-to-column): every column job
// streams all of its rows of A and every row group packs its columns of B
// again. Each candidate chunk width is scored by the busiest thread's time:
// its tiles (its rounds of tasks, the pool handing them out one by one)
// plus its share of the floats moved (packing B counted thrice: it is
// computed, not copied). A job takes at most 256 columns.
//
// A caller-built B may instead be built once for all row groups, in
// parallel, ahead of the units (`shared_b`): one more hand-off to the pool
// and a whole packed B in memory, but no repacking; it is weighed the same
// way wherever row groups would repack.
struct TrafficSplit {
  uint64_t width = kSgemmNr;
  uint64_t row_groups = 1;
  bool shared_b = false;
};

// The largest B built whole ahead of the units (floats).
constexpr uint64_t kSharedBMaxFloats = uint64_t{1} << 21;

TrafficSplit plan_traffic_split(uint64_t m, uint64_t k, uint64_t n, uint64_t threads,
                                bool can_share_b) {
  constexpr uint64_t kMaxJobPanels = 16;
  // A tile step (96 multiply-adds) costs about as much as moving 12 floats.
  constexpr uint64_t kFloatsPerTileStep = 12;
  const uint64_t col_panels = div_ceil(n, kSgemmNr), row_panels = div_ceil(m, kSgemmMr);
  const uint64_t max_tasks =
      std::max<uint64_t>(1, saturating_mul(saturating_mul(m, n), k) / kSgemmMinTaskFmas);
  const uint64_t t = std::max<uint64_t>(threads, 1);
  const uint64_t want = t > 1 ? std::min(saturating_mul(2, t), max_tasks) : 1;
  const uint64_t all_tiles = saturating_mul(col_panels, row_panels);
  TrafficSplit best;
  uint64_t best_cost = UINT64_MAX;
  for (uint64_t jobs = div_ceil(col_panels, kMaxJobPanels); jobs <= col_panels; ++jobs) {
    const uint64_t per = div_ceil(col_panels, jobs);
    if (div_ceil(col_panels, per) != jobs) continue;  // the same chunks as a smaller count
    const uint64_t groups = std::min(row_panels, div_ceil(want, jobs));
    const uint64_t tasks = std::min(jobs * groups, max_tasks);
    const uint64_t tiles = saturating_mul(div_ceil(tasks, t), div_ceil(all_tiles, tasks));
    const uint64_t a_moved = saturating_mul(saturating_mul(m, k), jobs);
    const uint64_t b_moved = saturating_mul(3 * k, n);
    const uint64_t compute = saturating_mul(saturating_mul(tiles, k), kFloatsPerTileStep);
    const uint64_t cost = compute + (a_moved + saturating_mul(b_moved, groups)) / t;
    if (cost < best_cost) {
      best_cost = cost;
      best = {per * kSgemmNr, groups, false};
    }
    const uint64_t shared_cost = compute + (a_moved + b_moved) / t;
    if (can_share_b && groups > 1 && shared_cost < best_cost) {
      best_cost = shared_cost;
      best = {per * kSgemmNr, groups, true};
    }
  }
  return best;
}

// The caller's B packed whole, in the prepacked form (sgemm_prepack_b's
// layout), one panel and depth block per piece of work on the pool. The
// pieces cover every float (packers write all lanes of every depth row), so
// the buffer starts uninitialised rather than being cleared first.
std::unique_ptr<float[]> build_shared_b(const SgemmJobArgs& args) {
  const uint64_t k = args.k, n = args.n, panels = div_ceil(n, kSgemmNr);
  const uint64_t blocks = div_ceil(k, kSgemmKc);
  std::unique_ptr<float[]> packed(new float[sgemm_prepacked_b_len(k, n)]);
  pool_for(panels * blocks, [&](uint64_t i) {
    const uint64_t q = i / blocks, kb = i % blocks * kSgemmKc;
    const uint64_t c0 = q * kSgemmNr;
    // One panel: the packer's panel stride never comes into play.
    args.pack_b(args.pack_context, packed.get() + q * kSgemmNr * k + kb * kSgemmNr, kb,
                std::min(kSgemmKc, k - kb), c0, std::min(kSgemmNr, n - c0));
  });
  return packed;
}

// The f32 driver after the trivial shapes: A prepacked or read in place,
// columns and row panels split into units, units grouped into tasks.
void run_f32_jobs(SgemmJobArgs args, const float* a, uint64_t a_len, SgemmPackFn pack) {
  const uint64_t m = args.m, k = args.k, n = args.n;
  uint64_t threads = pool_threads();
  const bool weight_a = args.packed_a != nullptr || args.pack_b != nullptr;
  if (args.packed_a != nullptr) {
    DOVRA_ASSERT(args.packed_a_len >= sgemm_packed_a_len(m, k), "sgemm: prepacked A too short");
  } else {
    // The tiles read A's rows in place: packing it would be one more pass,
    // on one thread or behind one more hand-off to the pool, for tiles that
    // stream the same bytes either way.
    args.a = a;
    args.a_len = a_len;
  }
  args.width = sgemm_column_chunk_width(n, threads);
  args.row_panels = div_ceil(m, kSgemmMr);
  SgemmSplit split;
  std::unique_ptr<float[]> shared_b;
  if (weight_a) {
    const bool can_share = args.pack_b != nullptr && args.prepacked_b == nullptr &&
                           sgemm_prepacked_b_len(k, n) <= kSharedBMaxFloats;
    const TrafficSplit t = plan_traffic_split(m, k, n, threads, can_share);
    if (t.shared_b) {
      shared_b = build_shared_b(args);
      args.prepacked_b = shared_b.get();
      args.prepacked_b_len = sgemm_prepacked_b_len(k, n);
    }
    args.width = t.width;
    split.row_groups = t.row_groups;
    split.units = div_ceil(n, args.width) * t.row_groups;
    const uint64_t max_tasks =
        std::max<uint64_t>(1, saturating_mul(saturating_mul(m, n), k) / kSgemmMinTaskFmas);
    split.tasks = threads > 1 ? std::min(split.units, max_tasks) : 1;
  } else {
    split = plan_sgemm_split(m, k, n, div_ceil(n, args.width), threads);
  }
  auto run_unit = [&](uint64_t u) {
    uint64_t job = u / split.row_groups, g = u % split.row_groups;
    uint64_t p0 = g * args.row_panels / split.row_groups;
    uint64_t p1 = (g + 1) * args.row_panels / split.row_groups;
    sgemm_column_job(args, job, pack, p0, p1);
  };
  pool_for(split.tasks, [&](uint64_t t) {
    for (uint64_t u = t * split.units / split.tasks; u < (t + 1) * split.units / split.tasks; ++u)
      run_unit(u);
  });
}

}  // namespace

void sgemm_f32_packed_by(const SgemmVariant& v, const float* a, uint64_t a_len, SgemmPackB pack,
                         const void* context, float* c, uint64_t c_len, uint64_t m, uint64_t k,
                         uint64_t n, const float* prepacked_a, uint64_t prepacked_a_len,
                         SgemmFinish finish, const void* finish_context) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (c_len != 0) std::memset(c, 0, c_len * sizeof(float));
    if (finish != nullptr) finish(finish_context, c, n, 0, m, 0, n);
    return;
  }
  SgemmJobArgs args;
  args.variant = &v;
  args.n = n;
  args.c = c;
  args.k = k;
  args.m = m;
  args.pack_b = pack;
  args.pack_context = context;
  args.packed_a = prepacked_a;
  args.packed_a_len = prepacked_a_len;
  args.finish = finish;
  args.finish_context = finish_context;
  run_f32_jobs(args, a, a_len, pack_custom);
}

void sgemm_f32(const SgemmVariant& v, const float* a, uint64_t a_len, const float* b,
               uint64_t b_len, float* c, uint64_t c_len, uint64_t m, uint64_t k, uint64_t n,
               const float* prepacked_b, uint64_t prepacked_b_len, const float* prepacked_a,
               uint64_t prepacked_a_len, SgemmEpilogue epilogue) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (c_len != 0) std::memset(c, 0, c_len * sizeof(float));
    return epilogue.apply_whole(c, m, n);
  }
  if (m == 1) {
    sgemv_parallel(v, a, b, c, k, n, prepacked_b, prepacked_b_len);
    return epilogue.apply_whole(c, m, n);
  }
  SgemmJobArgs args;
  args.variant = &v;
  args.n = n;
  args.c = c;
  args.k = k;
  args.b = b;
  args.b_len = b_len;
  args.m = m;
  args.prepacked_b = prepacked_b;
  args.prepacked_b_len = prepacked_b_len;
  args.packed_a = prepacked_a;
  args.packed_a_len = prepacked_a_len;
  args.finish = epilogue.finish;
  args.finish_context = epilogue.context;
  run_f32_jobs(args, a, a_len, pack_f32);
}

// ---- scalar twins: the same fused chains, in the same order, as the AVX2 bodies.

void f32_sgemm_6x16__scalar(const float* packed_a, const float* packed_b, float* c, uint64_t ldc,
                            uint64_t kc, uint64_t mr, uint64_t nr, bool overwrite) {
  DOVRA_ASSERT(nr <= kSgemmNr, "sgemm tile: nr must not exceed 16");
  DOVRA_ASSERT(mr <= kSgemmMr, "sgemm tile: mr must not exceed 6");
  float acc[6][16] = {};
  for (uint64_t t = 0; t < kc; ++t)
    for (uint64_t r = 0; r < kSgemmMr; ++r) {
      float av = packed_a[t * kSgemmMr + r];
      for (uint64_t l = 0; l < kSgemmNr; ++l)
        acc[r][l] = std::fma(av, packed_b[t * kSgemmNr + l], acc[r][l]);
    }
  for (uint64_t r = 0; r < mr; ++r)
    for (uint64_t l = 0; l < nr; ++l)
      c[r * ldc + l] = overwrite ? acc[r][l] : c[r * ldc + l] + acc[r][l];
}

void f32_sgemm_12x8__scalar(const float* packed_a0, const float* packed_a1, const float* packed_b,
                            float* c, uint64_t ldc, uint64_t kc, uint64_t mr0, uint64_t mr1,
                            uint64_t nr, bool overwrite) {
  DOVRA_ASSERT(nr <= kSgemmNr / 2, "sgemm pair tile: nr must not exceed 8");
  // Each element's chain is the 6x16 tile's: the two halves are two tiles.
  f32_sgemm_6x16__scalar(packed_a0, packed_b, c, ldc, kc, mr0, nr, overwrite);
  if (mr1 > 0) f32_sgemm_6x16__scalar(packed_a1, packed_b, c + kSgemmMr * ldc, ldc, kc, mr1, nr, overwrite);
}

void f32_sgemm_6x16_rows__scalar(const float* a, uint64_t lda, const float* packed_b, float* c,
                                 uint64_t ldc, uint64_t kc, uint64_t mr, uint64_t nr,
                                 bool overwrite) {
  DOVRA_ASSERT(nr <= kSgemmNr, "sgemm tile: nr must not exceed 16");
  DOVRA_ASSERT(mr <= kSgemmMr, "sgemm tile: mr must not exceed 6");
  float acc[6][16] = {};
  for (uint64_t t = 0; t < kc; ++t)
    for (uint64_t r = 0; r < mr; ++r) {
      float av = a[r * lda + t];
      for (uint64_t l = 0; l < kSgemmNr; ++l)
        acc[r][l] = std::fma(av, packed_b[t * kSgemmNr + l], acc[r][l]);
    }
  for (uint64_t r = 0; r < mr; ++r)
    for (uint64_t l = 0; l < nr; ++l)
      c[r * ldc + l] = overwrite ? acc[r][l] : c[r * ldc + l] + acc[r][l];
}

void f32_sgemv_chunk__scalar(const float* x, const float* w, float* y, uint64_t k, uint64_t n,
                             uint64_t c0, uint64_t width) {
  float* out = y + c0;
  std::fill(out, out + width, 0.0f);
  uint64_t vec_end = width / 8 * 8;  // columns the vector body covers
  uint64_t r = 0;
  for (; r + 4 <= k; r += 4) {
    const float* w0 = w + r * n + c0;
    const float *w1 = w0 + n, *w2 = w1 + n, *w3 = w2 + n;
    float x0 = x[r], x1 = x[r + 1], x2 = x[r + 2], x3 = x[r + 3];
    for (uint64_t j = 0; j < vec_end; ++j)
      out[j] = std::fma(x3, w3[j], std::fma(x2, w2[j], std::fma(x1, w1[j], std::fma(x0, w0[j], out[j]))));
    for (uint64_t j = vec_end; j < width; ++j)
      out[j] = (((x0 * w0[j] + x1 * w1[j]) + x2 * w2[j]) + x3 * w3[j]) + out[j];
  }
  for (; r < k; ++r) {
    const float* wr = w + r * n + c0;
    for (uint64_t j = 0; j < vec_end; ++j) out[j] = std::fma(x[r], wr[j], out[j]);
    for (uint64_t j = vec_end; j < width; ++j) out[j] = x[r] * wr[j] + out[j];
  }
}

void f32_sgemv_panels__scalar(const float* x, const float* panels, float* y, uint64_t k,
                              uint64_t n, uint64_t q0, uint64_t q1) {
  const uint64_t fused_end = n / 8 * 8;  // the strided walk's whole 8-lane vectors
  for (uint64_t q = q0; q < q1; ++q)
    for (uint64_t l = 0; l < kSgemmNr && q * kSgemmNr + l < n; ++l) {
      const uint64_t j = q * kSgemmNr + l;
      const float* wj = panels + q * kSgemmNr * k + l;  // W(t, j) at wj[16 t]
      auto wt = [&](uint64_t t) { return wj[t * kSgemmNr]; };
      const bool fused = j < fused_end;
      float acc = 0.0f;
      uint64_t t = 0;
      for (; t + 4 <= k; t += 4) {
        const float x0 = x[t], x1 = x[t + 1], x2 = x[t + 2], x3 = x[t + 3];
        if (fused)
          acc = std::fma(x3, wt(t + 3),
                         std::fma(x2, wt(t + 2), std::fma(x1, wt(t + 1), std::fma(x0, wt(t), acc))));
        else
          acc = (((x0 * wt(t) + x1 * wt(t + 1)) + x2 * wt(t + 2)) + x3 * wt(t + 3)) + acc;
      }
      for (; t < k; ++t) acc = fused ? std::fma(x[t], wt(t), acc) : x[t] * wt(t) + acc;
      y[j] = acc;
    }
}

namespace {
template <float (*Widen)(uint16_t)>
void pack_half_panels_scalar(const uint16_t* b, uint64_t b_len, float* panels, uint64_t,
                             uint64_t ldb, uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w) {
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    for (uint64_t t = 0; t < kc; ++t) {
      uint64_t src = (kb + t) * ldb + c0 + q * kSgemmNr;
      check_gemm_range(src, pw, b_len, "sgemm: B source out of range");
      for (uint64_t l = 0; l < kSgemmNr; ++l)
        panel[t * kSgemmNr + l] = l < pw ? Widen(b[src + l]) : 0.0f;
    }
  }
}
// The packing form of bfloat16 leaves NaNs as they are: the high half only.
float bf16_high_half(uint16_t h) { return std::bit_cast<float>(static_cast<uint32_t>(h) << 16); }
}  // namespace

void f16_pack_panels__scalar(const uint16_t* b, uint64_t b_len, float* panels, uint64_t len,
                             uint64_t ldb, uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w) {
  pack_half_panels_scalar<f16_to_f32_value>(b, b_len, panels, len, ldb, kb, kc, c0, w);
}
void bf16_pack_panels__scalar(const uint16_t* b, uint64_t b_len, float* panels, uint64_t len,
                              uint64_t ldb, uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w) {
  pack_half_panels_scalar<bf16_high_half>(b, b_len, panels, len, ldb, kb, kc, c0, w);
}

}  // namespace dovra::ep_cpu::gemm
