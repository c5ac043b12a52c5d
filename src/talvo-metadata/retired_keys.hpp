// Declarations that earlier schema versions allowed and that a document may
// no longer carry, refused on the untyped tree before typed reading with a
// text that says what replaced them; and the small names the package
// loading keeps from the legacy forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "talvo-metadata/document_tree.hpp"

namespace talvo::metadata {

// `model.runtime_configurable.continuous_batching`, a profile's
// `batch_invariance`, or a capability list naming `continuous_batching`:
// the first hit's text, or none.
std::optional<std::string> check_retired_batching_declarations(const DocumentNode& root);
// `required_capabilities` and `pipeline.workflow.manifest.capabilities`,
// whatever they hold: the first hit's text, or none.
std::optional<std::string> check_retired_capability_lists(const DocumentNode& root);

// The outputs a legacy speculator entry of config.json leaves unnamed.
std::string default_target_hidden_output();  // "hidden_states"
std::string default_mtp_hidden_output();     // "mtp_hidden"

// An emit mode that revises published output: "finalize" or "retract".
bool is_revision_operation(std::string_view mode);

}  // namespace talvo::metadata
