// The root of an authored workflow (`pipeline.workflow`): its manifest, named
// inputs and outputs, publication mode, named components, state cells and
// effect domains, the serving contract and the top-level steps; and its
// writer, which gives the JsonValue that reads back as the same workflow.
//
//   auto spec = load_yaml_text<Record<WorkflowSpec>>(text);
//   auto value = serialize_workflow_spec_to_value(*spec);   // JsonValue
//   load_json_value<Record<WorkflowSpec>>(*value);          // == *spec
//
// `publication_mode_authored` says whether the document gave
// `publication_mode` (package validation judges the key against the
// document's schema version). A tensor contract's absent batch layout reads
// as unset from text and as `shared` from a value; the writer leaves both
// out, so a workflow read from text reads back from its value with `shared`
// there (equal under tensor_contract_eq).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvo-metadata/effect_contract.hpp"
#include "talvo-metadata/serving_contract.hpp"
#include "talvo-metadata/state_cells.hpp"
#include "talvo-metadata/workflow_components.hpp"
#include "talvo-metadata/workflow_inputs.hpp"
#include "talvo-metadata/workflow_outputs.hpp"
#include "talvo-metadata/workflow_steps.hpp"

namespace talvo::metadata {

struct WorkflowManifest {
  std::map<std::string, std::string> adapter_abis;  // ABI name -> pinned version
  friend bool operator==(const WorkflowManifest&, const WorkflowManifest&) = default;
};
const RecordSchema& record_schema(const WorkflowManifest*);

// `provisional_revisions` publishes typed revisions during the turn,
// reconciled when it commits or aborts.
enum class WorkflowPublicationMode : uint8_t { CommitOnly, ProvisionalRevisions };
TALVO_UNIT_ENUM_TABLE(WorkflowPublicationMode, "commit_only", "provisional_revisions")

// Read from the document as "WorkflowSpecWire".
struct WorkflowSpec {
  WorkflowManifest manifest;
  std::map<std::string, WorkflowInput> inputs;
  std::map<std::string, WorkflowOutput> outputs;
  WorkflowPublicationMode publication_mode = WorkflowPublicationMode::CommitOnly;
  std::map<std::string, WorkflowComponent> components;
  std::map<std::string, WorkflowStateCell> state;
  std::map<std::string, EffectContract> effects;
  std::optional<ServingServiceContract> serving;
  std::vector<WorkflowStep> steps;
  bool publication_mode_authored = false;
  friend bool operator==(const WorkflowSpec&, const WorkflowSpec&) = default;
};
const RecordSchema& record_schema(const WorkflowSpec*);

// The workflow as a JsonValue: keys in declaration order, `kind` first in
// tagged values, and every key left out that the reader fills back with the
// same value. Fails only on a float with no JSON form (a non-finite literal
// default or contract parameter), with a message naming it.
WriteResult serialize_workflow_spec_to_value(const WorkflowSpec& spec);

}  // namespace talvo::metadata
