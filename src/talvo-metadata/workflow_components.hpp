// The components of an authored workflow: how each runs (an ONNX model file
// of the package, a runtime adapter named by ABI identity and version, or a
// binding that passes inputs through), its ports, contract, effect domains,
// row scope, the state its cache affects and its batch capacity. Artifact
// paths are kept as written; whoever opens one resolves it inside the
// package. The component's name is its key in the workflow's `components`.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "talvo-metadata/component_parts.hpp"
#include "talvo-metadata/tagged.hpp"

namespace talvo::metadata {

namespace component_implementation {
struct Onnx {
  std::string artifact;
  friend bool operator==(const Onnx&, const Onnx&) = default;
};
struct Adapter {
  std::string abi;  // "talvo.text-assembly"
  std::string version;
  std::optional<std::string> artifact;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};
// Neither model nor adapter: each output needs an input port of its name.
struct Binding {
  friend bool operator==(const Binding&, const Binding&) = default;
};
const RecordSchema& record_schema(const Onnx*);
const RecordSchema& record_schema(const Adapter*);
}  // namespace component_implementation

// Tagged by "kind": onnx, adapter, binding.
using ComponentImplementation = std::variant<component_implementation::Onnx, component_implementation::Adapter,
                                             component_implementation::Binding>;

namespace component_implementation {
const TaggedEnumSchema& tagged_schema(const ComponentImplementation*);
}  // namespace component_implementation

struct WorkflowComponent {
  ComponentImplementation implementation;
  ComponentPorts ports;
  std::optional<ComponentContract> contract;
  bool application_overridable = false;
  std::vector<std::string> effects;  // effect domain names, repeats kept
  std::optional<ComponentRowScope> row_scope;
  std::set<std::string> cache_affects_state;
  // Absent: one request per invocation.
  std::optional<ComponentBatchCapacity> batch_capacity;
  friend bool operator==(const WorkflowComponent&, const WorkflowComponent&) = default;
};
const RecordSchema& record_schema(const WorkflowComponent*);

}  // namespace talvo::metadata
