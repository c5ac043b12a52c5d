// MatMulNBits: attributes, the cost estimate, the input checks, the path
// table, and the registration and admission rows.
#include "dovra-ep-cpu/ops/matmul_nbits.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dovra-ep-cpu/kernels/gemm/operator_errors.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using nbits::NbitsGeometry;
using support::err;

ep::EpError attribute_error(std::string text) { return nbits::nbits_error(std::move(text)); }

// An Int attribute, or nothing when absent; another kind is refused.
ep::EpResult<std::optional<int64_t>> integer_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* value = node.attribute(name);
  if (value == nullptr) return std::optional<int64_t>();
  if (value->as_int() == nullptr)
    return err(attribute_error(fmt::format("attribute '{}' must be an integer", name)));
  return std::optional<int64_t>(*value->as_int());
}

ep::EpResult<uint64_t> required_positive(const ir::Node& node, std::string_view name) {
  std::optional<int64_t> v = DOVRA_TRY(integer_attribute(node, name));
  if (!v) return err(attribute_error(fmt::format("missing required integer attribute '{}'", name)));
  if (*v <= 0) return err(attribute_error(fmt::format("attribute '{}' must be positive, got {}", name, *v)));
  return static_cast<uint64_t>(*v);
}

uint64_t nbits_sat_mul(uint64_t a, uint64_t b) { return gemm::saturating_mul(a, b); }

// k_blocks and the byte counts derived from it, saturating so that absurd
// attributes can never match a real shape by wrapping.
uint64_t k_blocks(const NbitsGeometry& g) { return g.k_blocks(); }
uint64_t zp_row_bytes(const NbitsGeometry& g) {
  return nbits_sat_mul(k_blocks(g), g.bits) / 8 + (nbits_sat_mul(k_blocks(g), g.bits) % 8 != 0);
}

bool dims_are(std::span<const uint64_t> dims, std::initializer_list<uint64_t> expected) {
  return std::equal(dims.begin(), dims.end(), expected.begin(), expected.end());
}

std::optional<std::string> one_or_two_dims(std::string_view name, uint64_t n, uint64_t per_row,
                                           std::span<const uint64_t> dims) {
  if (dims_are(dims, {nbits_sat_mul(n, per_row)}) || dims_are(dims, {n, per_row})) return std::nullopt;
  return fmt::format("{} must have shape [{}] or [{}, {}], got {}", name, nbits_sat_mul(n, per_row), n,
                     per_row, dims_text(dims));
}

}  // namespace

// ---- attributes and the cost estimate ----------------------------------------------

ep::EpResult<MatMulNBitsAttributes> read_matmul_nbits_attributes(const ir::Node& node) {
  MatMulNBitsAttributes attrs;
  NbitsGeometry& g = attrs.geometry;
  g.k = DOVRA_TRY(required_positive(node, "K"));
  g.n = DOVRA_TRY(required_positive(node, "N"));
  int64_t bits = DOVRA_TRY(integer_attribute(node, "bits")).value_or(4);
  if (bits != 2 && bits != 4 && bits != 8)
    return err(attribute_error(fmt::format(
        "MatMulNBits CPU supports bits in {{2, 4, 8}}, got bits={}. Why: other packed widths do "
        "not have a validated dequantization path. How to fix: export bits=2, bits=4, or bits=8, "
        "or select another execution provider",
        bits)));
  g.bits = static_cast<uint64_t>(bits);
  int64_t prepacked = DOVRA_TRY(integer_attribute(node, "weight_prepacked")).value_or(0);
  if (prepacked < 0 || prepacked > 1)
    return err(attribute_error(fmt::format(
        "weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got {}",
        prepacked)));
  if (prepacked == 1)
    return err(matmul_nbits_prepacked_layout_error());
  g.block_size = DOVRA_TRY(required_positive(node, "block_size"));
  if (g.block_size < 16 || !std::has_single_bit(g.block_size))
    return err(attribute_error(
        fmt::format("block_size must be a power of two and at least 16, got {}", g.block_size)));
  if (const ir::AttributeValue* level = node.attribute("accuracy_level"))
    if (const int64_t* v = level->as_int()) attrs.accuracy_level = *v;
  return attrs;
}

