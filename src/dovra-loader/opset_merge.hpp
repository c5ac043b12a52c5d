// The opset imports of a model whose local functions are inlined, and the
// keep predicate through which a caller can leave a function call unexpanded.
//
// A function's imports must not raise the model's: a function's
// opset imports govern only the nodes inlined from it, which carry the
// function's version for their domain as their own `version`
// (see inline_functions.hpp). The rebuilt model therefore keeps the version
// the model itself imports for every domain it imports; a domain that only
// functions import is added after the model's own domains at the highest
// version any function names (its inlined nodes carry their own versions, the
// graph-level import only makes the domain known to the graph).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovra-ir/graph.hpp"  // records holding graphs need the complete Graph
#include "dovra-ir/records.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// Asked, before a call of a model-local function is expanded, whether the
// call stays one node. Receives a detached node describing the call (no id,
// no inputs or outputs, only its scalar and list attributes), the opset
// version in force for the call's domain and one ONNX element-type code per
// call input (0 when nothing is recorded). True keeps the call. The loader
// borrows it for one load and never stores it; an empty function is the same
// as no predicate.
using InlineKeepPredicate =
    std::function<bool(const ir::Node& call, int64_t opset_version, std::span<const uint8_t> input_types)>;

// "ai.onnx" (exactly) becomes the empty string; every other domain is kept.
std::string fold_domain(std::string_view domain);

// The working table of merge_opset_imports.
struct MergedOpsetTable {
  struct Entry {
    int64_t version = 0;
    // The model imports the domain with a positive version: its version is
    // the model's (a later model entry replaces it) and functions never
    // change it.
    bool model_owned = false;
  };
  std::vector<std::string> order;  // folded domains, in order of first appearance
  std::unordered_map<std::string, Entry> versions;
  // How the model's own opset_import first wrote the default domain.
  std::optional<std::string> default_form;
};

// Records one opset_import entry. Model entries come first. A model entry
// with a positive version sets the domain's version (a later one replaces an
// earlier one, as graph building reads the list); a model entry of version 0
// or less only takes the domain's place in the order. A function entry sets
// the version of a domain that the model does not import with a positive
// version, keeping the largest version the functions name.
void record_opset_import(MergedOpsetTable& table, std::string_view domain, int64_t version, bool from_model);

// The rebuilt model's opset_import: one entry per domain, the model's own
// domains first in their order, then the domains that only functions import.
// The default domain is written as the model first wrote it ("ai.onnx" or ""),
// else as "".
std::vector<onnx_std::OperatorSetIdProto> merge_opset_imports(const onnx_std::ModelProto& model);

// A function's own imports: folded domain to version, entries of version 0 or
// less skipped, a later entry for a domain replacing an earlier one (the same
// reading as the function body's opset_imports).
std::unordered_map<std::string, int64_t> function_opset_versions(const onnx_std::FunctionProto& function);

// The keep predicate's two lookup maps, built once per inlining run.
struct KeepPredicateMaps {
  std::unordered_map<std::string, int64_t> domain_versions;  // folded domain -> version
  std::unordered_map<std::string, uint8_t> name_types;        // value name -> element type 1..26
};

// domain_versions from the merged list (versions above 0); name_types from
// the main graph's value_info, input, output (a later declaration replaces an
// earlier one) and then its initializers (only for names not yet recorded).
KeepPredicateMaps build_keep_predicate_maps(const onnx_std::ModelProto& model,
                                            const std::vector<onnx_std::OperatorSetIdProto>& merged);

// One element-type code per input name, 0 for names without an entry.
std::vector<uint8_t> collect_input_element_types(const std::vector<std::string>& inputs,
                                                 const std::unordered_map<std::string, uint8_t>& name_types);

// The detached node the predicate sees for a call: name, op_type, folded
// domain and the FLOAT, INT, STRING, FLOATS, INTS and STRINGS attributes.
ir::Node keep_predicate_call_node(const onnx_std::NodeProto& call);

// Asks the predicate about one call. The version in force for the call's
// domain is the enclosing function's own import when the call sits in a body
// being inlined and that function imports the domain, else the
// domain-version map's entry, else 1.
bool keep_function_call(const InlineKeepPredicate& predicate, const KeepPredicateMaps& maps,
                        const onnx_std::NodeProto& call,
                        const std::unordered_map<std::string, int64_t>* enclosing_function_versions);

}  // namespace dovra::loader
