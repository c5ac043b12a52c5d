// A byte buffer on a device, and who gives its memory back.
//
// An owned buffer carries the releaser of the allocator that made it, so a
// buffer dropped without `deallocate` still returns its memory: leaking is
// impossible by construction. `deallocate` remains the explicit path, which
// can report failures. Binding-issued buffers carry an owner object of the
// memory layer instead; borrowed buffers release nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "dovra-ir/device.hpp"

namespace dovra::ep {

using ir::DeviceId;
using ir::DeviceType;

// Cpu and Mlx memory can be read and written by the host directly.
bool is_host_visible(const DeviceType& t);

// Gives an owned buffer's memory back to the allocator that issued it.
class BufferReleaser {
 public:
  virtual ~BufferReleaser() = default;
  virtual void release(std::byte* data, uint64_t len, uint64_t align) noexcept = 0;
};

// The memory layer's owner of a binding-issued buffer (a prepared release or
// an owning allocation); destroying it performs that owner's release.
class BindingOwner {
 public:
  virtual ~BindingOwner() = default;
};

enum class BufferOwnership : uint64_t {
  Owned = 0,
  PreparedRelease = 1,
  OwningAllocation = 2,
  Borrowed = 3,
};

class DeviceBuffer {
 public:
  // An owned buffer; `releaser` gets the memory back when the buffer is dropped.
  static DeviceBuffer from_raw_parts(void* data, DeviceId device, uint64_t len, uint64_t align,
                                     std::shared_ptr<BufferReleaser> releaser);
  // A view of memory someone else owns; dropping it frees nothing.
  static DeviceBuffer from_borrowed_parts(void* data, DeviceId device, uint64_t len, uint64_t align);
  // A binding-issued buffer (PreparedRelease or OwningAllocation).
  static DeviceBuffer from_binding(BufferOwnership kind, std::unique_ptr<BindingOwner> owner,
                                   void* data, DeviceId device, uint64_t len, uint64_t align);

  DeviceBuffer(DeviceBuffer&& other) noexcept;
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { reset(); }

  // Gives up ownership and returns the pointer; the caller now owns the
  // memory of an owned buffer. A binding-issued buffer is an internal fault
  // (its owner is still released).
  std::byte* into_raw() &&;
  // The memory layer's way to take a binding-issued buffer apart.
  std::pair<std::byte*, std::unique_ptr<BindingOwner>> into_raw_with_owner() &&;

  BufferOwnership ownership() const { return ownership_; }
  std::byte* data() const { return data_; }
  uint64_t len() const { return len_; }
  uint64_t align() const { return align_; }
  const DeviceId& device() const { return device_; }
  std::span<std::byte> bytes() const { return {data_, static_cast<size_t>(len_)}; }
  const BindingOwner* owner() const { return owner_.get(); }

 private:
  DeviceBuffer(BufferOwnership kind, std::byte* data, DeviceId device, uint64_t len, uint64_t align)
      : ownership_(kind), data_(data), len_(len), align_(align), device_(device) {}
  void reset() noexcept;

  BufferOwnership ownership_ = BufferOwnership::Borrowed;
  std::byte* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t align_ = 1;
  DeviceId device_;
  std::shared_ptr<BufferReleaser> releaser_;  // Owned only
  std::unique_ptr<BindingOwner> owner_;       // binding-issued only
};

}  // namespace dovra::ep
