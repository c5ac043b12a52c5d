#include "talvo-metadata/retired_keys.hpp"

#include <initializer_list>

#include <fmt/format.h>

namespace talvo::metadata {
namespace {

constexpr std::string_view kContinuousBatching =
    "`model.runtime_configurable.continuous_batching` is retired. Remove it: whether a resolved graph/backend can "
    "share a forward is derived structurally, while enabling and sizing batches is deployment policy. For an "
    "encoder component, declare `batch_capacity` only when grouped execution is semantically equivalent to solo "
    "execution.";
constexpr std::string_view kBatchInvariance =
    "`profiles.{}.batch_invariance` is retired. Grouping correctness belongs to the component that executes the "
    "grouped call: declare `batch_capacity` when grouped and solo results are equivalent, and omit "
    "`batch_capacity` when padding or co-batching changes the answer. Keep validity provenance in "
    "`TensorContract.padding` or the profile's decoding lengths binding.";
constexpr std::string_view kRetiredCapability =
    "`{}` contains retired capability `continuous_batching`. Remove it: continuous batching is an optimization, "
    "not a correctness requirement. Typed workflow/state contracts and the resolved backend determine "
    "feasibility; deployment policy decides whether and how much to batch.";
constexpr std::string_view kRequiredCapabilities =
    "`required_capabilities` is retired. Core SSA, shape, state, output, and validation semantics are selected by "
    "`schema_version`, not negotiated flags. Declare an optional semantic module only at its typed "
    "identity/version surface (for example `package.tool_protocol`, a component contract/adapter ABI, or "
    "`speculative`). Runtime optimizations such as batching are never package requirements.";
constexpr std::string_view kManifestCapabilities =
    "`pipeline.workflow.manifest.capabilities` is retired. The typed workflow itself defines core conformance; "
    "remove this duplicate list. Declare optional semantic extensions at their owning identity/version field, "
    "never as a workflow flag.";

// The node at the end of a key path from `root`; none where a step is missing.
std::optional<DocumentNode> at(const DocumentNode& root, std::initializer_list<std::string_view> keys) {
  std::optional<DocumentNode> node = root;
  for (std::string_view key : keys) {
    node = node->get(key);
    if (!node) return std::nullopt;
  }
  return node;
}

std::optional<DocumentNode> manifest_capabilities(const DocumentNode& root) {
  return at(root, {"pipeline", "workflow", "manifest", "capabilities"});
}

// A sequence with the exact string element "continuous_batching".
bool names_continuous_batching(const std::optional<DocumentNode>& list) {
  if (!list) return false;
  for (const DocumentNode& e : list->elements())
    if (e.string() == "continuous_batching") return true;
  return false;
}

std::optional<std::string> batch_invariance_profile(const DocumentNode& root) {
  const std::optional<DocumentNode> profiles = root.get("profiles");
  if (!profiles) return std::nullopt;
  for (const auto& [name, profile] : profiles->entries())
    if (profile.get("batch_invariance"))
      return fmt::format(fmt::runtime(kBatchInvariance), name.string().value_or("?"));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_retired_batching_declarations(const DocumentNode& root) {
  if (at(root, {"model", "runtime_configurable", "continuous_batching"})) return std::string(kContinuousBatching);
  if (auto hit = batch_invariance_profile(root)) return hit;
  if (names_continuous_batching(root.get("required_capabilities")))
    return fmt::format(fmt::runtime(kRetiredCapability), "required_capabilities");
  if (names_continuous_batching(manifest_capabilities(root)))
    return fmt::format(fmt::runtime(kRetiredCapability), "pipeline.workflow.manifest.capabilities");
  return std::nullopt;
}

std::optional<std::string> check_retired_capability_lists(const DocumentNode& root) {
  if (root.get("required_capabilities")) return std::string(kRequiredCapabilities);
  if (manifest_capabilities(root)) return std::string(kManifestCapabilities);
  return std::nullopt;
}

std::string default_target_hidden_output() { return "hidden_states"; }
std::string default_mtp_hidden_output() { return "mtp_hidden"; }

bool is_revision_operation(std::string_view mode) { return mode == "finalize" || mode == "retract"; }

}  // namespace talvo::metadata
