// Tensors kept by name for the decode sessions and draft heads. Inserting
// under a present name keeps the first key text and hands the previous tensor
// back to the caller; clearing and dropping release every entry, key first.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {

template <class Value>
class TensorMap {
 public:
  // Returns the tensor the name held before, if any.
  std::optional<Value> insert(const std::string& name, Value value) {
    auto [it, inserted] = entries_.try_emplace(name, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<Value> previous(std::move(it->second));
    it->second.~Value();
    new (&it->second) Value(std::move(value));
    return previous;
  }
  const Value* find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::optional<Value> remove(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Value> out(std::move(it->second));
    entries_.erase(it);
    return out;
  }
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Value> entries_;
};

using SharedTensorMap = TensorMap<SharedTensor>;
using OwnedTensorMap = TensorMap<OrtTensor>;

}  // namespace talvo::ort
