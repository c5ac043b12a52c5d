// Quantisation intent and hardware requirements of a package. The three
// records skip unknown keys; their array forms need every element (null
// leaves an optional member unset). Precisions and element-type names are
// kept as written and compared with nothing while reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

// A precision for a component or for a set of layers.
struct QuantizationOverride {
  std::optional<std::vector<int32_t>> layers;  // repeats and negative numbers kept
  std::optional<std::string> component;
  std::string precision;
  friend bool operator==(const QuantizationOverride&, const QuantizationOverride&) = default;
};
const RecordSchema& record_schema(const QuantizationOverride*);

struct QuantizationIntent {
  std::optional<std::string> default_precision;  // the key `default`
  std::optional<std::vector<QuantizationOverride>> overrides;  // an empty list is not "unset"
  friend bool operator==(const QuantizationIntent&, const QuantizationIntent&) = default;
};
const RecordSchema& record_schema(const QuantizationIntent*);

struct HardwareRequirements {
  std::optional<float> min_memory_gb;
  std::optional<std::vector<std::string>> required_dtypes;
  std::optional<std::vector<std::string>> beneficial_dtypes;
  std::optional<float> kv_cache_memory_per_1k_tokens_mb;
  std::optional<bool> supports_tensor_parallel;
  std::optional<size_t> min_tp_degree;
  friend bool operator==(const HardwareRequirements&, const HardwareRequirements&) = default;
};
const RecordSchema& record_schema(const HardwareRequirements*);

}  // namespace talvo::metadata
