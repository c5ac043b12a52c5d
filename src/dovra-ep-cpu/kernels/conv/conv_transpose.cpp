// Transposed convolution: GEMM plus column-to-image in f32, the direct
// scatter in f64.
#include "dovra-ep-cpu/kernels/conv/conv_transpose.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"

namespace dovra::ep_cpu::conv {
namespace {

uint64_t product(const std::vector<uint64_t>& v) {
  uint64_t n = 1;
  for (uint64_t d : v) n *= d;
  return n;
}

// Steps a row-major multi-index over the first `axes` of `dims`; false after the last.
bool next_index(const std::vector<uint64_t>& dims, std::vector<uint64_t>& idx, size_t axes) {
  return strided_index_increment(std::span(dims).first(axes), std::span(idx).first(axes));
}

// Output index on axis a of input index x and tap k, or -1 outside.
int64_t out_index(const ConvTransposeShape& s, size_t a, uint64_t x, uint64_t k) {
  int64_t o = static_cast<int64_t>(s.strides[a] * x + s.dilations[a] * k) - s.begin[a];
  return o >= 0 && o < static_cast<int64_t>(s.out[a]) ? o : -1;
}

// Adds the columns of one output channel (K rows of G) into its plane.
void col2im_channel(const ConvVariant& v, const ConvTransposeShape& s, const float* col, float* plane) {
  const size_t n = s.in.size(), last = n - 1;
  const uint64_t g_len = product(s.in), row_len = s.in[last];
  std::vector<uint64_t> k(n, 0);
  do {
    const float* taps = col;
    col += g_len;
    // Valid input positions on the last axis for this tap.
    const int64_t base = static_cast<int64_t>(s.dilations[last] * k[last]) - s.begin[last];
    const int64_t st = static_cast<int64_t>(s.strides[last]), out = static_cast<int64_t>(s.out[last]);
    int64_t lo = base >= 0 ? 0 : (-base + st - 1) / st;
    int64_t hi = base > out - 1 ? 0 : (out - 1 - base) / st + 1;
    lo = std::min<int64_t>(lo, static_cast<int64_t>(row_len));
    hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(row_len));
    std::vector<uint64_t> x(n, 0);
    for (uint64_t r = 0; r < g_len / std::max<uint64_t>(row_len, 1); ++r) {
      // The outer axes of this input row.
      int64_t offset = 0;
      bool inside = true;
      for (size_t a = 0; a < last && inside; ++a) {
        int64_t o = out_index(s, a, x[a], k[a]);
        inside = o >= 0;
        offset = offset * static_cast<int64_t>(s.out[a]) + o;
      }
      if (inside && lo < hi) {
        // The first output this row reaches; the pointer stays inside the plane.
        v.add_strided(plane + offset * out + base + lo * st, taps + r * row_len + lo,
                      static_cast<uint64_t>(hi - lo), static_cast<uint64_t>(st));
      }
      next_index(s.in, x, last);
    }
  } while (next_index(s.kernel, k, n));
}

// Every output value starts at its channel's bias (or 0).
template <class T>
void fill_bias(const ConvTransposeShape& s, const T* bias, T* y) {
  const uint64_t f = product(s.out);
  for (uint64_t i = 0; i < s.batch * s.out_channels; ++i)
    std::fill(y + i * f, y + (i + 1) * f, bias != nullptr ? bias[i % s.out_channels] : T(0));
}

}  // namespace

ep::EpResult<void> conv_transpose_f32(const ConvTransposeShape& s, const float* x,
                                      const float* w, const float* bias, bool generic, float* y) {
  fill_bias(s, bias, y);
  const uint64_t g_len = product(s.in), k_len = product(s.kernel), f = product(s.out);
  const uint64_t cgi = s.in_channels / s.group, cgo = s.out_channels / s.group;
  const uint64_t rows = cgo * k_len;
  if (s.batch == 0 || cgi == 0 || g_len == 0 || rows == 0 || f == 0) return support::ok;
  // A_g[r][ci] = W[g*Cg_in + ci][r]: the weights of each group transposed.
  const ConvVariant& v = best_conv_variant();
  std::vector<float> a(s.group * rows * cgi);
  for (uint64_t g = 0; g < s.group; ++g)
    for (uint64_t ci = 0; ci < cgi; ++ci)
      for (uint64_t r = 0; r < rows; ++r)
        a[(g * rows + r) * cgi + ci] = w[(g * cgi + ci) * rows + r];
  // Every column the matrix product writes whole: no zero fill.
  const uint64_t col_len = rows * g_len;
  std::unique_ptr<float[]> col(new float[col_len]);
  for (uint64_t b = 0; b < s.batch; ++b) {
    for (uint64_t g = 0; g < s.group; ++g) {
      const float* xb = x + (b * s.in_channels + g * cgi) * g_len;
      DOVRA_TRY(gemm::matmul_parallel_rows(generic, a.data() + g * rows * cgi, rows * cgi, xb,
                                           cgi * g_len, col.get(), col_len, rows, cgi, g_len));
      float* yb = y + (b * s.out_channels + g * cgo) * f;
      gemm::pool_for(cgo, [&](uint64_t co) {
        col2im_channel(v, s, col.get() + co * k_len * g_len, yb + co * f);
      });
    }
  }
  return support::ok;
}

void conv_transpose_f64(const ConvTransposeShape& s, const double* x, const double* w,
                        const double* bias, double* y) {
  fill_bias(s, bias, y);
  const size_t n = s.in.size();
  const uint64_t g_len = product(s.in), k_len = product(s.kernel), f = product(s.out);
  const uint64_t cgi = s.in_channels / s.group, cgo = s.out_channels / s.group;
  if (s.batch == 0 || s.in_channels == 0 || g_len == 0 || k_len == 0) return;
  // Each (image, group) writes only its own output channels.
  gemm::pool_for(s.batch * s.group, [&](uint64_t task) {
    const uint64_t b = task / s.group, g = task % s.group;
    std::vector<uint64_t> xi(n), ki(n);
    for (uint64_t ci = g * cgi; ci < (g + 1) * cgi; ++ci) {
      std::fill(xi.begin(), xi.end(), 0);
      for (uint64_t p = 0; p < g_len; ++p, next_index(s.in, xi, n)) {
        const double v = x[(b * s.in_channels + ci) * g_len + p];
        std::fill(ki.begin(), ki.end(), 0);
        for (uint64_t kp = 0; kp < k_len; ++kp, next_index(s.kernel, ki, n)) {
          int64_t q = 0;
          bool inside = true;
          for (size_t a = 0; a < n && inside; ++a) {
            int64_t o = out_index(s, a, xi[a], ki[a]);
            inside = o >= 0;
            q = q * static_cast<int64_t>(s.out[a]) + o;
          }
          if (!inside) continue;
          for (uint64_t j = 0; j < cgo; ++j) {
            double& dst = y[(b * s.out_channels + g * cgo + j) * f + static_cast<uint64_t>(q)];
            dst = w[(ci * cgo + j) * k_len + kp] * v + dst;
          }
        }
      }
    }
  });
}

}  // namespace dovra::ep_cpu::conv
