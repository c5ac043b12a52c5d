// The generation section: the package's default generation parameters and
// the fields a request may override through a workflow input, each with
// optional bounds. Reading builds the records only; package validation checks
// override names, inputs and bounds.
//
// GenerationDefaults skips unknown keys (documents carry parameters of other
// runtimes there); the other three records refuse them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

struct GenerationDefaults {
  std::optional<bool> do_sample;
  std::optional<float> temperature;
  std::optional<size_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<size_t> num_beams;
  std::optional<size_t> num_return_sequences;
  std::optional<size_t> min_length;
  std::optional<size_t> max_length;
  std::optional<float> length_penalty;
  std::optional<size_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;
  friend bool operator==(const GenerationDefaults&, const GenerationDefaults&) = default;
};
const RecordSchema& record_schema(const GenerationDefaults*);

// Bounds of an overridden value; neither is compared with the other here.
struct GenerationOverrideConstraint {
  std::optional<double> minimum;
  std::optional<double> maximum;
  friend bool operator==(const GenerationOverrideConstraint&, const GenerationOverrideConstraint&) = default;
};
const RecordSchema& record_schema(const GenerationOverrideConstraint*);

struct GenerationOverride {
  std::string input;  // the workflow input that carries the request's value
  std::optional<GenerationOverrideConstraint> constraint;
  friend bool operator==(const GenerationOverride&, const GenerationOverride&) = default;
};
const RecordSchema& record_schema(const GenerationOverride*);

struct GenerationContract {
  std::optional<GenerationDefaults> defaults;
  std::map<std::string, GenerationOverride> overrides;  // by generation field name
  friend bool operator==(const GenerationContract&, const GenerationContract&) = default;
};
const RecordSchema& record_schema(const GenerationContract*);

}  // namespace talvo::metadata
