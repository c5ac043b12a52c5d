// Raw host blocks for bytes the governor has already granted.
#pragma once

#include <cstdint>

#include "dovra-memory-api/memory_request_error.hpp"
#include "dovra-support/result.hpp"

namespace dovra::memory {

// Stateless: obtains blocks from, and returns them to, the system allocator.
struct HostAllocator {
  // A block of `size` bytes (one byte when `size` is 0) aligned to `align`.
  // Refuses layouts whose alignment is not a power of two or whose rounded
  // size could leave the signed 64-bit range (InvalidRequest), and reports a
  // refusal of the system allocator (AllocationFailed); `requested` is always
  // `size` as given.
  static support::Result<void*, MemoryRequestError> allocate_raw(uint64_t size, uint64_t align);

  // Returns a block from allocate_raw with the same size and alignment. An
  // invalid layout does nothing: no such block can exist.
  static void dealloc_raw(void* block, uint64_t size, uint64_t align);
};

}  // namespace dovra::memory
