// The package and model sections of a metadata document written once in YAML
// (as an author writes it) and once in JSON text read to equal records, and
// so does the JSON as a JsonValue.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/generation_contract.hpp"
#include "talvo-metadata/model_facts.hpp"
#include "talvo-metadata/package_facts.hpp"
#include "talvo-metadata/quantization_hardware.hpp"
#include "talvo-metadata/task_profiles.hpp"

namespace talvo::metadata::testing {
namespace {

// The sections of this family under the keys the document root gives them.
struct Sections {
  std::optional<ModelCapabilities> model;
  std::optional<QuantizationIntent> quantization;
  std::optional<HardwareRequirements> hardware_requirements;
  std::optional<PackageFacts> package;
  std::optional<GenerationContract> generation;
  std::map<std::string, TaskProfile> profiles;
  friend bool operator==(const Sections&, const Sections&) = default;
};
template <auto Member, class Reader>
consteval FieldSpec section(std::string_view key, Reader reader) {
  return field<Member>(key, reader, Nulls::AreNone, Absent::Default, Absent::Default);
}
inline constexpr FieldSpec kSectionsFields[] = {
    section<&Sections::model>("model", Record<ModelCapabilities>{}),
    section<&Sections::quantization>("quantization", Record<QuantizationIntent>{}),
    section<&Sections::hardware_requirements>("hardware_requirements", Record<HardwareRequirements>{}),
    section<&Sections::package>("package", Record<PackageFacts>{}),
    section<&Sections::generation>("generation", Record<GenerationContract>{}),
    field<&Sections::profiles>("profiles", Map<Record<TaskProfile>>{}, Nulls::Refused, Absent::Default,
                               Absent::Default),
};
inline constexpr RecordSchema kSectionsSchema{"struct Sections", kSectionsFields, UnknownKeyPolicy::Reject};
const RecordSchema& record_schema(const Sections*) { return kSectionsSchema; }

constexpr std::string_view kYaml = R"(model:
  attention:
    type: group_query_attention
    num_kv_heads: 8
    num_attention_heads: 32
    head_dim: 128
    sliding_window: 4096
    key_sequence_lengths:
      scalar_broadcast: unit_batch
  max_sequence_length: 131072
  vocab_size: 151936
  runtime_configurable:
    prefix_cache: true
    chunked_prefill:
      chunk_size: 512
  mixture_of_experts:
    representation: fused_gate_up
    routed_expert_count: 64
    shared_expert_count: 2
    experts_per_token: 6
    expert_intermediate_size: 1408
    shared_expert_intermediate_size: 2816
    activation: silu
    router:
      score_function: softmax
      selection_method: group_limited_greedy
      normalize_weights: false
      scaling_factor: 2.5
      group_count: 8
      groups_per_token: 3
  sharding:
    tensor_parallel:
      lm_head: {shard_axis: 1, max_shards: 8}
      embed_tokens: {shard_axis: 0, max_shards: 8, replicated: [norm]}
    pipeline_parallel:
      - components: [decoder_front]
        state_groups: [kv]
      - components: [decoder_back]
        outputs: [logits]
    expert_parallel:
      expert_count: 64
      contiguous_groups_only: true
quantization:
  default: int4
  overrides:
    - component: embed_tokens
      precision: fp16
    - layers: [0, 1, -1]
      precision: int8
hardware_requirements:
  min_memory_gb: 12
  required_dtypes: [int4]
  beneficial_dtypes: [bf16, fp16]
  kv_cache_memory_per_1k_tokens_mb: 56.25
  supports_tensor_parallel: true
  min_tp_degree: 1
package:
  tokenizer:
    algorithm: bpe
    vocab_size: 151643
    byte_level: true
    artifacts:
      - location: tokenizer.json
      - location: tokenizer_config.json
    special_tokens:
      bos_token_id: 151643
      eos_token_id: [151645, 151643]
      pad_token_id: 151643
  constraint_languages:
    - dialect: json-schema
      version: "2020-12"
      component: grammar
  tool_protocol:
    identity: tagged-json
    version: v1
generation:
  defaults:
    do_sample: true
    temperature: 0.7
    top_p: 0.8
    top_k: 20
    repetition_penalty: 1.05
    max_length: 32768
    seed: 42
  overrides:
    temperature:
      input: sampling_temperature
      constraint: {minimum: 0.0, maximum: 2.0}
    top_k:
      input: sampling_top_k
profiles:
  transcribe:
    kind: transcription
    version: v1
    requirement: ignorable
    outputs: {logits: ctc_logits, lengths: frame_counts}
    decoding:
      kind: ctc
      blank_id: 0
      collapse_repeats: true
      time_axis: 1
      class_axis: 2
      lengths: lengths
      vocabulary:
        source: inline
        word_delimiter: "|"
        tokens: ["<pad>", "|", a, b]
  embed:
    kind: embedding
    version: v1
    outputs: {hidden: last_hidden_state}
    pooling: {kind: mean, axis: 1, normalize: true}
)";

constexpr std::string_view kJson = R"({
  "model": {
    "attention": {
      "type": "group_query_attention", "num_kv_heads": 8, "num_attention_heads": 32, "head_dim": 128,
      "sliding_window": 4096, "key_sequence_lengths": {"scalar_broadcast": {"unit_batch": null}}
    },
    "max_sequence_length": 131072,
    "vocab_size": 151936,
    "runtime_configurable": [true, [512]],
    "mixture_of_experts": {
      "representation": "fused_gate_up", "routed_expert_count": 64, "shared_expert_count": 2,
      "experts_per_token": 6, "expert_intermediate_size": 1408, "shared_expert_intermediate_size": 2816,
      "activation": "silu",
      "router": ["softmax", "group_limited_greedy", false, 2.5, 8, 3]
    },
    "sharding": {
      "tensor_parallel": {
        "embed_tokens": {"shard_axis": 0, "max_shards": 8, "replicated": ["norm"]},
        "lm_head": [1, 8]
      },
      "pipeline_parallel": [
        {"components": ["decoder_front"], "state_groups": ["kv"]},
        [["decoder_back"], ["logits"]]
      ],
      "expert_parallel": {"expert_count": 64, "contiguous_groups_only": true}
    }
  },
  "quantization": {
    "default": "int4",
    "overrides": [{"component": "embed_tokens", "precision": "fp16"}, [[0, 1, -1], null, "int8"]]
  },
  "hardware_requirements": [12, ["int4"], ["bf16", "fp16"], 56.25, true, 1],
  "package": {
    "tokenizer": {
      "algorithm": "bpe", "vocab_size": 151643, "byte_level": true,
      "artifacts": [{"location": "tokenizer.json"}, ["tokenizer_config.json"]],
      "special_tokens": {"bos_token_id": 151643, "eos_token_id": [151645, 151643], "pad_token_id": 151643}
    },
    "constraint_languages": [["json-schema", "2020-12", "grammar"]],
    "tool_protocol": {"identity": "tagged-json", "version": "v1"}
  },
  "generation": {
    "defaults": {"do_sample": true, "temperature": 0.7, "top_p": 0.8, "top_k": 20, "repetition_penalty": 1.05,
                 "max_length": 32768, "seed": 42},
    "overrides": {
      "top_k": {"input": "sampling_top_k"},
      "temperature": ["sampling_temperature", {"minimum": 0, "maximum": 2}]
    }
  },
  "profiles": {
    "embed": {"kind": "embedding", "version": "v1", "outputs": {"hidden": "last_hidden_state"},
              "pooling": ["mean", 1, true]},
    "transcribe": {
      "kind": "transcription", "version": "v1", "requirement": "ignorable",
      "outputs": {"lengths": "frame_counts", "logits": "ctc_logits"},
      "decoding": ["ctc", 0, true, 1, 2, "lengths", {"source": "inline", "word_delimiter": "|",
                                                     "tokens": ["<pad>", "|", "a", "b"]}]
    }
  }
})";

