#include "dovra-loader/ep_context.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

using ir::AttributeValue;
using testing::ScratchDir;
namespace fs = std::filesystem;

AttributeValue int_attr(int64_t v) { return {v}; }
AttributeValue str_attr(std::string s) { return {std::move(s)}; }

ir::Node ep_node(std::map<std::string, AttributeValue> attributes, std::string op_type = "EPContext",
                 std::string domain = "com.microsoft") {
  ir::Node n;
  n.id = ir::NodeId(7);
  n.op_type = std::move(op_type);
  n.domain = std::move(domain);
  n.attributes = std::move(attributes);
  return n;
}

TEST(EpContextAttributes, OnlyExactEpContextNodesQualify) {
  EXPECT_TRUE(EpContextAttributes::from_node(ep_node({})));
  EXPECT_FALSE(EpContextAttributes::from_node(ep_node({}, "EPContext", "")));
  EXPECT_FALSE(EpContextAttributes::from_node(ep_node({}, "EPContext", "ai.onnx")));
  EXPECT_FALSE(EpContextAttributes::from_node(ep_node({}, "EpContext")));
}

TEST(EpContextAttributes, DefaultsAndKindsOfEachAttribute) {
  auto bare = *EpContextAttributes::from_node(ep_node({}));
  EXPECT_TRUE(bare.main_context);
  EXPECT_FALSE(bare.external);
  EXPECT_EQ(bare.source, std::nullopt);
  EXPECT_EQ(bare.node_id, ir::NodeId(7));

  struct Main {
    AttributeValue value;
    bool main_context;
  };
  for (const Main& m : {Main{int_attr(0), false}, Main{int_attr(1), true}, Main{int_attr(7), true},
                        Main{AttributeValue{0.0f}, true}, Main{str_attr("0"), true}})
    EXPECT_EQ(EpContextAttributes::from_node(ep_node({{"main_context", m.value}}))->main_context, m.main_context);

  struct Embed {
    AttributeValue value;
    bool external;
  };
  for (const Embed& e : {Embed{int_attr(0), true}, Embed{int_attr(1), false}, Embed{int_attr(2), false},
                         Embed{str_attr("0"), false}})
    EXPECT_EQ(EpContextAttributes::from_node(ep_node({{"embed_mode", e.value}}))->external, e.external);

  auto texts = *EpContextAttributes::from_node(
      ep_node({{"source", int_attr(3)}, {"ep_sdk_version", str_attr("1.2")}, {"partition_name", str_attr("p\xff")}}));
  EXPECT_EQ(texts.source, std::nullopt);
  EXPECT_EQ(texts.ep_sdk_version, "1.2");
  EXPECT_EQ(texts.partition_name, std::nullopt);  // not UTF-8
}

TEST(EpContextAttributes, CollectsLiveEpContextNodesInIdOrder) {
  ir::Graph g;
  auto a = g.add_node(ep_node({{"partition_name", str_attr("a")}}));
  g.add_node(ep_node({}, "Relu", ""));
  auto c = g.add_node(ep_node({{"partition_name", str_attr("c")}}));
  auto found = collect_ep_context_nodes(g);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].node_id, a);
  EXPECT_EQ(found[1].node_id, c);
  EXPECT_EQ(found[1].partition_name, "c");
  EXPECT_EQ(found[1].node, g.try_node(c));
}

class EpCacheContextTest : public ::testing::Test {
 protected:
  support::Result<EpCacheContext, LoadError> map(const ir::Node& node, const std::string& dir) {
    return map_ep_cache_context(dir, *EpContextAttributes::from_node(node));
  }
  std::string refusal(const ir::Node& node, const std::string& dir) {
    auto r = map(node, dir);
    return r ? std::string("<accepted>") : r.error().display();
  }
  ScratchDir dir_;
};

TEST_F(EpCacheContextTest, EmbeddedContextIsReturnedUnchecked) {
  auto from_string = map(ep_node({{"ep_cache_context", str_attr(std::string("bin\xff\x00z", 6))}}), dir_.str());
  ASSERT_TRUE(from_string);
  EXPECT_EQ(from_string->bytes().as_string_view(), std::string_view("bin\xff\x00z", 6));
  EXPECT_EQ(from_string->v.index(), 0u);

  ir::TensorData tensor;
  tensor.dtype = ir::DataType::Uint8;
  tensor.data = support::Bytes::copy_of("ctx");
  auto from_tensor = map(ep_node({{"ep_cache_context", AttributeValue{tensor}}}), dir_.str());
  ASSERT_TRUE(from_tensor);
  EXPECT_EQ(from_tensor->bytes().as_string_view(), "ctx");
}

TEST_F(EpCacheContextTest, CacheFileIsMappedFromTheModelDirectory) {
  dir_.write("ctx/cache.bin", "compiled");
  dir_.write("empty.bin", "");
  auto mapped = map(ep_node({{"embed_mode", int_attr(0)}, {"ep_cache_context", str_attr("ctx/cache.bin")}}), dir_.str());
  ASSERT_TRUE(mapped) << mapped.error().display();
  const auto& m = std::get<EpCacheContext::Mapped>(mapped->v);
  EXPECT_EQ(m.path, dir_.str() + "/ctx/cache.bin");
  EXPECT_EQ(m.bytes.as_string_view(), "compiled");
  EXPECT_TRUE(m.bytes.is_borrowed());

  auto empty = map(ep_node({{"embed_mode", int_attr(0)}, {"ep_cache_context", str_attr("empty.bin")}}), dir_.str());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes().size(), 0u);
}

TEST_F(EpCacheContextTest, RefusalsNameTheNodeOrThePath) {
  ScratchDir outside;
  std::string secret = outside.write("secret.bin", "s");
  fs::create_symlink(secret, dir_.path() / "link.bin");
  ASSERT_EQ(::mkfifo((dir_.path() / "cache.fifo").c_str(), 0600), 0);
  auto external = [](AttributeValue context) {
    return ep_node({{"embed_mode", int_attr(0)}, {"ep_cache_context", std::move(context)}});
  };
  struct Case {
    ir::Node node;
    std::string message;
  };
  std::vector<Case> cases = {
      {ep_node({}), "EPContext node error: EPContext node NodeId(7) is missing the 'ep_cache_context' attribute"},
      {ep_node({{"ep_cache_context", int_attr(1)}}),
       "EPContext node error: EPContext node NodeId(7) is missing the 'ep_cache_context' attribute"},
      {external(str_attr("bin\xff")),
       "EPContext node error: EPContext node NodeId(7): external 'ep_cache_context' path is not valid UTF-8"},
      {external(str_attr("/abs/cache.bin")),
       "EPContext external path rejected (absolute paths are not allowed): /abs/cache.bin"},
      {external(str_attr("a/../../cache.bin")),
       "EPContext external path rejected (parent-directory (`..`) traversal is not allowed): a/../../cache.bin"},
      {external(str_attr("missing.bin")), "external data file not found: " + dir_.str() + "/missing.bin"},
      {external(str_attr("link.bin")),
       "EPContext external path rejected (path resolves outside the model directory): link.bin"},
      // Opening a FIFO would block until a writer came.
      {external(str_attr("cache.fifo")), "EPContext external path rejected (not a regular file): cache.fifo"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.node, dir_.str()), c.message);
}

}  // namespace
}  // namespace dovra::loader
