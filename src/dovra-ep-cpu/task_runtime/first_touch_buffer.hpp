// A buffer whose pages are not touched when it is allocated, so the threads
// that first write it decide on which NUMA node each page lives.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace dovra::ep_cpu::task_runtime {

template <class T>
class FirstTouchBuffer {
 public:
  FirstTouchBuffer() = default;
  // Default-initialised elements: nothing is written until the caller does.
  explicit FirstTouchBuffer(size_t len) : data_(len ? new T[len] : nullptr), len_(len) {}

  size_t size() const { return len_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::span<T> span() { return {data_.get(), len_}; }
  std::span<const T> span() const { return {data_.get(), len_}; }

 private:
  std::unique_ptr<T[]> data_;
  size_t len_ = 0;
};

}  // namespace dovra::ep_cpu::task_runtime
