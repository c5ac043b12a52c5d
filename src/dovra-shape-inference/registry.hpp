// Shape handlers keyed by (domain, operator type), each in force from its
// since-version on. Every caller builds its own registry and only reads it
// afterwards, so lookups need no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

class ShapeInferenceRegistry {
 public:
  // A new registry holding every built-in handler.
  static ShapeInferenceRegistry with_default_handlers();

  // "ai.onnx" is stored as the default (empty) domain. Registering a
  // since-version that is already present replaces its handler.
  void register_handler(std::string_view domain, std::string_view op_type, uint64_t since_version,
                        ShapeHandler handler);
  // The handler of the greatest since-version not above `opset`, or null.
  ShapeHandler lookup(std::string_view domain, std::string_view op_type, uint64_t opset) const;

  // Operators whose output is the multidirectional broadcast of their
  // leading inputs (the elementwise arithmetic, comparison, logical and
  // variadic operators, and Where): how many inputs broadcast, or
  // kAllInputs. Run-time shape resolution reads this instead of a list of
  // its own.
  static constexpr size_t kAllInputs = SIZE_MAX;
  void mark_broadcasting(std::string_view domain, std::string_view op_type, size_t inputs);
  // 0 for an operator that is not marked.
  size_t broadcast_inputs(std::string_view domain, std::string_view op_type) const;

  // Number of (domain, op_type, since-version) rows.
  size_t row_count() const;
  // The since-versions registered for one operator, ascending.
  std::vector<uint64_t> since_versions(std::string_view domain, std::string_view op_type) const;

  // One call of register_handler, with the domain as stored.
  struct RegistrationKey {
    std::string domain;
    std::string op_type;
    uint64_t since_version;
    bool operator==(const RegistrationKey&) const = default;
  };
  // Every register_handler call so far, oldest first, replacements included.
  // The lookup structure forgets the order rows arrived in; this keeps it so
  // the fixed registration sequence can be checked.
  const std::vector<RegistrationKey>& registration_order() const { return order_; }

 private:
  struct Entry {
    uint64_t since_version;
    ShapeHandler handler;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  const std::vector<Entry>* entries(std::string_view domain, std::string_view op_type) const;

  // domain -> op_type -> entries ascending by since-version, never empty.
  TextMap<TextMap<std::vector<Entry>>> handlers_;
  TextMap<TextMap<size_t>> broadcasting_;
  std::vector<RegistrationKey> order_;
};

}  // namespace dovra::shape_inference
