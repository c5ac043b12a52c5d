#include "dovra-ep-cpu/kernels/cast/cast_convert.hpp"

#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "dovra-ep-cpu/kernels/cast/cast_scalar.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

constexpr DataType kCastConvertLanes[] = {DataType::Float32, DataType::Uint8,   DataType::Int8,
                               DataType::Uint16,  DataType::Int16,   DataType::Int32,
                               DataType::Int64,   DataType::Bool,    DataType::Float16,
                               DataType::Float64, DataType::Uint32,  DataType::Uint64,
                               DataType::BFloat16};
constexpr size_t kLaneCount = std::size(kCastConvertLanes);

int lane_index(DataType t) {
  for (size_t i = 0; i < kLaneCount; ++i)
    if (kCastConvertLanes[i] == t) return static_cast<int>(i);
  return -1;
}

using CastRun = void (*)(const std::byte* src, std::byte* dst, uint64_t n);

// Element by element through the intermediate value; inlined per pair, so
// the compiler sees the source kind and drops the other rules.
template <DataType From, DataType To>
void cast_run(const std::byte* src, std::byte* dst, uint64_t n) {
  using Src = CastElement<From>;
  using Dst = CastElement<To>;
  using S = typename Src::Storage;
  using D = typename Dst::Storage;
  for (uint64_t i = 0; i < n; ++i) {
    S x;
    std::memcpy(&x, src + i * sizeof(S), sizeof(S));
    D y = Dst::store(Src::load(x));
    std::memcpy(dst + i * sizeof(D), &y, sizeof(D));
  }
}

template <size_t... K>
constexpr std::array<CastRun, sizeof...(K)> make_table(std::index_sequence<K...>) {
  return {&cast_run<kCastConvertLanes[K / kLaneCount], kCastConvertLanes[K % kLaneCount]>...};
}

constexpr auto kTable = make_table(std::make_index_sequence<kLaneCount * kLaneCount>{});

uint64_t lane_width(DataType t) {
  switch (t) {
    case DataType::Uint8: case DataType::Int8: case DataType::Bool: return 1;
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return 2;
    case DataType::Float32: case DataType::Int32: case DataType::Uint32: return 4;
    default: return 8;
  }
}

bool same_bits_copy(DataType from, DataType to) {
  // Integers of one type, and binary64 (whose bits are kept, signalling NaNs
  // included), copy unchanged; Bool normalises and the narrower floats quiet
  // signalling NaNs, so they take the element rules.
  if (from != to) return false;
  return from != DataType::Bool && from != DataType::Float32 && from != DataType::Float16 &&
         from != DataType::BFloat16;
}

// The four bulk pairs between Float32 and the 16-bit floats, on the
// vectorised conversions (which give the element rules' bits).
bool vector_pair(DataType from, DataType to, const std::byte* src, std::byte* dst, uint64_t n) {
  auto f32_in = [&] { return std::span(reinterpret_cast<const float*>(src), n); };
  auto h_in = [&] { return std::span(reinterpret_cast<const uint16_t*>(src), n); };
  auto f32_out = [&] { return std::span(reinterpret_cast<float*>(dst), n); };
  auto h_out = [&] { return std::span(reinterpret_cast<uint16_t*>(dst), n); };
  if (from == DataType::Float16 && to == DataType::Float32) f16_slice_to_f32(h_in(), f32_out());
  else if (from == DataType::Float32 && to == DataType::Float16) f32_slice_to_f16(f32_in(), h_out());
  else if (from == DataType::BFloat16 && to == DataType::Float32) bf16_slice_to_f32(h_in(), f32_out());
  else if (from == DataType::Float32 && to == DataType::BFloat16) f32_slice_to_bf16(f32_in(), h_out());
  else return false;
  return true;
}

constexpr uint64_t kCastConvertPieceElements = 16384;
constexpr uint64_t kMinPiecesPerTask = 4;
constexpr uint64_t kCastConvertParallelMinElements = 262144;

}  // namespace

bool is_cast_lane_type(DataType dtype) { return lane_index(dtype) >= 0; }

void cast_contiguous_serial(DataType from, DataType to, const std::byte* src, std::byte* dst,
                            uint64_t n) {
  int i = lane_index(from), j = lane_index(to);
  DOVRA_ASSERT(i >= 0 && j >= 0, "cast_contiguous: not a Cast element type");
  if (n == 0) return;
  if (same_bits_copy(from, to)) {
    std::memcpy(dst, src, n * lane_width(from));
    return;
  }
  if (vector_pair(from, to, src, dst, n)) return;
  kTable[static_cast<size_t>(i) * kLaneCount + static_cast<size_t>(j)](src, dst, n);
}

void cast_contiguous(DataType from, DataType to, const std::byte* src, std::byte* dst,
                     uint64_t n) {
  if (n < kCastConvertParallelMinElements) return cast_contiguous_serial(from, to, src, dst, n);
  uint64_t sw = lane_width(from), dw = lane_width(to);
  task_runtime::parallel_for_chunks(n, kCastConvertPieceElements, kMinPiecesPerTask,
                                    [&](uint64_t first, uint64_t end) {
                                      uint64_t a = first * kCastConvertPieceElements;
                                      uint64_t b = std::min(n, end * kCastConvertPieceElements);
                                      cast_contiguous_serial(from, to, src + a * sw, dst + a * dw,
                                                             b - a);
                                    });
}

std::vector<uint8_t> encode_scalar_as_dtype(double value, DataType dtype) {
  if (dtype == DataType::Complex64) return std::vector<uint8_t>(8, 0);
  if (dtype == DataType::Complex128) return std::vector<uint8_t>(16, 0);
  if (!is_cast_lane_type(dtype)) return std::vector<uint8_t>(1, 0);
  std::vector<uint8_t> out(lane_width(dtype));
  cast_contiguous_serial(DataType::Float64, dtype, reinterpret_cast<const std::byte*>(&value),
                         reinterpret_cast<std::byte*>(out.data()), 1);
  return out;
}

}  // namespace dovra::ep_cpu
