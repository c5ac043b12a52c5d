// The inputs of an authored workflow: the values a turn starts from, each
// with its tensor contract, what it means to the runtime (a versioned
// runtime role, or opaque), where its value comes from, and whether it may
// be left out (with a literal default or a presence predicate).
//
//   auto in = load_yaml_text<Record<WorkflowInput>>(
//       "{contract: {dtype: int64, shape: [batch, seq]},"
//       " role: {kind: runtime, version: '1.0', role: prompt_tokens}, source: {kind: request}}");
//
// The input's name is its key in the workflow's `inputs` map.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "talvo-metadata/scalar_value.hpp"
#include "talvo-metadata/tagged.hpp"
#include "talvo-metadata/tensor_contract.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

namespace semantic_input_role {
struct Runtime {
  std::string version;  // as written; the synthesised workflows write "1.0"
  RuntimeInputRole role = RuntimeInputRole::PromptText;
  friend bool operator==(const Runtime&, const Runtime&) = default;
};
struct Opaque {
  friend bool operator==(const Opaque&, const Opaque&) = default;
};
const RecordSchema& record_schema(const Runtime*);
}  // namespace semantic_input_role

// Tagged by "kind": runtime, opaque.
using SemanticInputRole = std::variant<semantic_input_role::Runtime, semantic_input_role::Opaque>;

namespace semantic_input_role {
const TaggedEnumSchema& tagged_schema(const SemanticInputRole*);
}  // namespace semantic_input_role

namespace workflow_input_source {
struct Request {
  friend bool operator==(const Request&, const Request&) = default;
};
// A value the hosting application supplies under `name`.
struct Application {
  std::string name;
  friend bool operator==(const Application&, const Application&) = default;
};
struct Literal {
  friend bool operator==(const Literal&, const Literal&) = default;
};
// A file of the package, kept as written; its opener resolves it.
struct Artifact {
  std::string path;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
const RecordSchema& record_schema(const Application*);
const RecordSchema& record_schema(const Artifact*);
}  // namespace workflow_input_source

// Tagged by "kind": request, application, literal, artifact.
using WorkflowInputSource = std::variant<workflow_input_source::Request, workflow_input_source::Application,
                                         workflow_input_source::Literal, workflow_input_source::Artifact>;

namespace workflow_input_source {
const TaggedEnumSchema& tagged_schema(const WorkflowInputSource*);
}  // namespace workflow_input_source

struct WorkflowInput {
  TensorContract contract;
  SemanticInputRole role;
  WorkflowInputSource source;
  bool required = true;
  std::optional<LiteralValue> default_value;  // key "default"
  // The name under which the workflow sees whether the input was supplied.
  std::optional<std::string> present_as;
  bool externally_suppliable = false;
  friend bool operator==(const WorkflowInput&, const WorkflowInput&) = default;
};
const RecordSchema& record_schema(const WorkflowInput*);

// How messages show a runtime role: "PromptText", ..., "AdapterActive".
std::string_view runtime_input_role_display(RuntimeInputRole role);

}  // namespace talvo::metadata
