#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_forms.hpp"

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

// Real (non-padding) elements of block b.
uint64_t block_count(const NbitsGeometry& g, uint64_t b) {
  uint64_t first = b * g.block_size;
  return first >= g.k ? 0 : std::min(g.block_size, g.k - first);
}

struct QuantInputs {
  std::vector<uint8_t> b;
  std::vector<float> scales;
  std::optional<std::vector<uint8_t>> zero_points;
};

ep::EpResult<QuantInputs> read_quant_inputs(const NbitsWeightInputs& in) {
  QuantInputs r;
  r.b = DOVRA_TRY(read_input_bytes(*in.b));
  r.scales = DOVRA_TRY(read_compute_input_f32(*in.scales));
  if (in.zero_points != nullptr) r.zero_points = DOVRA_TRY(read_input_bytes(*in.zero_points));
  return r;
}

void check_sizes(const NbitsGeometry& g, const QuantInputs& r, uint64_t zp_bytes_per_row) {
  uint64_t blocks = g.n * g.k_blocks();
  DOVRA_ASSERT(r.b.size() >= blocks * g.blob_bytes() && r.scales.size() >= blocks &&
                   (!r.zero_points || r.zero_points->size() >= g.n * zp_bytes_per_row),
               "MatMulNBits weights shorter than their geometry");
}

}  // namespace

ep::EpResult<NbitsPackedWeights> build_packed_weights(const NbitsWeightInputs& in) {
  QuantInputs r = DOVRA_TRY(read_quant_inputs(in));
  NbitsPackedWeights form{std::move(r.b), std::move(r.scales), std::nullopt};
  if (r.zero_points) form.zero_points = std::move(*r.zero_points);
  return form;
}

ep::EpResult<PackedInt4Weights> build_packed_int4(const NbitsWeightInputs& in) {
  std::vector<uint8_t> b = DOVRA_TRY(read_input_bytes(*in.b));
  std::vector<float> scales = DOVRA_TRY(read_compute_input_f32(*in.scales));
  return PackedInt4Weights{std::move(b), std::move(scales)};
}

ep::EpResult<Int8PrepackedWeights> build_int8_prepack(const NbitsGeometry& g,
                                                      const NbitsWeightInputs& in) {
  DOVRA_ASSERT(g.bits == 4, "the int8 prepack takes 4-bit weights");
  QuantInputs r = DOVRA_TRY(read_quant_inputs(in));
  const uint64_t kb = g.k_blocks(), zp_stride = (kb + 1) / 2;
  check_sizes(g, r, zp_stride);
  std::vector<int8_t> weights(gemm::checked_size_mul(g.n * kb, g.block_size), 0);
  std::vector<int32_t> block_sums(g.n * kb, 0);
  for (uint64_t n = 0; n < g.n; ++n)
    for (uint64_t b = 0; b < kb; ++b) {
      int32_t z = 8;
      if (r.zero_points) {
        uint8_t byte = (*r.zero_points)[n * zp_stride + b / 2];
        z = b % 2 == 0 ? byte & 0x0F : byte >> 4;
      }
      const uint8_t* codes = r.b.data() + (n * kb + b) * g.blob_bytes();
      int8_t* out = weights.data() + (n * kb + b) * g.block_size;
      int32_t sum = 0;
      for (uint64_t j = 0; j < block_count(g, b); ++j) {
        int32_t v = static_cast<int32_t>(packed_code(codes, j, 4)) - z;
        out[j] = static_cast<int8_t>(v);
        sum += v;
      }
      block_sums[n * kb + b] = sum;
    }
  return Int8PrepackedWeights{std::move(weights), std::move(r.scales), std::move(block_sums)};
}

ep::EpResult<U8PrepackedWeights> build_u8_prepack(const NbitsGeometry& g,
                                                  const NbitsWeightInputs& in) {
  DOVRA_ASSERT(g.bits == 8, "the u8 prepack takes 8-bit weights");
  QuantInputs r = DOVRA_TRY(read_quant_inputs(in));
  const uint64_t kb = g.k_blocks();
  check_sizes(g, r, kb);
  std::vector<uint8_t> weights(gemm::checked_size_mul(g.n, g.k), 0);
  std::vector<float> scales(g.n * kb, 0.0f);
  std::optional<std::vector<uint8_t>> zero_points;
  if (r.zero_points) zero_points.emplace(g.n * kb, uint8_t{0});
  for (uint64_t n = 0; n < g.n; ++n)
    for (uint64_t b = 0; b < kb; ++b) {
      const U8BlockAt at = u8_block_at(n, b, g.k, g.block_size, kb, g.n);
      std::memcpy(weights.data() + at.weights, r.b.data() + (n * kb + b) * g.blob_bytes(),
                  block_count(g, b));
      scales[at.index] = r.scales[n * kb + b];
      if (zero_points) (*zero_points)[at.index] = (*r.zero_points)[n * kb + b];
    }
  U8PrepackedWeights form{std::move(weights), std::move(scales), std::nullopt};
  if (zero_points) form.zero_points = std::move(*zero_points);
  return form;
}

PreparedBuffer<float> place_dequant_rows(PreparedBuffer<float> rows, uint64_t n) {
  return place_rows(std::move(rows), n);
}

NbitsPackedWeights place_packed_weights(NbitsPackedWeights form, uint64_t n) {
  form.b = place_rows(std::move(form.b), n);
  form.scales = place_rows(std::move(form.scales), n);
  if (form.zero_points) form.zero_points = place_rows(std::move(*form.zero_points), n);
  return form;
}

PackedInt4Weights place_int4_packed(PackedInt4Weights form, uint64_t n) {
  form.b = place_rows(std::move(form.b), n);
  form.scales = place_rows(std::move(form.scales), n);
  return form;
}

Int8PrepackedWeights place_int8_prepack(Int8PrepackedWeights form, uint64_t n) {
  form.weights = place_rows(std::move(form.weights), n);
  form.scales = place_rows(std::move(form.scales), n);
  form.block_sums = place_rows(std::move(form.block_sums), n);
  return form;
}

U8PrepackedWeights place_u8_prepack(U8PrepackedWeights form, uint64_t n) {
  form.weights = place_rows(std::move(form.weights), n);
  form.scales = place_rows(std::move(form.scales), n);
  if (form.zero_points) form.zero_points = place_rows(std::move(*form.zero_points), n);
  return form;
}

BlockQuantizedRows::Block BlockQuantizedRows::block(uint64_t i) const {
  const uint64_t blob = block_size * bits / 8;
  DOVRA_ASSERT(i < scales.size() && blob <= bytes.size() && i <= (bytes.size() - blob) / blob,
               "block index past the quantised rows");
  Block out{bytes.subspan(i * blob, blob), scales[i], static_cast<uint8_t>(1u << (bits - 1))};
  if (zero_points) {
    DOVRA_ASSERT(i / (8 / bits) < zero_points->size(), "block index past the zero points");
    out.zero_point = packed_code(zero_points->data(), i, bits);
  }
  return out;
}

float BlockQuantizedRows::element(uint64_t i) const {
  Block b = block(i / block_size);
  float q = static_cast<float>(packed_code(b.bytes.data(), i % block_size, bits));
  return (q - static_cast<float>(b.zero_point)) * b.scale;
}

}  // namespace dovra::ep_cpu::nbits
