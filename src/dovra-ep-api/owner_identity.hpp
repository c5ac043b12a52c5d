// Process-wide owner identities: 1, 2, 3, ... per counter, never reused.
#pragma once

#include <atomic>
#include <cstdint>

namespace dovra::ep {

// The identity each executor build uses as device-graph and validation owner.
uint64_t next_executor_owner_identity();
// The identity of each validation owner the default registration makes.
uint64_t next_validation_owner_identity();

// Takes the next identity from `counter`; at the largest value it is an
// internal fault rather than a wrap, which would hand out an identity twice.
uint64_t take_owner_identity(std::atomic<uint64_t>& counter);

}  // namespace dovra::ep
