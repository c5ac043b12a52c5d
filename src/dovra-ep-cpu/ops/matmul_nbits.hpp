// MatMulNBits (com.microsoft): Y = A * W^T (+ bias), W an N x K matrix of
// 2-, 4- or 8-bit block-quantised weights (B, scales, zero_points, g_idx).
//
// Creation reads and checks the attributes. Execution validates every input,
// converts A to f32, chooses a path by bit width, accuracy level, rows M,
// block size, CPU and switches, hands it the weight form it reads (prepared
// once per kernel for constant weights), adds the bias and writes Y once, in
// its element type. Every path agrees with the generic one (dequantise, then
// an f32 product) within the rounding of its own arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/form_cache.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"

namespace dovra::ep_cpu {

struct MatMulNBitsAttributes {
  nbits::NbitsGeometry geometry;
  int64_t accuracy_level = 0;
};

// "K", "N", "bits" (default 4), "weight_prepacked" (0 only), "block_size" and
// "accuracy_level" (0 unless an integer), checked in that order.
ep::EpResult<MatMulNBitsAttributes> read_matmul_nbits_attributes(const ir::Node& node);

// 2 * M * N * K for an input 0 of these dims (M the product of all but the
// last, at least 1), saturating; none without dims.
std::optional<uint64_t> matmul_nbits_cost_estimate(std::span<const uint64_t> a_dims, uint64_t n,
                                                   uint64_t k);

// ---- the path table --------------------------------------------------------------

enum class NbitsPath : uint8_t { P1, P2, P3, P4, P5, P6, P7, P8, P9 };

// The driver a path hands its work to.
enum class NbitsDriver : uint8_t {
  Int4F32Gemv,     // P1a
  Int4GebpPrefill, // P1b: the 4-bit packed SGEMM
  Generic,         // P2, P7, P9
  NbitsSpmdGemv,   // P3, M = 1
  Nbits2Rows,      // P3, M > 1
  Int4Q8Gemv,      // P4
  Int4NibbleRows,  // P5
  Int8RowsSingle,  // P6, M = 1
  Int8Rows,        // P6, M > 1
  AmxInt8,         // P6, M >= 16 with AMX
  U8Gemv,          // P8
};

struct NbitsPlan {
  NbitsPath path = NbitsPath::P7;
  NbitsDriver driver = NbitsDriver::Generic;
  bool act8 = false;  // P8: quantised activations
  bool operator==(const NbitsPlan&) const = default;
};

// What the choice depends on.
struct NbitsPathFacts {
  uint64_t bits = 4;
  int64_t accuracy_level = 0;
  uint64_t m = 0, n = 0, k = 0, block_size = 0;
  bool g_idx = false;
  bool zero_points = false;
  bool raw_in_place = false;  // B, scales and zero points readable in place
  nbits::NbitsCpu cpu;
};

// The first row of the table that holds; TALVO_CPU_MM_INT4_GEBP is read when
// P1b's test is reached, TALVO_CPU_8BIT_ACT when P8 is.
NbitsPlan choose_nbits_plan(const NbitsPathFacts& facts);

// ---- the kernel --------------------------------------------------------------------

class MatMulNBitsKernel final : public CpuKernel<> {
 public:
  MatMulNBitsKernel(MatMulNBitsAttributes attrs, std::optional<uint64_t> cost_estimate);

  void set_constant_inputs(std::span<const bool> flags) override;
  std::optional<uint64_t> work_estimate() const override { return cost_estimate_; }
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  const MatMulNBitsAttributes& attributes() const { return attrs_; }
  bool input_is_constant(size_t input) const { return input_is_constant_[input]; }
  // The plan execute would follow for these (validated) inputs.
  NbitsPlan plan_for(std::span<const ep::TensorView> inputs) const;
  nbits::NbitsFormCaches& caches() const { return *caches_; }

 private:
  MatMulNBitsAttributes attrs_;
  std::optional<uint64_t> cost_estimate_;
  std::unique_ptr<nbits::NbitsFormCaches> caches_;
  bool input_is_constant_[5] = {false, false, false, false, false};
};

CreateResult create_matmul_nbits(const ir::Node& node, InputShapes input_shapes);

// The texts of the execution checks, over element types and dims, so that
// admission can run them on what shape inference knows.
namespace matmul_nbits_checks {
std::optional<std::string> float_dtype(std::string_view name, ir::DataType dtype);
std::optional<std::string> exact_dtype(std::string_view name, ir::DataType expected,
                                       ir::DataType dtype);
std::optional<std::string> a_shape(const nbits::NbitsGeometry& g, std::span<const uint64_t> dims);
std::optional<std::string> y_shape(const nbits::NbitsGeometry& g, std::span<const uint64_t> a,
                                   std::span<const uint64_t> y);
std::optional<std::string> scales_shape(const nbits::NbitsGeometry& g,
                                        std::span<const uint64_t> dims);
std::optional<std::string> zero_points_shape(const nbits::NbitsGeometry& g,
                                             std::span<const uint64_t> dims);
std::optional<std::string> g_idx_shape(const nbits::NbitsGeometry& g,
                                       std::span<const uint64_t> dims);
std::optional<std::string> b_shape(const nbits::NbitsGeometry& g, std::span<const uint64_t> dims);
std::optional<std::string> bias_shape(const nbits::NbitsGeometry& g,
                                      std::span<const uint64_t> dims);
}  // namespace matmul_nbits_checks

}  // namespace dovra::ep_cpu
