// The views through which kernels see their inputs and outputs.
//
// A view is a description, never the data: copying one copies a few words.
// Besides the geometry it records `extent`, the bytes of storage readable
// from `data`, so the typed accessors can check every access against the
// storage when DOVRA_CHECKED_VIEWS is on (tests and debug builds): a kernel
// indexing bug then fails as an internal fault instead of corrupting memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep {

using ir::DataType;

// Bytes per element for the types whose raw layout has a fixed width that
// kernels address (2, 4, 8, 16), 1 for the byte-wide types, and empty for
// Undefined, String and the packed sub-byte types.
std::optional<uint64_t> fixed_element_size(DataType t);

// The layout checks every typed access runs first; it only compares fields
// and never touches memory.
support::Result<void, EpError> check_raw_layout_parts(bool data_is_null, DataType dtype,
                                                      size_t dims_rank, size_t strides_rank,
                                                      uint64_t byte_offset);

namespace detail {
[[noreturn]] void view_access_fault(int64_t first_byte, uint64_t size, uint64_t extent);
[[noreturn]] void view_type_fault(DataType dtype, size_t accessor_size);
}  // namespace detail

#if defined(DOVRA_CHECKED_VIEWS)
#define DOVRA_VIEW_CHECK(cond, fault) \
  do {                                \
    if (!(cond)) fault;               \
  } while (0)
#else
#define DOVRA_VIEW_CHECK(cond, fault) \
  do {                                \
  } while (0)
#endif

// Geometry and typed access shared by both views; `Byte` is std::byte or
// const std::byte.
template <class Byte>
struct BasicTensorView {
  std::span<const uint64_t> dims;
  std::span<const int64_t> strides;  // in elements
  Byte* data = nullptr;              // start of the viewed storage
  uint64_t byte_offset = 0;          // from data to the first element
  uint64_t extent = 0;               // bytes of storage readable from data
  DataType dtype = DataType::Undefined;

  bool is_contiguous() const;
  uint64_t element_count() const;  // wrapping product; 1 for a scalar
  support::Result<void, EpError> check_raw_layout() const {
    return check_raw_layout_parts(data == nullptr, dtype, dims.size(), strides.size(), byte_offset);
  }
  // DataType storage bytes of element_count (sub-byte types packed).
  uint64_t storage_bytes() const { return ir::storage_bytes(dtype, element_count()); }

  // Element offset (from the first element) of a logical index.
  int64_t offset_of(std::span<const uint64_t> index) const {
    int64_t off = 0;
    for (size_t i = 0; i < index.size() && i < strides.size(); ++i)
      off += static_cast<int64_t>(index[i]) * strides[i];
    return off;
  }

  // The element `offset` elements from the first one, in storage order.
  template <class T>
  auto& at(int64_t offset) const {
    check_access<T>(offset, 1);
    return *reinterpret_cast<std::conditional_t<std::is_const_v<Byte>, const T, T>*>(
        data + byte_offset + offset * static_cast<int64_t>(sizeof(T)));
  }

  // The elements of a contiguous view as one span; an internal fault when the
  // view is not contiguous (checked builds) or runs past its storage.
  template <class T>
  auto contiguous_span() const {
    using Elem = std::conditional_t<std::is_const_v<Byte>, const T, T>;
    uint64_t n = element_count();
    DOVRA_VIEW_CHECK(is_contiguous(), detail::view_access_fault(static_cast<int64_t>(byte_offset),
                                                                n * sizeof(T), extent));
    if (n != 0) check_access<T>(0, n);
    return std::span<Elem>(reinterpret_cast<Elem*>(data + byte_offset), static_cast<size_t>(n));
  }

 private:
  template <class T>
  void check_access([[maybe_unused]] int64_t first, [[maybe_unused]] uint64_t count) const {
#if defined(DOVRA_CHECKED_VIEWS)
    auto size = fixed_element_size(dtype);
    if (!size || *size != sizeof(T)) detail::view_type_fault(dtype, sizeof(T));
    int64_t start = static_cast<int64_t>(byte_offset) + first * static_cast<int64_t>(sizeof(T));
    uint64_t bytes = count * sizeof(T);
    if (data == nullptr || start < 0 || static_cast<uint64_t>(start) > extent ||
        bytes > extent - static_cast<uint64_t>(start))
      detail::view_access_fault(start, bytes, extent);
#endif
  }
};

// A read-only view of one tensor.
struct TensorView : BasicTensorView<const std::byte> {
  const void* storage = nullptr;  // identity of the owner of the bytes; kernels ignore it
  ir::DeviceId device;

  // The stand-in for an absent optional input.
  static TensorView empty(DataType dtype) {
    TensorView v;
    v.dtype = dtype;
    return v;
  }
  // A host view over `extent` bytes at `data`.
  static TensorView over(DataType dtype, std::span<const uint64_t> dims,
                         std::span<const int64_t> strides, const void* data, uint64_t extent,
                         uint64_t byte_offset = 0) {
    TensorView v;
    v.dims = dims;
    v.strides = strides;
    v.data = static_cast<const std::byte*>(data);
    v.byte_offset = byte_offset;
    v.extent = extent;
    v.dtype = dtype;
    return v;
  }
};

// A writable view of one tensor.
struct TensorViewMut : BasicTensorView<std::byte> {
  static TensorViewMut over(DataType dtype, std::span<const uint64_t> dims,
                            std::span<const int64_t> strides, void* data, uint64_t extent,
                            uint64_t byte_offset = 0) {
    TensorViewMut v;
    v.dims = dims;
    v.strides = strides;
    v.data = static_cast<std::byte*>(data);
    v.byte_offset = byte_offset;
    v.extent = extent;
    v.dtype = dtype;
    return v;
  }
  // The same geometry, read-only.
  TensorView as_const() const {
    return TensorView::over(dtype, dims, strides, data, extent, byte_offset);
  }
};

template <class Byte>
bool BasicTensorView<Byte>::is_contiguous() const {
  if (dims.size() != strides.size()) return false;
  uint64_t expected = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    if (static_cast<uint64_t>(strides[i]) != expected) return false;
    expected *= dims[i];
  }
  return true;
}

template <class Byte>
uint64_t BasicTensorView<Byte>::element_count() const {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

}  // namespace dovra::ep
