// An optional sub-message held on the heap.
//
// ONNX messages nest themselves (a graph holds nodes whose attributes hold
// graphs; a type holds element types), so a singular message field cannot be
// stored inline. `Boxed<T>` is either empty (the field is absent) or owns one
// T; copying copies the value, as for any other plain field.
#pragma once

#include <memory>
#include <utility>

namespace dovra::onnx_std {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  // Replaces any value with a default one.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  // The present value, or a new default one: protobuf merges a message field
  // that occurs twice into the first occurrence.
  T& get_or_emplace() { return p_ ? *p_ : emplace(); }
  void reset() noexcept { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace dovra::onnx_std
