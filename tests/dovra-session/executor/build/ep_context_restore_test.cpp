#include "dovra-session/executor/build/ep_context_restore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-session/builder.hpp"
#include "dovra-session/stub_provider.hpp"

namespace dovra::session {
namespace {

// Claims the source keys it is given and records every restore request.
class ContextProvider final : public testing::StubProvider {
 public:
  explicit ContextProvider(std::vector<std::string> keys) : StubProvider("ctx_ep"), keys_(std::move(keys)) {}
  std::vector<std::string> epcontext_source_keys() const override {
    ++key_queries;
    return keys_;
  }
  ep::EpResult<void> restore_epcontext(const ep::EpContextRecord& record) const override {
    restored.push_back(record);
    return support::ok;
  }
  mutable int key_queries = 0;
  mutable std::vector<ep::EpContextRecord> restored;

 private:
  std::vector<std::string> keys_;
};

struct ContextNode {
  std::optional<std::string> source;
  bool main = true;
  std::string context;
  std::optional<std::string> partition;
};

// A graph holding the given EPContext nodes (embedded contexts), in order.
ir::Graph context_graph(const std::vector<ContextNode>& specs) {
  ir::Graph g;
  for (const ContextNode& spec : specs) {
    ir::Node n;
    n.op_type = "EPContext";
    n.domain = "com.microsoft";
    if (spec.source) n.attributes["source"] = ir::AttributeValue{*spec.source};
    if (spec.partition) n.attributes["partition_name"] = ir::AttributeValue{*spec.partition};
    n.attributes["main_context"] = ir::AttributeValue{int64_t{spec.main ? 1 : 0}};
    n.attributes["embed_mode"] = ir::AttributeValue{int64_t{1}};
    n.attributes["ep_cache_context"] = ir::AttributeValue{spec.context};
    g.add_node(std::move(n));
  }
  return g;
}

std::vector<uint32_t> ids(const std::vector<ir::NodeId>& v) {
  std::vector<uint32_t> out;
  for (ir::NodeId id : v) out.push_back(id.value);
  return out;
}

TEST(EpContextRestore, GraphWithoutContextsAsksNoProvider) {
  auto p = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  EpContextProvider providers[] = {{ep::EpId{0}, p}};
  auto restored = restore_ep_contexts(ir::Graph{}, ".", providers);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
  EXPECT_EQ(p->key_queries, 0);
}

TEST(EpContextRestore, CpuProviderClaimsNoSource) {
  auto cpu = ep_cpu::create_cpu_provider();
  ASSERT_TRUE(cpu);
  EpContextProvider providers[] = {{ep::EpId{0}, *cpu}};
  auto restored = restore_ep_contexts(context_graph({{"ctx", false, "r", "p"}, {"ctx", true, "x", "p"}}), ".", providers);
  ASSERT_FALSE(restored);
  const auto* e = restored.error().get_if<SessionError::Ep>();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(std::holds_alternative<ep::EpError::NoEpForContext>(e->error.v));
  EXPECT_EQ(restored.error().display().rfind("no EP is registered for EPContext source key ", 0), 0u);
}

TEST(EpContextRestore, PrimariesFirstThenReferencesAndDuplicatesRestoredOnce) {
  auto p = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  EpContextProvider providers[] = {{ep::EpId{3}, p}};
  // A reference ahead of its primary, and a primary repeating the same bytes.
  ir::Graph g = context_graph({{"ctx", false, "", "p"}, {"ctx", true, "blob", "p"}, {"ctx", true, "blob", "q"}});
  auto restored = restore_ep_contexts(g, ".", providers);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(ids(*restored), (std::vector<uint32_t>{1, 2, 0}));
  ASSERT_EQ(p->restored.size(), 1u);
  EXPECT_EQ(p->restored[0].source, "ctx");
  EXPECT_EQ(p->restored[0].ep_cache_context, "blob");
  EXPECT_EQ(p->restored[0].partition_name, "p");
  EXPECT_TRUE(p->restored[0].main_context);
}

TEST(EpContextRestore, ReferenceWithoutMatchingPartitionIsDangling) {
  auto p = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  EpContextProvider providers[] = {{ep::EpId{0}, p}};
  auto restored = restore_ep_contexts(context_graph({{"ctx", true, "blob", "p"}, {"ctx", false, "", "other"}}), ".",
                                      providers);
  ASSERT_FALSE(restored);
  ASSERT_NE(restored.error().get_if<SessionError::DanglingEpContext>(), nullptr);
  EXPECT_EQ(restored.error().display(),
            "EPContext reference node (main_context=0) has no matching primary (source=Some(\"ctx\"), "
            "partition_name=Some(\"other\"))");
}

TEST(EpContextRestore, DuplicateSourceKeyFailsBeforeAnyContextIsRead) {
  auto a = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  auto b = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  EpContextProvider providers[] = {{ep::EpId{0}, a}, {ep::EpId{1}, b}};
  // The node has no context at all: mapping it would fail differently.
  ir::Graph g = context_graph({{"ctx", true, "", "p"}});
  g.node_mut(ir::NodeId(0)).attributes.erase("ep_cache_context");
  auto restored = restore_ep_contexts(g, ".", providers);
  ASSERT_FALSE(restored);
  const auto* e = restored.error().get_if<SessionError::Ep>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(std::holds_alternative<ep::EpError::DuplicateContextSource>(e->error.v));
  EXPECT_TRUE(a->restored.empty());
}

TEST(EpContextRestore, FailuresOfTheRestoreItself) {
  // A provider that claims the source but keeps the default restore answer.
  class Refusing final : public testing::StubProvider {
   public:
    Refusing() : StubProvider("refusing_ep") {}
    std::vector<std::string> epcontext_source_keys() const override { return {"ctx"}; }
  };
  auto refusing = std::make_shared<Refusing>();
  EpContextProvider providers[] = {{ep::EpId{0}, refusing}};
  auto refused = restore_ep_contexts(context_graph({{"ctx", true, "blob", std::nullopt}}), ".", providers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "EP refusing_ep does not support EPContext save/load");

  auto p = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  EpContextProvider mine[] = {{ep::EpId{0}, p}};
  ir::Graph g = context_graph({{"ctx", true, "", "p"}});
  g.node_mut(ir::NodeId(0)).attributes.erase("ep_cache_context");
  auto missing = restore_ep_contexts(g, ".", mine);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get_if<SessionError::Load>(), nullptr);
}

TEST(EpContextRestore, RegistryNamingAnUnknownProviderIsInternal) {
  EpContextRegistry registry{{"ctx", ep::EpId{7}}};
  ir::Graph g = context_graph({{"ctx", true, "blob", std::nullopt}});
  auto node = loader::EpContextAttributes::from_node(g.node(ir::NodeId(0)));
  ASSERT_TRUE(node);
  auto found = provider_for_ep_context(registry, {}, *node);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(),
            "internal executor error: EPContext registry returned unknown Ep id EpId(7) for source Some(\"ctx\")");
}

