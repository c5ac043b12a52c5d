// One workflow fragment (a loop with carries and an iteration value, a branch
// with outputs, emits, state cells and a serving contract with two state
// groups) written in YAML and in JSON text, with array forms, one-entry
// enumeration maps and keys in other orders on the JSON side: both read to
// equal records.
#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include "talvo-metadata/load.hpp"
#include "talvo-metadata/state_cells.hpp"
#include "talvo-metadata/workflow_steps.hpp"

namespace talvo::metadata::testing {
namespace {

struct Fragment {
  std::string name;
  std::vector<WorkflowStep> workflow;
  std::map<std::string, WorkflowStateCell> state;
  std::optional<ServingServiceContract> serving;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};
constexpr FieldSpec kFragmentFields[] = {
    required_field<&Fragment::name>("name", Text{}),
    defaulted_field<&Fragment::workflow>("workflow", List<Tagged<WorkflowStep>>{}),
    defaulted_field<&Fragment::state>("state", Map<Record<WorkflowStateCell>>{}),
    optional_field<&Fragment::serving>("serving", Record<ServingServiceContract>{}),
};
constexpr RecordSchema kFragmentSchema{"struct Fragment", kFragmentFields, UnknownKeyPolicy::Reject};
const RecordSchema& record_schema(const Fragment*) { return kFragmentSchema; }

namespace st = workflow_step;

TEST(WorkflowFragment, YamlAndJsonTextReadEqual) {
  auto yaml = load_yaml_text<Record<Fragment>>(dovra::testing::read_fixture_text("metadata/workflow_fragment.yaml"));
  ASSERT_TRUE(yaml) << yaml.error().display();
  auto json = load_json_text<Record<Fragment>>(dovra::testing::read_fixture_text("metadata/workflow_fragment.json"));
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(*yaml, *json);

  // A few landmarks, so that two equally wrong reads cannot pass.
  ASSERT_EQ(yaml->workflow.size(), 2u);
  const auto& loop = std::get<st::Loop>(yaml->workflow[1]);
  EXPECT_EQ(loop.termination, WorkflowLoopTermination::GenerationEos);
  EXPECT_EQ(loop.carried.at(1), (WorkflowCarry{"cursor", std::nullopt, "cursor_next"}));
  ASSERT_TRUE(loop.iteration);
  EXPECT_EQ((*loop.iteration)->contract.batch_layout, BatchLayout(batch_layout::Shared{}));
  const auto& branch = std::get<st::Branch>(loop.steps.at(1));
  EXPECT_EQ(branch.cases.begin()->first, "false");
  EXPECT_EQ(std::get<st::Emit>(branch.cases.at("false")).axis, 1u);
  EXPECT_EQ(std::get<st::Emit>(branch.cases.at("true")).mode, WorkflowEmitMode::Finalize);
  EXPECT_EQ(branch.outputs.at("last").default_value, "next_id");
  ASSERT_TRUE(yaml->serving);
  const auto& groups = yaml->serving->state_service.groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.begin()->first, "decoder_kv");
  EXPECT_EQ(groups.at("decoder_kv").capabilities.cascade, std::set<std::string>{"decoder_recurrent"});
  EXPECT_EQ(std::get<state_update::IndexedScatter>(*groups.at("decoder_kv").update).capacity, "package.capacity");
  EXPECT_EQ(yaml->state.at("conversation").session->continuation,
            SessionContinuation(session_continuation::PromptPrefix{"prompt_tokens", "tokens"}));
}

}  // namespace
}  // namespace talvo::metadata::testing
