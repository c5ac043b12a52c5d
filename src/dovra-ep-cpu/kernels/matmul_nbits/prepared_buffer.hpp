// The storage of one vector of a prepared weight form.
//
// A form is built in ordinary vectors on the calling thread. A thread that
// decodes on a decode pool then has each vector copied through that pool, so
// the rows every worker reads were first written, and so placed, by that
// worker (or by a thread of its NUMA node); the copy's storage is a
// `FirstTouchBuffer`, whose pages nobody touched before the workers did.
// `PreparedBuffer` holds either kind, so placing a form costs exactly that
// one copy and not placing it costs none.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/first_touch_buffer.hpp"

namespace dovra::ep_cpu::nbits {

template <class T>
class PreparedBuffer {
 public:
  PreparedBuffer() = default;
  // Takes over the vector's storage; nothing is copied.
  PreparedBuffer(std::vector<T>&& built) : store_(std::move(built)) {}
  PreparedBuffer(task_runtime::FirstTouchBuffer<T>&& placed) : store_(std::move(placed)) {}

  const T* data() const {
    return std::visit([](const auto& s) { return s.data(); }, store_);
  }
  size_t size() const {
    return std::visit([](const auto& s) { return static_cast<size_t>(s.size()); }, store_);
  }
  bool empty() const { return size() == 0; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return data()[i]; }
  std::span<const T> span() const { return {data(), size()}; }
  // Whether the storage is a decode pool's first-touch copy.
  bool placed() const { return std::holds_alternative<task_runtime::FirstTouchBuffer<T>>(store_); }

 private:
  std::variant<std::vector<T>, task_runtime::FirstTouchBuffer<T>> store_;
};

// The buffer, by `rows` rows, placed for the calling thread's decode pool:
// copied node by node in numa-split decode mode, per persistent-pool shard in
// persistent decode mode; returned as it is otherwise. `rows` divides the
// element count (every form holds a whole number of values per weight row).
template <class T>
PreparedBuffer<T> place_rows(PreparedBuffer<T> buffer, uint64_t rows) {
  auto copy = task_runtime::decode_first_touch_copy<T>(buffer.span(), rows);
  if (!copy) return buffer;
  return PreparedBuffer<T>(std::move(*copy));
}

}  // namespace dovra::ep_cpu::nbits