TEST(Sections, YamlAndJsonReadEqual) {
  auto yaml = load_yaml_text<Record<Sections>>(kYaml);
  ASSERT_TRUE(yaml) << yaml.error().display();
  auto json_text = load_json_text<Record<Sections>>(kJson);
  ASSERT_TRUE(json_text) << json_text.error().display();
  auto value = load_json_value<Record<Sections>>(*json::parse_json(kJson));
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*yaml, *json_text);
  EXPECT_EQ(*yaml, *value);
  // Each section on its own, and a few facts the forms must agree on.
  EXPECT_EQ(yaml->model, json_text->model);
  EXPECT_EQ(yaml->quantization, json_text->quantization);
  EXPECT_EQ(yaml->hardware_requirements, json_text->hardware_requirements);
  EXPECT_EQ(yaml->package, json_text->package);
  EXPECT_EQ(yaml->generation, json_text->generation);
  EXPECT_EQ(yaml->profiles, json_text->profiles);
  const ModelCapabilities& model = *yaml->model;
  EXPECT_EQ(model.attention->key_sequence_lengths->scalar_broadcast, SequenceLengthScalarBroadcast::UnitBatch);
  EXPECT_EQ(model.runtime_configurable->chunked_prefill->chunk_size, 512u);
  EXPECT_EQ(model.mixture_of_experts->router.scaling_factor, 2.5f);
  EXPECT_EQ(model.mixture_of_experts->router.group_score, std::nullopt);
  EXPECT_EQ(model.sharding->tensor_parallel.begin()->first, "embed_tokens");
  EXPECT_EQ(model.sharding->pipeline_parallel[1].outputs, std::vector<std::string>{"logits"});
  EXPECT_EQ(yaml->quantization->overrides->at(1).layers, (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(yaml->hardware_requirements->kv_cache_memory_per_1k_tokens_mb, 56.25f);
  EXPECT_EQ(yaml->package->tokenizer->special_tokens->eos_token_id, (std::vector<uint32_t>{151645, 151643}));
  EXPECT_EQ(yaml->package->constraint_languages.at(0).version, "2020-12");
  EXPECT_EQ(yaml->generation->defaults->temperature, 0.7f);
  EXPECT_EQ(yaml->generation->overrides.at("temperature").constraint->maximum, 2.0);
  EXPECT_EQ(yaml->profiles.begin()->first, "embed");
  EXPECT_EQ(yaml->profiles.at("transcribe").requirement, ProfileRequirement::Ignorable);
  EXPECT_EQ(yaml->profiles.at("transcribe").decoding->vocabulary->tokens.size(), 4u);
  EXPECT_EQ(yaml->profiles.at("embed").pooling, (PoolingSpec{PoolingKind::Mean, 1, true}));
}

}  // namespace
}  // namespace talvo::metadata::testing
