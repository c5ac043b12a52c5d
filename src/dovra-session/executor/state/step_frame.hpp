// What each plan step keeps from one run to the next, and the lists one
// kernel call needs, reused from step to step.
//
// A step remembers the input dims it last ran with. While they stay the
// same it keeps its kernel (no cache key is built or hashed), the output
// dims that its inputs' dims alone decided (no shape rule runs again) and its
// input records (only their storage is looked up again). A graph without
// symbolic dims therefore does none of that work after its first run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/ids.hpp"
#include "dovra-session/executor/state/kernel_cache.hpp"

namespace dovra::session {

// One kernel input; the view's dims and strides point into this record.
struct InputRecord {
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  ep::TensorView view;
  std::vector<std::byte> host_copy;  // a dense copy for kernels that cannot read strides
  bool addressable = false;
  // The view's geometry was found to fit its storage; cleared whenever the
  // dims, strides, offset, element type or storage size change.
  bool fits = false;
};

// An output's storage for one kernel call: an executor-owned buffer, held
// for the call (it stays in the value table, which nothing reads while the
// kernel runs), or the caller's memory when the caller bound the output.
struct TakenOutput {
  ir::ValueId value;
  bool owned = false;  // an executor buffer, handed back if the call fails
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  std::byte* data = nullptr;
  uint64_t len = 0;
};

// How a step's output dims were found the last time it ran.
enum class OutputDimsSource : uint8_t {
  Repeat,     // not kept: found again on the next run
  Broadcast,  // the elementwise broadcast of the inputs' dims
  Inputs,     // a shape rule that read only the inputs' dims and types
};

struct StepFrame {
  // Set when the step last ran to the end; `in_dims` then holds the dims of
  // each input slot it ran with (empty for an absent input).
  bool ran = false;
  std::vector<std::vector<uint64_t>> in_dims;
  // How many leading inputs broadcast to the output (see broadcast_arity);
  // asked once, when the step first runs.
  std::optional<size_t> broadcast_arity;
  OutputDimsSource out_source = OutputDimsSource::Repeat;
  std::vector<std::vector<uint64_t>> out_dims;
  // The key the step's kernel was last obtained under, by the step or by the
  // kernel compile plan.
  std::optional<KernelCacheKey> kernel_key;
  // That kernel's cache entry once the step ran with it: it belongs to
  // `in_dims` and is cached while the cache's eviction count is
  // `entry_evictions`.
  KernelEntry* entry = nullptr;
  uint64_t entry_evictions = 0;
  // One record per input slot, over `in_dims`.
  std::vector<InputRecord> records;

  // Forgets the kernel entry and the dims, keeping the key.
  void forget() {
    ran = false;
    entry = nullptr;
    out_source = OutputDimsSource::Repeat;
  }
};

// Lists a kernel call fills and empties, kept by the executor so a step
// allocates none of them.
struct StepScratch {
  std::vector<std::vector<uint64_t>> out_dims;
  std::vector<std::optional<uint64_t>> out_bytes;
  std::vector<ep::TensorView> views;
  std::vector<TakenOutput> taken;
  std::vector<ep::TensorViewMut> out_views;
  std::vector<ep::InputDescriptor> descriptors;
};

}  // namespace dovra::session
