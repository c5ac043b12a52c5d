// The parts of a workflow component beside its implementation: its ports
// (tensor contracts by port name, and the decoder-interface role of a port),
// the versioned contract it honours, how many requests one invocation may
// carry, and the axis along which its rows lie. The readers only read; ports
// are matched against steps, and budgets against invocations, later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "talvo-metadata/scalar_value.hpp"
#include "talvo-metadata/tensor_contract.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

// The part a port plays in a decoder interface, where its shape alone does
// not say.
enum class PortRole : uint8_t {
  TokenIds,
  InputsEmbeds,
  AttentionMask,
  PositionIds,
  Logits,
  HiddenStates,
  EncoderHiddenStates,
  AudioFeatures,
};
TALVO_UNIT_ENUM_TABLE(PortRole, "token_ids", "inputs_embeds", "attention_mask", "position_ids", "logits",
                      "hidden_states", "encoder_hidden_states", "audio_features")

// By port name. The maps are not related to each other: a role may name a
// port declared nowhere.
struct ComponentPorts {
  std::map<std::string, TensorContract> inputs;
  std::map<std::string, TensorContract> outputs;
  std::map<std::string, PortRole> roles;
  friend bool operator==(const ComponentPorts&, const ComponentPorts&) = default;
};
const RecordSchema& record_schema(const ComponentPorts*);

enum class EquivalenceClass : uint8_t { Bitwise, DistributionPreserving, Semantic };
TALVO_UNIT_ENUM_TABLE(EquivalenceClass, "bitwise", "distribution_preserving", "semantic")

struct ComponentContract {
  std::string id;  // "talvo.autoregressive-decode": picks the executor
  std::string version;
  EquivalenceClass equivalence = EquivalenceClass::Semantic;
  std::map<std::string, std::string> bindings;  // contract binding -> port
  std::map<std::string, ScalarValue> parameters;
  friend bool operator==(const ComponentContract&, const ComponentContract&) = default;
};
const RecordSchema& record_schema(const ComponentContract*);

// The product of the extents of `dimensions` within one invocation may
// reach `max_total`.
struct CapacityBudget {
  std::vector<std::string> dimensions;
  size_t max_total = 0;
  friend bool operator==(const CapacityBudget&, const CapacityBudget&) = default;
};
const RecordSchema& record_schema(const CapacityBudget*);

struct ComponentBatchCapacity {
  std::vector<std::string> uniform_dimensions;  // must agree among grouped requests
  std::vector<CapacityBudget> budgets;
  friend bool operator==(const ComponentBatchCapacity&, const ComponentBatchCapacity&) = default;
};
const RecordSchema& record_schema(const ComponentBatchCapacity*);

struct ComponentRowScope {
  size_t axis = 0;
  bool stateful = false;
  friend bool operator==(const ComponentRowScope&, const ComponentRowScope&) = default;
};
const RecordSchema& record_schema(const ComponentRowScope*);

}  // namespace talvo::metadata
