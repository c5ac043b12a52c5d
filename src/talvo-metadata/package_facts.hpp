// Package facts: the tokenizer and its files, the special-token ids, the
// constraint languages and the tool-call protocol. Reading checks form only
// (types, required and unknown keys, integer ranges): empty strings, repeated
// end-of-sequence ids and ids past the vocabulary pass here and are judged by
// package validation. Every record refuses unknown keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

struct TokenizerArtifact {
  std::string location;  // a path inside the package, as written
  friend bool operator==(const TokenizerArtifact&, const TokenizerArtifact&) = default;
};
const RecordSchema& record_schema(const TokenizerArtifact*);

// The numeric special-token ids. `eos_token_id` is always a list, even of
// one id.
struct TokenFacts {
  std::optional<uint32_t> pad_token_id;
  std::optional<uint32_t> bos_token_id;
  std::vector<uint32_t> eos_token_id;
  std::optional<uint32_t> sep_token_id;
  std::optional<uint32_t> decoder_start_token_id;
  std::optional<uint32_t> image_token_id;
  std::optional<uint32_t> video_token_id;
  std::optional<uint32_t> audio_token_id;
  std::optional<uint32_t> vision_start_token_id;
  friend bool operator==(const TokenFacts&, const TokenFacts&) = default;
};
const RecordSchema& record_schema(const TokenFacts*);

struct TokenizerFacts {
  std::optional<std::string> algorithm;
  std::optional<size_t> vocab_size;
  bool byte_level = false;
  std::vector<TokenizerArtifact> artifacts;
  std::optional<TokenFacts> special_tokens;
  friend bool operator==(const TokenizerFacts&, const TokenizerFacts&) = default;
};
const RecordSchema& record_schema(const TokenizerFacts*);

struct ConstraintLanguageFacts {
  std::string dialect;
  std::string version;
  std::string component;
  friend bool operator==(const ConstraintLanguageFacts&, const ConstraintLanguageFacts&) = default;
};
const RecordSchema& record_schema(const ConstraintLanguageFacts*);

// The tool-call protocol as an identity and version pair ("tagged-json",
// "v1"); which pairs exist is settled when the package is loaded.
struct ToolProtocolDeclaration {
  std::string identity;
  std::string version;
  friend bool operator==(const ToolProtocolDeclaration&, const ToolProtocolDeclaration&) = default;
};
const RecordSchema& record_schema(const ToolProtocolDeclaration*);

struct PackageFacts {
  std::optional<TokenizerFacts> tokenizer;
  std::vector<ConstraintLanguageFacts> constraint_languages;
  std::optional<ToolProtocolDeclaration> tool_protocol;
  friend bool operator==(const PackageFacts&, const PackageFacts&) = default;
};
const RecordSchema& record_schema(const PackageFacts*);

}  // namespace talvo::metadata