std::optional<uint64_t> matmul_nbits_cost_estimate(std::span<const uint64_t> a_dims, uint64_t n,
                                                   uint64_t k) {
  if (a_dims.empty()) return std::nullopt;
  uint64_t m = 1;
  for (size_t i = 0; i + 1 < a_dims.size(); ++i) m = nbits_sat_mul(m, a_dims[i]);
  if (m == 0) m = 1;
  uint64_t cost = nbits_sat_mul(nbits_sat_mul(nbits_sat_mul(2, m), n), k);
  // A count past the signed range saturates too.
  if (cost > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<uint64_t>::max();
  return cost;
}

// ---- the checks --------------------------------------------------------------------

namespace matmul_nbits_checks {

std::optional<std::string> float_dtype(std::string_view name, DataType dtype) {
  if (dtype == DataType::Float32 || dtype == DataType::Float16 || dtype == DataType::BFloat16)
    return std::nullopt;
  return fmt::format("{} must have dtype Float32, Float16, or BFloat16, got {}", name,
                     ir::data_type_name(dtype));
}

std::optional<std::string> exact_dtype(std::string_view name, DataType expected, DataType dtype) {
  if (dtype == expected) return std::nullopt;
  return fmt::format("{} must have dtype {}, got {}", name, ir::data_type_name(expected),
                     ir::data_type_name(dtype));
}

std::optional<std::string> a_shape(const NbitsGeometry& g, std::span<const uint64_t> dims) {
  if (!dims.empty() && dims.back() == g.k) return std::nullopt;
  return fmt::format("A must have rank >= 1 and last dimension K={}, got {}", g.k, dims_text(dims));
}

std::optional<std::string> y_shape(const NbitsGeometry& g, std::span<const uint64_t> a,
                                   std::span<const uint64_t> y) {
  std::vector<uint64_t> expected(a.begin(), a.end());
  if (!expected.empty()) expected.back() = g.n;
  if (std::equal(y.begin(), y.end(), expected.begin(), expected.end())) return std::nullopt;
  return fmt::format("Y must have shape {}, got {}", dims_text(expected), dims_text(y));
}

std::optional<std::string> scales_shape(const NbitsGeometry& g, std::span<const uint64_t> dims) {
  return one_or_two_dims("scales", g.n, k_blocks(g), dims);
}

std::optional<std::string> zero_points_shape(const NbitsGeometry& g, std::span<const uint64_t> dims) {
  return one_or_two_dims("zero_points", g.n, zp_row_bytes(g), dims);
}

std::optional<std::string> g_idx_shape(const NbitsGeometry& g, std::span<const uint64_t> dims) {
  uint64_t padded = nbits_sat_mul(k_blocks(g), g.block_size);
  if (dims_are(dims, {g.k}) || dims_are(dims, {padded})) return std::nullopt;
  return fmt::format("g_idx must have shape [{}] or [{}], got {}", g.k, padded, dims_text(dims));
}

std::optional<std::string> b_shape(const NbitsGeometry& g, std::span<const uint64_t> dims) {
  const uint64_t expected[] = {g.n, k_blocks(g), nbits_sat_mul(g.block_size, g.bits) / 8};
  if (std::equal(dims.begin(), dims.end(), std::begin(expected), std::end(expected))) return std::nullopt;
  return fmt::format("B must have shape {}, got {}", dims_text(expected), dims_text(dims));
}

std::optional<std::string> bias_shape(const NbitsGeometry& g, std::span<const uint64_t> dims) {
  if (dims_are(dims, {g.n})) return std::nullopt;
  return fmt::format("bias must have shape {}, got {}", dims_text(std::span<const uint64_t>(&g.n, 1)),
                     dims_text(dims));
}

}  // namespace matmul_nbits_checks

// ---- the path table --------------------------------------------------------------------

namespace {

// P1: int4 at accuracy level 0 on the raw inputs; the 4-bit packed SGEMM
// from `threshold` rows, the GEMV driver below.
NbitsPlan int4_accuracy0_plan(const NbitsPathFacts& f) {
  uint64_t threshold = 1;
  if (f.block_size % 32 == 0) threshold = nbits_sat_mul(f.n, f.k) < 8388610 ? 6 : 3;
  if (f.m >= threshold && f.cpu.avx2_fma && nbits::int4_gebp_enabled())
    return {NbitsPath::P1, NbitsDriver::Int4GebpPrefill};
  return {NbitsPath::P1, NbitsDriver::Int4F32Gemv};
}

NbitsPlan int8_prepack_plan(const NbitsPathFacts& f) {
  if (f.m == 1) return {NbitsPath::P6, NbitsDriver::Int8RowsSingle};
  if (f.m >= 16 && f.cpu.amx) return {NbitsPath::P6, NbitsDriver::AmxInt8};
  return {NbitsPath::P6, NbitsDriver::Int8Rows};
}

}  // namespace

NbitsPlan choose_nbits_plan(const NbitsPathFacts& f) {
  using nbits::IsaTier;
  const bool acc4 = f.accuracy_level == 4;
  if (f.bits == 4 && f.accuracy_level == 0 && !f.g_idx && f.raw_in_place)
    return int4_accuracy0_plan(f);
  if (f.bits == 2 && f.g_idx) return {NbitsPath::P2, NbitsDriver::Generic};
  if (f.bits == 2)
    return {NbitsPath::P3, f.m == 1 ? NbitsDriver::NbitsSpmdGemv : NbitsDriver::Nbits2Rows};
  if (f.bits == 4 && acc4 && f.m == 1 && !f.g_idx && !f.zero_points && f.block_size == 32 &&
      f.cpu.isa_tier >= IsaTier::AvxVnni)
    return {NbitsPath::P4, NbitsDriver::Int4Q8Gemv};
  if (f.bits == 4 && acc4 && !f.g_idx && f.m <= 64 && f.cpu.isa_tier == IsaTier::Avx2)
    return {NbitsPath::P5, NbitsDriver::Int4NibbleRows};
  if (f.bits == 4 && acc4 && !f.g_idx) return int8_prepack_plan(f);
  if (f.bits == 4) return {NbitsPath::P7, NbitsDriver::Generic};
  if (f.bits == 8 && f.m == 1 && !f.g_idx)
    return {NbitsPath::P8, NbitsDriver::U8Gemv,
            f.accuracy_level >= 2 && task_runtime::cpu_8bit_act()};
  return {NbitsPath::P9, NbitsDriver::Generic};
}

// ---- creation, registration and admission ----------------------------------------------

MatMulNBitsKernel::MatMulNBitsKernel(MatMulNBitsAttributes attrs,
                                     std::optional<uint64_t> cost_estimate)
    : attrs_(attrs),
      cost_estimate_(cost_estimate),
      caches_(std::make_unique<nbits::NbitsFormCaches>()) {}

void MatMulNBitsKernel::set_constant_inputs(std::span<const bool> flags) {
  for (size_t i = 0; i < 5; ++i) input_is_constant_[i] = i < flags.size() && flags[i];
}

CreateResult create_matmul_nbits(const ir::Node& node, InputShapes input_shapes) {
  MatMulNBitsAttributes attrs = DOVRA_TRY(read_matmul_nbits_attributes(node));
  std::optional<uint64_t> cost;
  if (!input_shapes.empty())
    cost = matmul_nbits_cost_estimate(input_shapes[0], attrs.geometry.n, attrs.geometry.k);
  return std::unique_ptr<ep::Kernel>(std::make_unique<MatMulNBitsKernel>(attrs, cost));
}

namespace {

// What admission knows of input i: its element type (Undefined when
// unknown) and its dims when every one is static and the rank is known.
struct KnownInput {
  bool present = false;
  DataType dtype = DataType::Undefined;
  std::optional<std::vector<uint64_t>> dims;
};

KnownInput known_input(const AdmissionInput& in, size_t i) {
  KnownInput k;
  k.present = i < in.node.inputs.size() && in.node.inputs[i].has_value();
  if (!k.present) return k;
  if (i < in.types.size()) k.dtype = in.types[i];
  if (i < in.shapes.size() && !in.shapes[i].empty()) {
    std::vector<uint64_t> dims;
    for (const ir::Dim& d : in.shapes[i]) {
      if (!d.is_static()) return k;
      dims.push_back(*d.static_extent());
    }
    k.dims = std::move(dims);
  }
  return k;
}

// The execution checks on what shape inference knows, in their order; Y
// is not known here and is checked when the node runs.
std::optional<std::string> admit_matmul_nbits(const AdmissionInput& in) {
  namespace c = matmul_nbits_checks;
  auto attrs = read_matmul_nbits_attributes(in.node);
  if (attrs.is_err()) return attrs.error().display();
  const NbitsGeometry& g = attrs.value().geometry;
  KnownInput x[6];
  for (size_t i = 0; i < 6; ++i) x[i] = known_input(in, i);
  auto typed = [](const KnownInput& k) { return k.present && k.dtype != DataType::Undefined; };
  std::optional<std::string> refusal;
  auto check = [&](bool applies, auto&& test) {
    if (!refusal && applies) refusal = test();
  };
  check(typed(x[0]), [&] { return c::float_dtype("A", x[0].dtype); });
  check(typed(x[1]), [&] { return c::exact_dtype("B", DataType::Uint8, x[1].dtype); });
  check(typed(x[2]), [&] { return c::float_dtype("scales", x[2].dtype); });
  check(x[0].dims.has_value(), [&] { return c::a_shape(g, *x[0].dims); });
  check(x[2].dims.has_value(), [&] { return c::scales_shape(g, *x[2].dims); });
  check(typed(x[3]), [&] { return c::exact_dtype("zero_points", DataType::Uint8, x[3].dtype); });
  check(x[3].dims.has_value(), [&] { return c::zero_points_shape(g, *x[3].dims); });
  check(typed(x[4]), [&] { return c::exact_dtype("g_idx", DataType::Int32, x[4].dtype); });
  check(x[4].dims.has_value(), [&] { return c::g_idx_shape(g, *x[4].dims); });
  check(x[1].dims.has_value(), [&] { return c::b_shape(g, *x[1].dims); });
  check(typed(x[5]), [&] { return c::float_dtype("bias", x[5].dtype); });
  check(x[5].dims.has_value(), [&] { return c::bias_shape(g, *x[5].dims); });
  if (refusal) return nbits::nbits_error(*refusal).display();
  return std::nullopt;
}

const FamilyRow kMatmulNbitsRows[] = {
    {"MatMulNBits", "com.microsoft", 1, &function_factory<create_matmul_nbits>, &admit_matmul_nbits},
};

}  // namespace

std::span<const FamilyRow> matmul_nbits_family_rows() { return kMatmulNbitsRows; }

}  // namespace dovra::ep_cpu