// One EPContext node between the graph's input and output.
constexpr const char* kContextModel = R"(ir_version: 8
opset_import { domain: "" version: 17 }
opset_import { domain: "com.microsoft" version: 1 }
graph {
  name: "ctx_graph"
  node {
    input: "x" output: "y" op_type: "EPContext" domain: "com.microsoft"
    attribute { name: "source" s: "ctx" type: STRING }
    attribute { name: "main_context" i: 1 type: INT }
    attribute { name: "ep_cache_context" s: "blob" type: STRING }
  }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
}
)";

TEST(EpContextRestore, SessionCreationRestoresWithItsProvider) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "dovra-epctx-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path model = fs::path(tmpl) / "ctx.textproto";
  std::ofstream(model) << kContextModel;

  SessionBuilder on_cpu;
  on_cpu.model_path(model.string());
  auto cpu_build = std::move(on_cpu).build();
  ASSERT_FALSE(cpu_build);
  EXPECT_EQ(cpu_build.error().display(), "no EP is registered for EPContext source key Some(\"ctx\")");

  auto p = std::make_shared<ContextProvider>(std::vector<std::string>{"ctx"});
  SessionBuilder on_claimer;
  on_claimer.model_path(model.string()).provider(p);
  auto claimed = std::move(on_claimer).build();
  ASSERT_EQ(p->restored.size(), 1u) << (claimed ? std::string() : claimed.error().display());
  EXPECT_EQ(p->restored[0].ep_cache_context, "blob");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace dovra::session
