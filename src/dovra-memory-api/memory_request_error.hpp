// The error of a refused memory request. The scheduler, the KV cache and the
// providers wrap it whole, so its text is the same wherever it surfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "dovra-memory-api/memory_kinds.hpp"
#include "dovra-support/text.hpp"  // formats display() through fmt

namespace dovra::memory {

// A cause attached to an error for callers that walk causes; not part of the
// error's own text.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

struct MemoryRequestError {
  // `tier` is always the tier's lowercase word (tier_word).
  struct TierExhausted {
    std::string_view tier;
    uint64_t requested = 0;
    uint64_t used = 0;
    uint64_t limit = 0;
    uint64_t available = 0;
    MemoryRole role;
  };
  struct InvalidRequest {
    std::string_view tier;
    uint64_t requested = 0;
    std::string_view reason;  // static text
  };
  struct AllocationFailed {
    std::string_view tier;
    uint64_t requested = 0;
    std::string reason;
  };
  struct CapacityUnavailable {
    std::string_view tier;
    uint64_t requested = 0;
    uint64_t available = 0;  // bytes that could be made available
    MemoryRole role;
    std::string detail;
    std::shared_ptr<const ErrorCause> source;  // may be empty
  };

  std::variant<TierExhausted, InvalidRequest, AllocationFailed, CapacityUnavailable> v;

  static MemoryRequestError tier_exhausted(MemoryTier tier, uint64_t requested, uint64_t used,
                                           uint64_t limit, uint64_t available, MemoryRole role);
  static MemoryRequestError invalid_request(MemoryTier tier, uint64_t requested,
                                            std::string_view reason);
  static MemoryRequestError allocation_failed(MemoryTier tier, uint64_t requested,
                                              std::string reason);

  // The tier word and the requested bytes, which every variant carries.
  std::string_view tier() const;
  uint64_t requested() const;

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const MemoryRequestError& e);

}  // namespace dovra::memory
