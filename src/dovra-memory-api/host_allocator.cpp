#include "dovra-memory-api/host_allocator.hpp"

#include <new>

namespace dovra::memory {
namespace {

constexpr uint64_t kSignedMax = uint64_t{1} << 63;

uint64_t effective_size(uint64_t size) { return size == 0 ? 1 : size; }

// Rounding the size up to the alignment must stay within the signed 64-bit
// range, which is what the system allocator accepts.
bool valid_layout(uint64_t size, uint64_t align) {
  bool power_of_two = align != 0 && (align & (align - 1)) == 0;
  return power_of_two && align <= kSignedMax && effective_size(size) <= kSignedMax - align;
}

}  // namespace

support::Result<void*, MemoryRequestError> HostAllocator::allocate_raw(uint64_t size,
                                                                       uint64_t align) {
  if (!valid_layout(size, align))
    return support::err(MemoryRequestError::invalid_request(
        MemoryTier::Host, size,
        "the requested size and alignment are not a valid layout; the alignment must be a power "
        "of two and the rounded size must not overflow"));
  void* block = ::operator new(effective_size(size), std::align_val_t{align}, std::nothrow);
  if (block == nullptr)
    return support::err(MemoryRequestError::allocation_failed(
        MemoryTier::Host, size,
        "the system allocator refused bytes the governor had granted; the process is out of "
        "address space or the host is out of memory"));
  return block;
}

void HostAllocator::dealloc_raw(void* block, uint64_t size, uint64_t align) {
  if (block == nullptr || !valid_layout(size, align)) return;
  ::operator delete(block, std::align_val_t{align}, std::nothrow);
}

}  // namespace dovra::memory
