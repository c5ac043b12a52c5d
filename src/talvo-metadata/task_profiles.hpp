// Task profiles: which task a package's workflow serves, which outputs play
// the task's roles, and how an output is pooled or decoded into a token
// sequence. Every record refuses unknown keys; package validation checks the
// profiles against the workflow afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvo-metadata/schema.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

// Whether a reader that cannot execute a profile's kind must refuse the
// package or may skip the profile.
enum class ProfileRequirement : uint8_t { Required, Ignorable };
TALVO_UNIT_ENUM_TABLE(ProfileRequirement, "required", "ignorable")

enum class PoolingKind : uint8_t { Mean, Max, Cls, LastToken };
TALVO_UNIT_ENUM_TABLE(PoolingKind, "mean", "max", "cls", "last_token")

struct PoolingSpec {
  PoolingKind kind = PoolingKind::Mean;
  size_t axis = 0;
  bool normalize = false;
  friend bool operator==(const PoolingSpec&, const PoolingSpec&) = default;
};
const RecordSchema& record_schema(const PoolingSpec*);

// The labels of a decoder's classes.
struct DecodingVocabulary {
  std::string source;  // "inline": the labels are `tokens`
  std::optional<size_t> size;
  std::optional<std::string> word_delimiter;
  std::vector<std::string> ignored_tokens;
  std::vector<std::string> tokens;
  friend bool operator==(const DecodingVocabulary&, const DecodingVocabulary&) = default;
};
const RecordSchema& record_schema(const DecodingVocabulary*);

// How a frame-by-class logits output becomes a token sequence ("ctc").
struct SequenceDecodingSpec {
  std::string kind;
  std::optional<uint32_t> blank_id;
  bool collapse_repeats = false;
  size_t time_axis = 0;
  size_t class_axis = 0;
  std::optional<std::string> lengths;  // an output role of the profile
  std::optional<DecodingVocabulary> vocabulary;
  friend bool operator==(const SequenceDecodingSpec&, const SequenceDecodingSpec&) = default;
};
const RecordSchema& record_schema(const SequenceDecodingSpec*);

struct TaskProfile {
  std::string kind;
  std::string version;
  ProfileRequirement requirement = ProfileRequirement::Required;
  std::map<std::string, std::string> outputs;  // output role -> workflow output
  std::optional<PoolingSpec> pooling;
  std::optional<SequenceDecodingSpec> decoding;
  bool generation_affecting = false;
  friend bool operator==(const TaskProfile&, const TaskProfile&) = default;
};
const RecordSchema& record_schema(const TaskProfile*);

}  // namespace talvo::metadata
