// Retired declarations refused on the untyped tree before typed reading, the
// tree itself, and the load error's texts.
#include <gtest/gtest.h>

#include <string>

#include "talvo-metadata/document_tree.hpp"
#include "talvo-metadata/load_error.hpp"
#include "talvo-metadata/retired_keys.hpp"

namespace talvo::metadata {
namespace {

const std::string kStep1 =
    "`model.runtime_configurable.continuous_batching` is retired. Remove it: whether a resolved graph/backend can "
    "share a forward is derived structurally, while enabling and sizing batches is deployment policy. For an "
    "encoder component, declare `batch_capacity` only when grouped execution is semantically equivalent to solo "
    "execution.";
std::string step2(std::string_view profile) {
  return "`profiles." + std::string(profile) +
         ".batch_invariance` is retired. Grouping correctness belongs to the component that executes the grouped "
         "call: declare `batch_capacity` when grouped and solo results are equivalent, and omit `batch_capacity` "
         "when padding or co-batching changes the answer. Keep validity provenance in `TensorContract.padding` or "
         "the profile's decoding lengths binding.";
}
std::string step3_4(std::string_view list) {
  return "`" + std::string(list) +
         "` contains retired capability `continuous_batching`. Remove it: continuous batching is an optimization, "
         "not a correctness requirement. Typed workflow/state contracts and the resolved backend determine "
         "feasibility; deployment policy decides whether and how much to batch.";
}
const std::string kStep5 =
    "`required_capabilities` is retired. Core SSA, shape, state, output, and validation semantics are selected by "
    "`schema_version`, not negotiated flags. Declare an optional semantic module only at its typed "
    "identity/version surface (for example `package.tool_protocol`, a component contract/adapter ABI, or "
    "`speculative`). Runtime optimizations such as batching are never package requirements.";
const std::string kStep6 =
    "`pipeline.workflow.manifest.capabilities` is retired. The typed workflow itself defines core conformance; "
    "remove this duplicate list. Declare optional semantic extensions at their owning identity/version field, "
    "never as a workflow flag.";

// The two checks in the order the pre-check runs them: "pass" or the text.
std::string check(std::string_view text) {
  auto tree = DocumentTree::parse(text);
  if (!tree) return "not a tree";
  if (auto hit = check_retired_batching_declarations(tree->root())) return *hit;
  if (auto hit = check_retired_capability_lists(tree->root())) return *hit;
  return "pass";
}

TEST(RetiredKeys, ChecksInOrder) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "pass"},
      {"schema_version: v1.8\nmodel: {runtime_configurable: {prefix_cache: true}}\n", "pass"},
      // Presence alone is a hit, whatever the value.
      {"model: {runtime_configurable: {continuous_batching: false}}\n", kStep1},
      {"model:\n  runtime_configurable:\n    continuous_batching:\n", kStep1},
      {"model: {runtime_configurable: {continuous_batching: true}}\nrequired_capabilities: [continuous_batching]\n",
       kStep1},
      {"profiles: {a: {kind: k}, b: {kind: k, batch_invariance: true}}\n", step2("b")},
      {"profiles: {7: {batch_invariance: ~}}\n", step2("?")},
      {"profiles: {a: [batch_invariance]}\n", "pass"},
      {"profiles: [{batch_invariance: true}]\n", "pass"},
      {"required_capabilities: [continuous_batching]\n", step3_4("required_capabilities")},
      {"required_capabilities: [prefix_cache, 'continuous_batching']\n", step3_4("required_capabilities")},
      {"required_capabilities: [prefix_cache]\n", kStep5},
      {"required_capabilities: []\n", kStep5},
      {"required_capabilities: ~\n", kStep5},
      {"required_capabilities: continuous_batching\n", kStep5},
      {"required_capabilities: [Continuous_Batching]\n", kStep5},
      {"required_capabilities: [[continuous_batching]]\n", kStep5},
      {"pipeline: {workflow: {manifest: {capabilities: [continuous_batching]}}}\n",
       step3_4("pipeline.workflow.manifest.capabilities")},
      {"pipeline: {workflow: {manifest: {capabilities: [streaming]}}}\n", kStep6},
      {"pipeline: {workflow: {manifest: {name: m}}}\n", "pass"},
      {"pipeline: {workflow: [manifest]}\n", "pass"},
      // The batching check runs first: a list naming the retired capability
      // is reported as such even when another list comes first.
      {"required_capabilities: [x]\npipeline: {workflow: {manifest: {capabilities: [continuous_batching]}}}\n",
       step3_4("pipeline.workflow.manifest.capabilities")},
      // Tags are looked through; aliases lead to their node.
      {"model: !legacy {runtime_configurable: {continuous_batching: true}}\n", kStep1},
      {"switches: &s {continuous_batching: true}\nmodel: {runtime_configurable: *s}\n", kStep1},
      {"caps: &c [continuous_batching]\nrequired_capabilities: *c\n", step3_4("required_capabilities")},
      {"required_capabilities: [!!str continuous_batching]\n", step3_4("required_capabilities")},
      // Keys are strings: a quoted key matches, a number does not.
      {"'model': {\"runtime_configurable\": {continuous_batching: 1}}\n", kStep1},
      // JSON text reads as the same tree.
      {R"({"required_capabilities": ["continuous_batching"]})", step3_4("required_capabilities")},
      {R"({"model": {"runtime_configurable": {"continuous_batching": null}}})", kStep1},
      // Text that is no single well-formed document skips the checks.
      {"required_capabilities: [\n", "not a tree"},
      {"a: 1\n---\nrequired_capabilities: []\n", "not a tree"},
      {"required_capabilities: !!int x\n", "not a tree"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;
}

TEST(RetiredKeys, TreeQueries) {
  auto tree = DocumentTree::parse("a: {b: [1, x, '2', ~]}\n3: y\nc: &n null\nd: *n\n");
  ASSERT_TRUE(tree);
  const DocumentNode root = tree->root();
  EXPECT_TRUE(root.is_mapping());
  EXPECT_FALSE(root.get("3"));  // the key 3 is a number
  ASSERT_TRUE(root.get("a"));
  const auto b = root.get("a")->get("b");
  ASSERT_TRUE(b);
  const auto items = b->elements();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].string(), std::nullopt);
  EXPECT_EQ(items[1].string(), "x");
  EXPECT_EQ(items[2].string(), "2");
  EXPECT_TRUE(items[3].is_null());
  EXPECT_TRUE(root.get("d")->is_null());
  EXPECT_FALSE(b->get("x"));
  EXPECT_EQ(root.entries().size(), 4u);
  EXPECT_TRUE(DocumentTree::parse("")->root().is_null());
  EXPECT_TRUE(DocumentTree::parse("# nothing\n")->root().is_null());
  // Deeper than the reader's budget is no tree.
  EXPECT_TRUE(DocumentTree::parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(DocumentTree::parse(std::string(129, '[') + std::string(129, ']')));
}

