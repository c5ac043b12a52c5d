// The document's unit enumerations of model, adapter, workflow, state and
// speculative facts: closed sets of lower-case names, each read as
// UnitEnum<E>. A value's position in its name table is its enumerator.
//
// Written forms: the name as a string everywhere; in JSON text and JSON
// values also {"name": null}; in YAML text also a node tagged "!name" with
// empty content; inside buffered content (tagged bodies, untagged choices)
// also a one-entry map whose key is the name or its position and whose value
// is null.
#pragma once

#include <cstdint>
#include <string_view>

#include "talvo-metadata/source.hpp"

namespace talvo::metadata {

// The name table of enumeration E and its variant_table overload.
#define TALVO_UNIT_ENUM_TABLE(E, ...)                                                  \
  inline constexpr std::string_view k##E##Names[] = {__VA_ARGS__};                     \
  inline constexpr VariantTable k##E##Table{#E, k##E##Names};                          \
  inline const VariantTable& variant_table(const E*) { return k##E##Table; }

enum class AbsentInputKind : uint8_t { Zeros };
TALVO_UNIT_ENUM_TABLE(AbsentInputKind, "zeros")

enum class SequenceInputKind : uint8_t { TokenIds, InputsEmbeds };
TALVO_UNIT_ENUM_TABLE(SequenceInputKind, "token_ids", "inputs_embeds")

enum class KvOwnership : uint8_t { Owned, Shared };
TALVO_UNIT_ENUM_TABLE(KvOwnership, "owned", "shared")

enum class KvNamedLayout : uint8_t { HeadMajorBnsh, SeqMajorBsnh };
TALVO_UNIT_ENUM_TABLE(KvNamedLayout, "head_major_bnsh", "seq_major_bsnh")

enum class KvStrideDim : uint8_t { KvHeads, SeqCapacity, HeadDim };
TALVO_UNIT_ENUM_TABLE(KvStrideDim, "kv_heads", "seq_capacity", "head_dim")

enum class AdapterScaleEncoding : uint8_t { AlphaOverRank, Baked };
TALVO_UNIT_ENUM_TABLE(AdapterScaleEncoding, "alpha_over_rank", "baked")

enum class WorkflowLoopTermination : uint8_t { Predicate, GenerationEos };
TALVO_UNIT_ENUM_TABLE(WorkflowLoopTermination, "predicate", "generation_eos")

enum class WorkflowEmitMode : uint8_t { Replace, Append, Event, Retract, Finalize };
TALVO_UNIT_ENUM_TABLE(WorkflowEmitMode, "replace", "append", "event", "retract", "finalize")

// The request value a workflow input receives at run time.
enum class RuntimeInputRole : uint8_t {
  PromptText,
  PromptTokens,
  NegativePromptText,
  NegativePromptTokens,
  Media,
  MaxIterations,
  MaxOutputTokens,
  EosTokenIds,
  EosTokenLengths,
  Seed,
  GuidanceScale,
  Width,
  Height,
  DenoisingStrength,
  SamplingTemperature,
  SamplingTopK,
  SamplingTopP,
  SamplingMinP,
  Constraint,
  SessionId,
  RowSelection,
  AdapterSegments,
  AdapterCounts,
  AdapterScales,
  AdapterActive,
};
TALVO_UNIT_ENUM_TABLE(RuntimeInputRole, "prompt_text", "prompt_tokens", "negative_prompt_text",
                      "negative_prompt_tokens", "media", "max_iterations", "max_output_tokens", "eos_token_ids",
                      "eos_token_lengths", "seed", "guidance_scale", "width", "height", "denoising_strength",
                      "sampling_temperature", "sampling_top_k", "sampling_top_p", "sampling_min_p", "constraint",
                      "session_id", "row_selection", "adapter_segments", "adapter_counts", "adapter_scales",
                      "adapter_active")

enum class CompressedAttentionRatio : uint8_t { Ratio4, Ratio128 };
TALVO_UNIT_ENUM_TABLE(CompressedAttentionRatio, "ratio4", "ratio128")

enum class CompressedRecordFormat : uint8_t { F32, Fp8E4m3Block64, Fp4E2m1Block32 };
TALVO_UNIT_ENUM_TABLE(CompressedRecordFormat, "f32", "fp8_e4m3_block64", "fp4_e2m1_block32")

enum class CompressedAttentionRecurrence : uint8_t { Standard, MultiTokenPrediction };
TALVO_UNIT_ENUM_TABLE(CompressedAttentionRecurrence, "standard", "multi_token_prediction")

enum class OwnershipExtent : uint8_t { Preserved, Produced };
TALVO_UNIT_ENUM_TABLE(OwnershipExtent, "preserved", "produced")

// The axis order of a DFlash output projection's weights.
enum class DFlashProjectionLayout : uint8_t { HiddenVocabulary, VocabularyHidden };
TALVO_UNIT_ENUM_TABLE(DFlashProjectionLayout, "hidden_vocabulary", "vocabulary_hidden")

// "bsh" has no lane axis.
enum class MtpHiddenLayout : uint8_t { Bsh, Bshc };
TALVO_UNIT_ENUM_TABLE(MtpHiddenLayout, "bsh", "bshc")

}  // namespace talvo::metadata
