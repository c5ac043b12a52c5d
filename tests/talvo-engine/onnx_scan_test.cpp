// Decoding the reduced scan messages from hand-written wire bytes: the value
// rules, what is skipped, the nesting budget and every failure text.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "onnx-std/encode.hpp"
#include "talvo-engine/scan/onnx_scan.hpp"

namespace talvo::engine {
namespace {

using Buf = std::vector<uint8_t>;

void put_varint(Buf& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Buf key(uint32_t number, uint8_t wire_type) {
  Buf out;
  put_varint(out, (uint64_t{number} << 3) | wire_type);
  return out;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-delimited field.
Buf ld(uint32_t number, const Buf& body) {
  Buf out = key(number, 2);
  put_varint(out, body.size());
  return cat({out, body});
}

Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }

Buf varint_field(uint32_t number, uint64_t v) {
  Buf out = key(number, 0);
  put_varint(out, v);
  return out;
}

ScanModelProto decode_ok(const Buf& bytes) {
  auto r = decode_scan_model_proto(bytes);
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(r).value() : ScanModelProto{};
}

std::string decode_failure(const Buf& bytes) {
  auto r = decode_scan_model_proto(bytes);
  return r ? "<decoded>" : r.error().display();
}

const std::string kPrefix = "failed to decode Protobuf message: ";

TEST(ScanValues, AbsentAndEmptyMessagesAreDistinguished) {
  ScanModelProto empty = decode_ok({});
  EXPECT_FALSE(empty.graph);
  EXPECT_TRUE(empty.metadata_props.empty());

  ScanModelProto empty_graph = decode_ok({0x3A, 0x00});
  ASSERT_TRUE(empty_graph.graph);
  EXPECT_TRUE(empty_graph.graph->node.empty());
  EXPECT_EQ(empty_graph.graph->name, "");

  ScanModelProto empty_entry = decode_ok({0x72, 0x00});
  ASSERT_EQ(empty_entry.metadata_props.size(), 1u);
  EXPECT_EQ(empty_entry.metadata_props[0].key, "");
  EXPECT_EQ(empty_entry.metadata_props[0].value, "");
}

TEST(ScanValues, RepeatedGraphFieldMergesAndTheLastNameWins) {
  Buf first = ld(7, cat({ld(1, ld(3, text("a"))), ld(2, text("first"))}));
  Buf second = ld(7, cat({ld(2, text("second")), ld(1, ld(3, text("b"))), ld(1, ld(3, text("c")))}));
  ScanModelProto m = decode_ok(cat({first, second}));
  ASSERT_TRUE(m.graph);
  EXPECT_EQ(m.graph->name, "second");
  ASSERT_EQ(m.graph->node.size(), 3u);
  EXPECT_EQ(m.graph->node[0].name, "a");
  EXPECT_EQ(m.graph->node[1].name, "b");
  EXPECT_EQ(m.graph->node[2].name, "c");
}

TEST(ScanValues, DeclaredFieldsLandWhereTheirNumbersSay) {
  Buf entry = cat({ld(1, text("k")), ld(2, text("v"))});
  Buf sub = cat({ld(2, text("sub")), ld(16, entry)});
  Buf attr = cat({ld(1, text("body")), ld(6, sub), ld(11, sub), ld(11, Buf{})});
  Buf node = cat({ld(3, text("n")), ld(4, text("Loop")), ld(5, attr), ld(7, text("ai.onnx")), ld(9, entry)});
  ScanModelProto m = decode_ok(cat({ld(14, entry), ld(7, ld(1, node))}));

  ASSERT_EQ(m.metadata_props.size(), 1u);
  const ScanNodeProto& n = m.graph->node.at(0);
  EXPECT_EQ(n.op_type, "Loop");
  EXPECT_EQ(n.domain, "ai.onnx");
  ASSERT_EQ(n.metadata_props.size(), 1u);
  EXPECT_EQ(n.metadata_props[0].value, "v");
  const ScanAttributeProto& a = n.attribute.at(0);
  EXPECT_EQ(a.name, "body");
  ASSERT_TRUE(a.g);
  EXPECT_EQ(a.g->name, "sub");
  EXPECT_EQ(a.g->metadata_props.at(0).key, "k");
  ASSERT_EQ(a.graphs.size(), 2u);  // an empty occurrence still adds an element
  EXPECT_EQ(a.graphs[1].name, "");
}

// Everything the scan does not declare is passed over by its length, whatever
// it holds: non-UTF-8 text, bytes that are no valid message, every wire type.
TEST(ScanSkipping, UndeclaredFieldsAreNeverParsed) {
  Buf garbage = {0xFF, 0xFF, 0xFF, 0x07, 0x00};  // not a message, not UTF-8
  Buf node = cat({ld(3, text("n")), ld(6, garbage), ld(1, garbage), ld(2, garbage), ld(8, garbage)});
  Buf attr = cat({ld(1, text("a")), ld(5, garbage), ld(4, garbage), varint_field(20, 5)});
  node = cat({node, ld(5, attr)});
  Buf graph = cat({ld(1, node), ld(5, garbage), ld(15, garbage), ld(10, garbage), ld(11, garbage)});
  Buf fixed64 = cat({key(5, 1), Buf(8, 0xEE)});
  Buf fixed32 = cat({key(99, 5), Buf(4, 0xEE)});
  Buf group = cat({key(40, 3), varint_field(1, 3), ld(2, garbage), key(41, 3), key(41, 4), key(40, 4)});
  Buf model = cat({varint_field(1, 10), ld(25, garbage), ld(8, garbage), fixed64, fixed32, group, ld(7, graph)});

  ScanModelProto m = decode_ok(model);
  ASSERT_TRUE(m.graph);
  ASSERT_EQ(m.graph->node.size(), 1u);
  EXPECT_EQ(m.graph->node[0].name, "n");
  EXPECT_EQ(m.graph->node[0].attribute.at(0).name, "a");
}

struct FailureCase {
  const char* what;
  Buf bytes;
  std::string expected;
};

TEST(ScanFailures, EachMalformedInputNamesItsCause) {
  Buf bad_utf8 = {0xC3, 0x28};
  const std::vector<FailureCase> cases = {
      {"first key 0", {0x00}, kPrefix + "invalid tag value: 0"},
      {"wire type 7", {0x0F}, kPrefix + "invalid wire type value: 7"},
      {"wire type 6", {0x0E}, kPrefix + "invalid wire type value: 6"},
      {"key above 32 bits", cat({Buf{0x80, 0x80, 0x80, 0x80, 0x10}}), kPrefix + "invalid key value: 4294967296"},
      {"varint cut off", {0x80}, kPrefix + "invalid varint"},
      {"eleven-byte varint", Buf(11, 0x80), kPrefix + "invalid varint"},
      {"tenth byte above 1", cat({Buf(9, 0x80), Buf{0x02}}), kPrefix + "invalid varint"},
      {"graph as varint", varint_field(7, 1),
       kPrefix + "ScanModelProto.graph: invalid wire type: Varint (expected LengthDelimited)"},
      {"metadata as fixed32", cat({key(14, 5), Buf(4, 0)}),
       kPrefix + "ScanModelProto.metadata_props: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"node name not UTF-8", ld(7, ld(1, ld(3, bad_utf8))),
       kPrefix + "ScanNodeProto.name: ScanGraphProto.node: ScanModelProto.graph: "
                 "invalid string value: data is not UTF-8 encoded"},
      {"metadata value not UTF-8", ld(14, ld(2, bad_utf8)),
       kPrefix + "ScanStringEntryProto.value: ScanModelProto.metadata_props: "
                 "invalid string value: data is not UTF-8 encoded"},
      {"string cut off", cat({key(7, 2), Buf{0x04, 0x12, 0x07}, text("ab")}),
       kPrefix + "ScanGraphProto.name: ScanModelProto.graph: buffer underflow"},
      {"graph length past the end", {0x3A, 0x05, 0x00}, kPrefix + "ScanModelProto.graph: buffer underflow"},
      {"skipped field past the end", cat({key(25, 2), Buf{0x09}}), kPrefix + "buffer underflow"},
      {"skipped fixed64 past the end", cat({key(25, 1), Buf(3, 0)}), kPrefix + "buffer underflow"},
      {"node overruns its graph", cat({Buf{0x3A, 0x03, 0x0A, 0x05}, ld(3, text("abc"))}),
       kPrefix + "ScanModelProto.graph: delimited length exceeded"},
      {"unknown field overruns its graph", cat({Buf{0x3A, 0x02, 0x2A, 0x03}, text("abc")}),
       kPrefix + "ScanModelProto.graph: delimited length exceeded"},
      {"end group outside a group", key(9, 4), kPrefix + "unexpected end group tag"},
      {"mismatched end group", cat({key(9, 3), varint_field(1, 1), key(10, 4)}), kPrefix + "unexpected end group tag"},
      {"unknown key inside a graph", ld(7, Buf{0x07}),
       kPrefix + "ScanModelProto.graph: invalid wire type value: 7"},
  };
  for (const FailureCase& c : cases) EXPECT_EQ(decode_failure(c.bytes), c.expected) << c.what;
}

// A chain of subgraphs held in attributes `g`, `depth` levels below the main
// graph; the innermost graph holds `innermost`.
dovra::onnx_std::ModelProto nested_model(int depth, dovra::onnx_std::GraphProto innermost) {
  using namespace dovra::onnx_std;
  GraphProto graph = std::move(innermost);
  for (int level = depth; level > 0; --level) {
    GraphProto outer;
    outer.name = "level" + std::to_string(level - 1);
    NodeProto& node = outer.node.emplace_back();
    node.op_type = "Wrap";
    AttributeProto& attr = node.attribute.emplace_back();
    attr.name = "body";
    attr.g = std::move(graph);
    graph = std::move(outer);
  }
  ModelProto model;
  model.graph = std::move(graph);
  return model;
}

dovra::onnx_std::GraphProto graph_with_node() {
  dovra::onnx_std::GraphProto g;
  g.name = "deepest";
  g.node.emplace_back().name = "leaf";
  return g;
}

std::string nesting_path(int depth) {
  std::string path;
  for (int level = 0; level < depth; ++level)
    path = "ScanAttributeProto.g: ScanNodeProto.attribute: ScanGraphProto.node: " + path;
  return path + "ScanModelProto.graph: ";
}

TEST(ScanNesting, ThirtyTwoSubgraphLevelsDecodeAndTheThirtyThirdHoldsOnlyItsName) {
  ScanModelProto m = decode_ok(dovra::onnx_std::encode_model(nested_model(32, graph_with_node())));
  const ScanGraphProto* g = m.graph.get();
  for (int level = 0; level < 32; ++level) g = g->node.at(0).attribute.at(0).g.get();
  EXPECT_EQ(g->node.at(0).name, "leaf");

  dovra::onnx_std::GraphProto named_only;
  named_only.name = "bottom";
  EXPECT_TRUE(decode_scan_model_proto(dovra::onnx_std::encode_model(nested_model(33, named_only))));

  EXPECT_EQ(decode_failure(dovra::onnx_std::encode_model(nested_model(33, graph_with_node()))),
            kPrefix + "ScanGraphProto.node: " + nesting_path(33) + "recursion limit reached");
  dovra::onnx_std::GraphProto with_metadata;
  with_metadata.metadata_props.push_back({"k", "v"});
  EXPECT_EQ(decode_failure(dovra::onnx_std::encode_model(nested_model(33, with_metadata))),
            kPrefix + "ScanGraphProto.metadata_props: " + nesting_path(33) + "recursion limit reached");
  // A field the scan skips needs budget too; the failing skip adds no entry
  // of its own message.
  dovra::onnx_std::GraphProto with_doc;
  with_doc.name = "bottom";
  with_doc.doc_string = "skipped";
  EXPECT_EQ(decode_failure(dovra::onnx_std::encode_model(nested_model(33, with_doc))),
            kPrefix + nesting_path(33) + "recursion limit reached");
  dovra::onnx_std::GraphProto with_doc_above;
  with_doc_above.doc_string = "skipped";
  EXPECT_TRUE(decode_scan_model_proto(dovra::onnx_std::encode_model(nested_model(32, with_doc_above))));
}

// Groups nest like messages; a deep enough chain of them must be refused
// rather than exhaust the stack.
TEST(ScanNesting, DeeplyNestedGroupsAreRefused) {
  Buf open;
  for (int i = 0; i < 100000; ++i) {
    Buf k = key(9, 3);
    open.insert(open.end(), k.begin(), k.end());
  }
  EXPECT_EQ(decode_failure(open), kPrefix + "recursion limit reached");
}

TEST(ScanErrors, DebugFormQuotesTheText) {
  ScanDecodeError e{"failed \"x\""};
  EXPECT_EQ(e.debug(), "ScanDecodeError(\"failed \\\"x\\\"\")");
  EXPECT_EQ(e.display(), "failed \"x\"");
}

ScanModelProto main_graph_of(std::initializer_list<std::pair<const char*, const char*>> nodes) {
  ScanModelProto m;
  ScanGraphProto& g = m.graph.emplace();
  for (const auto& [domain, op] : nodes) {
    ScanNodeProto& n = g.node.emplace_back();
    n.domain = domain;
    n.op_type = op;
  }
  return m;
}

TEST(ScanControlFlow, OnlyDefaultDomainIfLoopScanOfTheMainGraphCount) {
  struct Case {
    ScanModelProto model;
    bool free;
  };
  ScanModelProto nested = main_graph_of({{"com.example", "Wrap"}});
  nested.graph->node[0].attribute.emplace_back().g.emplace().node.emplace_back().op_type = "If";
  std::vector<Case> cases;
  cases.push_back({main_graph_of({{"", "Add"}, {"", "Relu"}}), true});
  cases.push_back({main_graph_of({{"", "Add"}, {"", "If"}}), false});
  cases.push_back({main_graph_of({{"ai.onnx", "Loop"}}), false});
  cases.push_back({main_graph_of({{"", "Scan"}}), false});
  cases.push_back({main_graph_of({{"com.microsoft", "Loop"}}), true});
  cases.push_back({main_graph_of({{"", "loop"}, {"", "If "}, {"AI.ONNX", "If"}}), true});
  cases.push_back({std::move(nested), true});
  cases.push_back({main_graph_of({}), true});
  cases.push_back({ScanModelProto{}, false});  // no graph: nothing to vouch for
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(main_graph_free_of_control_flow(cases[i].model), cases[i].free) << i;
}

}  // namespace
}  // namespace talvo::engine