TEST(LoadError, Texts) {
  const SupportedSchemaVersions supported{{1, 0}, {1, 8}};
  const auto unsupported = [&](SchemaVersion observed, DocumentSource from) {
    return MetadataLoadError(MetadataLoadError::UnsupportedSchema{
        UnsupportedSchemaVersion{DocumentFamily::InferenceMetadata, observed, supported, std::move(from)}});
  };
  EXPECT_EQ(unsupported({1, 9}, DocumentSource::in_memory()).display(),
            "inference-metadata document from an in-memory source declares unsupported schema version v1.9, and this "
            "build reads up to v1.8. The document is not malformed: upgrade the runtime, or re-emit the package "
            "within v1.0 through v1.8 without newer fields");
  EXPECT_EQ(unsupported({2, 0}, DocumentSource::from_file("/pkg/inference_metadata.yaml")).display(),
            "inference-metadata document from file '/pkg/inference_metadata.yaml' declares unsupported schema version "
            "v2.0, and this build reads major version 1 (v1.0 through v1.8). A major version is a different "
            "contract, not a longer one. The document is not malformed: use a runtime that declares 2.x support");
  EXPECT_EQ(unsupported({0, 9}, DocumentSource::in_memory()).display(),
            "inference-metadata document from an in-memory source declares unsupported schema version v0.9, and this "
            "build reads major version 1 (v1.0 through v1.8). A major version is a different contract, not a "
            "longer one. The document is not malformed: use a runtime that declares 0.x support");
  EXPECT_EQ(MetadataLoadError(MetadataLoadError::Parse{kStep5}).display(), "Parse error: " + kStep5);
  EXPECT_EQ(MetadataLoadError(MetadataLoadError::Parse{"x"}).source(), std::nullopt);
  const MetadataLoadError io(MetadataLoadError::Io{std::make_error_code(std::errc::no_such_file_or_directory)});
  EXPECT_EQ(io.display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(io.source(), "No such file or directory (os error 2)");
  EXPECT_EQ(MetadataLoadError(MetadataLoadError::Parse{"x"}).debug(), R"(Parse("x"))");
  EXPECT_EQ(unsupported({1, 9}, DocumentSource::in_memory()).debug(),
            "UnsupportedSchema(UnsupportedSchemaVersion { family: InferenceMetadata, observed: SchemaVersion { major: "
            "1, minor: 9 }, supported: SupportedSchemaVersions { minimum: SchemaVersion { major: 1, minor: 0 }, "
            "maximum: SchemaVersion { major: 1, minor: 8 } }, document: InMemory })");
}

TEST(LoadError, LegacyNames) {
  EXPECT_EQ(default_target_hidden_output(), "hidden_states");
  EXPECT_EQ(default_mtp_hidden_output(), "mtp_hidden");
  for (std::string_view mode : {"finalize", "retract"}) EXPECT_TRUE(is_revision_operation(mode)) << mode;
  for (std::string_view mode : {"Finalize", "RETRACT", "finalized", "retraction", "", "replace", " finalize"})
    EXPECT_FALSE(is_revision_operation(mode)) << mode;
}

}  // namespace
}  // namespace talvo::metadata
