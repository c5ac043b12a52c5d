#include "dovra-session/view_geometry.hpp"

#include <cstring>

#include <fmt/format.h>

namespace dovra::session {

std::optional<uint64_t> view_element_size(ir::DataType t) {
  switch (ir::data_type_code(t)) {
    case 0: case 8: case 21: case 22: case 23: case 25: case 26: return std::nullopt;
    case 15: return 16;
    case 7: case 11: case 13: case 14: return 8;
    case 1: case 6: case 12: return 4;
    case 4: case 5: case 10: case 16: return 2;
    default: return 1;
  }
}

SessionResult<void> check_view_fits_allocation(std::span<const uint64_t> dims,
                                               std::span<const int64_t> strides, uint64_t byte_offset,
                                               ir::DataType dtype, uint64_t backing_len) {
  Shape shape(dims.begin(), dims.end());
  auto elem = view_element_size(dtype);
  if (!elem) {
    auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, dims);
    if (!bytes) return support::err(SessionError{SessionError::ShapeOverflow{"sub-byte tensor view", shape}});
    uint64_t end = 0;
    if (__builtin_add_overflow(byte_offset, *bytes, &end))
      return support::err(SessionError{SessionError::ShapeOverflow{"sub-byte tensor view byte offset", shape}});
    if (end > backing_len)
      return support::err(SessionError(ep::EpError::invalid_view(
          fmt::format("sub-byte view needs {} bytes but backing allocation is {}", end, backing_len))));
    return support::ok;
  }
  for (uint64_t d : dims)
    if (d == 0) return support::ok;  // reaches no byte
  // The lowest and highest element offsets the view reaches, in elements.
  __int128 lo = 0, hi = 0;
  for (size_t a = 0; a < dims.size() && a < strides.size(); ++a) {
    __int128 span = static_cast<__int128>(dims[a] - 1) * strides[a];
    (span < 0 ? lo : hi) += span;
  }
  __int128 first = static_cast<__int128>(byte_offset) + lo * static_cast<__int128>(*elem);
  __int128 end = static_cast<__int128>(byte_offset) + (hi + 1) * static_cast<__int128>(*elem);
  if (first < 0 || end > static_cast<__int128>(backing_len))
    return support::err(SessionError(ep::EpError::invalid_view(fmt::format(
        "view of {} bytes at offset {} does not fit a backing allocation of {} bytes",
        static_cast<uint64_t>(end - first), byte_offset, backing_len))));
  return support::ok;
}

void gather_strided_bytes(std::span<std::byte> dst, std::span<const std::byte> src,
                          std::span<const uint64_t> dims, std::span<const int64_t> strides,
                          uint64_t byte_offset, uint64_t elem) {
  uint64_t count = 1;
  for (uint64_t d : dims) count *= d;
  if (count == 0) return;
  DOVRA_ASSERT(dst.size() == count * elem, "strided gather: destination size mismatch");
  std::vector<uint64_t> index(dims.size(), 0);
  for (uint64_t i = 0; i < count; ++i) {
    int64_t off = static_cast<int64_t>(byte_offset);
    for (size_t a = 0; a < dims.size(); ++a) off += static_cast<int64_t>(index[a]) * strides[a] * static_cast<int64_t>(elem);
    DOVRA_ASSERT(off >= 0 && static_cast<uint64_t>(off) + elem <= src.size(), "strided gather: read outside source");
    std::memcpy(dst.data() + i * elem, src.data() + off, elem);
    for (size_t a = dims.size(); a-- > 0;) {
      if (++index[a] < dims[a]) break;
      index[a] = 0;
    }
  }
}

std::vector<int64_t> contiguous_strides_of(std::span<const uint64_t> dims) {
  std::vector<int64_t> s(dims.size(), 1);
  int64_t running = 1;
  for (size_t a = dims.size(); a-- > 0;) {
    s[a] = running;
    if (__builtin_mul_overflow(running, static_cast<int64_t>(dims[a]), &running))
      running = std::numeric_limits<int64_t>::max();
  }
  return s;
}

bool has_contiguous_strides(std::span<const uint64_t> dims, std::span<const int64_t> strides) {
  if (dims.size() != strides.size()) return false;
  auto want = contiguous_strides_of(dims);
  return std::equal(want.begin(), want.end(), strides.begin());
}

std::optional<std::vector<int64_t>> host_int_values(std::span<const uint8_t> bytes, ir::DataType t) {
  std::vector<int64_t> out;
  if (t == ir::DataType::Int32 && bytes.size() % 4 == 0) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
      int32_t v;
      std::memcpy(&v, bytes.data() + i, 4);
      out.push_back(v);
    }
  } else if (t == ir::DataType::Int64 && bytes.size() % 8 == 0) {
    out.resize(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else if (t == ir::DataType::Bool) {
    for (uint8_t b : bytes) out.push_back(b != 0 ? 1 : 0);
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<double>> host_float_values(std::span<const uint8_t> bytes, ir::DataType t) {
  std::vector<double> out;
  if (t == ir::DataType::Float32 && bytes.size() % 4 == 0) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, bytes.data() + i, 4);
      out.push_back(v);
    }
  } else if (t == ir::DataType::Float64 && bytes.size() % 8 == 0) {
    out.resize(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace dovra::session
