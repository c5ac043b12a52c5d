// Where the MatMulNBits compute drivers run: the two wrappers through which
// the kernel starts a driver, the chunk loop through which a driver spreads
// its output over the decode worker pool, and the per-thread width that
// drivers size their splits by.
//
// The decode worker pool ("talvo-decode-{i}", TALVO_CPU_DECODE_THREADS
// threads) is built once, on first use; a failed build is kept and every
// wrapper call after it fails with "MatMulNBits: " and the build's text. The
// pool form runs a driver inside that pool (directly on one of its threads,
// or when no such pool is configured); the decode-width form runs it on the
// calling thread with the thread's parallel width set to the decode thread
// count, and puts the old width back however the driver ends. A thread
// already inside a task body runs drivers inline.
//
// A pool of one thread is the pool form's direct case too: it could not
// split the work, and entering it would only make the caller wait for its
// one worker to wake (on one CPU, beside it). The driver then runs on the
// calling thread with the width 1 it would have there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {

// ---- the per-thread parallel width ---------------------------------------------

// The width parallel drivers use in place of the pool's thread count (0 when
// unset), kept by the task runtime as the thread's decode budget.
using task_runtime::parallel_width_override;
using task_runtime::ScopedParallelWidth;

// True on a thread that runs a task body of the CPU runtime: a wrapper there
// runs its driver inline rather than make a pool wait for itself.
bool inline_parallel_marker();

// ---- the wrappers ----------------------------------------------------------------

using DecodePoolResult = support::Result<DecodeWorkerPool, std::string>;

// How the wrappers reach the decode worker pool and its size; tests hand in
// their own.
struct DecodePoolAccess {
  const DecodePoolResult& (*obtain)() = nullptr;  // builds on first use
  const DecodePoolResult* (*built)() = nullptr;   // null until a build was tried
  std::optional<uint64_t> (*thread_count)() = nullptr;
  static DecodePoolAccess of_process();
};

// A driver to run once, by reference.
struct DriverRef {
  void* state = nullptr;
  void (*run)(void* state) = nullptr;
  template <class F>
  static DriverRef of(F& f) {
    return DriverRef{&f, [](void* s) { (*static_cast<F*>(s))(); }};
  }
};

ep::EpResult<void> run_nbits_driver_on_pool(DriverRef driver, const DecodePoolAccess& pools);
ep::EpResult<void> run_nbits_driver_decode_width(DriverRef driver, const DecodePoolAccess& pools);

template <class F>
ep::EpResult<void> run_nbits_driver_on_pool(F&& driver) {
  return run_nbits_driver_on_pool(DriverRef::of(driver), DecodePoolAccess::of_process());
}
template <class F>
ep::EpResult<void> run_nbits_driver_decode_width(F&& driver) {
  return run_nbits_driver_decode_width(DriverRef::of(driver), DecodePoolAccess::of_process());
}

// ---- the chunk loop --------------------------------------------------------------

// The pool chunk loops run on: the decode worker pool when one is built,
// else the global data-parallel pool.
task_runtime::WorkStealingPool& chunk_loop_pool(const DecodePoolAccess& pools);

inline constexpr const char* kChunkSizeZeroText = "chunk_size must not be zero";

// Calls body(first_index, chunk, count) once per chunk of `chunk_size`
// elements of `out` (the last one shorter), in parallel on the chunk pool:
// split over the pool's thread count, with the parallel width 0 on the
// thread that runs the loop, so nested drivers size their splits by the pool.
template <class T, class Body>
void par_for_output_chunks(std::span<T> out, const uint64_t& chunk_size, Body&& body,
                           const DecodePoolAccess& pools = DecodePoolAccess::of_process()) {
  static_assert(sizeof(T) == 4, "output chunks hold 4-byte elements");
  DOVRA_ASSERT(chunk_size != 0, kChunkSizeZeroText);
  const uint64_t count = out.size();
  const uint64_t chunks = count / chunk_size + (count % chunk_size != 0);
  if (chunks == 0) return;
  auto run_chunk = [&](uint64_t i) {
    uint64_t first = i * chunk_size;
    body(first, out.data() + first, std::min(count, first + chunk_size) - first);
  };
  task_runtime::WorkStealingPool& pool = chunk_loop_pool(pools);
  pool.run([&] {
    ScopedParallelWidth nested(0);
    const uint64_t splits = std::min<uint64_t>(chunks, std::max<uint64_t>(pool.thread_count(), 1));
    pool.parallel_for(splits, [&](uint64_t s) {
      for (uint64_t i = s * chunks / splits; i < (s + 1) * chunks / splits; ++i) run_chunk(i);
    });
  });
}

// ---- reading a view in place -----------------------------------------------------

// The view's elements as one slice when it is contiguous and readable in
// place; nothing otherwise.
template <class T>
std::optional<std::span<const T>> contiguous_host_slice(const ep::TensorView& view) {
  if (view.data == nullptr || !view.is_contiguous()) return std::nullopt;
  if (check_typed_view(view, view.dtype).is_err()) return std::nullopt;
  auto size = ep::fixed_element_size(view.dtype);
  if (!size || *size != sizeof(T)) return std::nullopt;
  return view.contiguous_span<T>();
}

}  // namespace dovra::ep_cpu::nbits
