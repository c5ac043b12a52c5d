// LoadError's texts: every variant's template with its fields in place, the
// debug form, and the cause chain.
#include <gtest/gtest.h>

#include <cerrno>

#include "dovra-loader/load_error.hpp"

namespace dovra::loader {
namespace {

using E = LoadError;
using shape_inference::InferError;

struct DisplayCase {
  LoadError error;
  const char* text;
};

TEST(LoadErrorDisplay, EveryVariantRendersItsTemplate) {
  const DisplayCase cases[] = {
      {E::NodeVersionNotRepresentable{"n1", "Gelu", "com.microsoft", 2, 1},
       "What: node n1 (Gelu) carries opset version 2, but the graph imports version 1 for domain "
       "com.microsoft, and this model cannot be written out. Why: a per-node opset is an in-memory "
       "IR concept with no representation in ONNX's protobuf, so serialising would produce a model "
       "claiming the wrong operator version with nothing downstream able to detect it. How: "
       "serialise before the pass that introduced the node-local version, or run with that fusion "
       "disabled."},
      {E::Io{"/m\xff" "odel.onnx", std::error_code(ENOENT, std::system_category())},
       "failed to read model file /m�odel.onnx: No such file or directory (os error 2)"},
      {E::ProtobufParse{"failed to decode Protobuf message: ModelProto.graph: buffer underflow"},
       "failed to parse ONNX protobuf: failed to decode Protobuf message: ModelProto.graph: buffer "
       "underflow"},
      {E::TextProtoParse{"invalid token"},
       "failed to parse ONNX protobuf TextFormat: invalid token"},
      {E::UnsupportedOpset{"ai.onnx", 99},
       "unsupported opset: domain=ai.onnx, version=99"},
      {E::MissingOpsetImport{"Foo", "mul_node", "com.example"},
       "illegal ONNX model: operator com.example::Foo at node mul_node uses domain 'com.example' but "
       "no corresponding opset_import is declared. RULES #1: the model must declare an opset_import "
       "for domain 'com.example'; if you built this graph programmatically, add it before loading; "
       "if this is a file, the model is malformed/invalid per the ONNX spec"},
      {E::InvalidEinsum{"e1", "bad equation"},
       "illegal ONNX Einsum at node e1: bad equation. RULES #1: Einsum syntax, schema version, "
       "homogeneous dtype, rank, diagonal, and broadcast constraints must be valid at model load. "
       "Expected: fix the equation/input metadata or export with the applicable ai.onnx opset "
       "(Einsum-12 for opsets 12..27; Einsum-28 for opset 28+)"},
      {E::UnsupportedControlFlow{"Loop2", "loop", "com.example", "body"},
       "unsupported ONNX model: operator com.example::Loop2 at node loop carries a subgraph "
       "attribute 'body' (control-flow / nested-graph op) that this runtime cannot execute. RULES "
       "#1: ep-cpu recursively executes the standard control-flow ops If/Loop/Scan (ai.onnx), but "
       "not Loop2, so the model cannot be run as-is. Expected: express control flow with "
       "If/Loop/Scan, lower/unroll Loop2 into supported ops, or register a kernel able to execute "
       "its subgraph body"},
      {E::DanglingTensorRef{"Add", "add0", "ai.onnx", "missing_t"},
       "illegal ONNX model: operator ai.onnx::Add at node add0 consumes tensor 'missing_t', but no "
       "producer exists — it is not a graph input, not an initializer, and not produced by any "
       "upstream node. RULES #1: every consumed tensor must be sourced; the graph is structurally "
       "malformed. Expected: add 'missing_t' as a graph input or initializer, or add a node that "
       "produces it; if this is a file, the model is invalid per the ONNX spec"},
      {E::InitializerHasProducer{"w", "producer"},
       "illegal ONNX model: tensor 'w' is declared as an initializer but is also produced as an "
       "output of node producer — an initializer must be a constant source with no producer. RULES "
       "#1: initializer names must be unique and must not collide with any node output name; a "
       "producer-backed initializer would let a kernel write through read-only weight storage. "
       "Expected: rename the node output or the initializer so they no longer share a name; if this "
       "is a file, the model is malformed per the ONNX spec"},
      {E::DuplicateValueProducer{"v", "graph input v", "node n2"},
       "illegal ONNX model: value 'v' has multiple producers (graph input v and node n2). RULES #1: "
       "ONNX graphs are in SSA form, so a value name may be assigned only once. Expected: give each "
       "graph input and node output a unique name"},
      {E::RefAttributeOutsideFunction{"Mul", "m", "ai.onnx", "alpha", "beta"},
       "illegal ONNX model: operator ai.onnx::Mul at node m has attribute 'alpha' referring to "
       "function attribute 'beta' outside a FunctionProto. RULES #1: ref_attr_name is only bound "
       "while inlining a FunctionProto; it has no executable value in a main graph or control-flow "
       "subgraph. Expected: replace it with a concrete attribute value or move the node into a "
       "FunctionProto"},
      {E::InvalidIrVersion{-5},
       "illegal ONNX model: ir_version -5 is invalid. RULES #1: ir_version is required and ONNX IR "
       "versions start at 1. Expected: emit a model with ir_version >= 1"},
      {E::MissingModelOpsetImport{8},
       "illegal ONNX model: ir_version 8 requires at least one opset_import (ONNX IR>=3). Expected: "
       "add an opset_import for every operator domain used by the model"},
      {E::SubgraphInputShadowsInitializer{"x"},
       "illegal ONNX model: initializer 'x' in an outer graph is shadowed by a subgraph input of the "
       "same name. RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. "
       "Expected: rename the subgraph formal input or the outer initializer"},
      {E::GraphOutputMissingProducer{"out"},
       "illegal ONNX model: graph output 'out' has no producer in its graph. RULES #1: every output "
       "must be a graph input, initializer, or node output in the same scope. Expected: produce "
       "'out' locally or declare it as an input/initializer"},
      {E::ExternalDataNotFound{"/weights/w.bin"},
       "external data file not found: /weights/w.bin"},
      {E::ExternalDataPath{"../w.bin", "parent directory component"},
       "external data path rejected (parent directory component): ../w.bin"},
      {E::Mmap{"mmap: permission denied"},
       "weight mmap failed: mmap: permission denied"},
      {E::EpContext{"missing ep_cache_context"},
       "EPContext node error: missing ep_cache_context"},
      {E::EpContextPath{"/abs/ctx.bin", "absolute path"},
       "EPContext external path rejected (absolute path): /abs/ctx.bin"},
      {E::GraphBuild{"[DanglingValue(ValueId(3))]"},
       "graph construction failed: [DanglingValue(ValueId(3))]"},
      {E::RecursiveFunction{"f", "f -> g -> f"},
       "illegal ONNX model: model-local function f is recursive (call chain: f -> g -> f). RULES #1: "
       "ONNX function bodies may reference other model-local functions but MUST NOT be recursive — "
       "inlining cannot terminate. Expected: break the cycle so no function transitively calls "
       "itself"},
      {E::FunctionArityMismatch{"F", "call", "input", 2, 3},
       "illegal ONNX model: call to model-local function F at node call passes 3 input(s) but the "
       "function declares only 2. RULES #1: a function call may omit trailing optional inputs but "
       "must not supply more than are declared. Expected: remove the extra input(s) or fix the "
       "function signature"},
      {E::MissingRequiredFunctionAttribute{"F", "call", "gain"},
       "illegal ONNX model: call to model-local function F at node call is missing required "
       "attribute 'gain', and the function declares no default for it. RULES #1: an attribute listed "
       "in FunctionProto.attribute has no default and must be supplied at every call site. Expected: "
       "set 'gain' on the call node, or give the function a default via attribute_proto"},
      {E::UnsupportedDataType{-3, "initializer w"},
       "unsupported ONNX data_type -3 at initializer w"},
      {E::ShapeInference{InferError::RankConflict{ir::ValueId(12), 3, 4}},
       "shape inference failed: value ValueId(12): inferred rank 3 conflicts with declared rank 4"},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
  }
}

TEST(LoadErrorDisplay, IrShowsTheIrErrorTextAlone) {
  ir::IrError inner{ir::IrError::UnknownNode{ir::NodeId(4)}};
  EXPECT_EQ(LoadError(E::Ir{inner}).display(), inner.display());
}

TEST(LoadErrorDisplay, ShapeInferenceShowsEachInferErrorText) {
  struct Case {
    InferError error;
    const char* text;
  } cases[] = {
      {InferError::CycleDetected{}, "graph has a cycle; cannot order nodes for shape inference"},
      {InferError::Arity{"X", "exactly 1 output(s)", 2}, "op `X`: expected exactly 1 output(s) inputs, found 2"},
      {InferError::InvalidRank{"Where", 1, 3, "condition must be rank 1"},
       "op `Where`: input #1 has invalid rank 3 (condition must be rank 1)"},
      {InferError::MissingAttribute{"Cast", "to"}, "op `Cast`: attribute `to` is missing or has the wrong type"},
      {InferError::Invalid{"Slice", "step cannot be 0"}, "op `Slice`: step cannot be 0"},
      {InferError::ShapeConflict{ir::ValueId(0), 2, -1, 4},
       "value ValueId(0): inferred dim -1 conflicts with declared dim 4 at axis 2"},
      {InferError::RankConflict{ir::ValueId(12), 3, 4},
       "value ValueId(12): inferred rank 3 conflicts with declared rank 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(LoadError(E::ShapeInference{c.error}).display(), std::string("shape inference failed: ") + c.text);
  }
}

TEST(LoadErrorDebug, NamesTheVariantAndItsFields) {
  struct Case {
    LoadError error;
    const char* debug;
  } cases[] = {
      {E::InvalidIrVersion{-5}, "InvalidIrVersion { ir_version: -5 }"},
      {E::ProtobufParse{"bad \"x\""}, "ProtobufParse(\"bad \\\"x\\\"\")"},
      {E::FunctionArityMismatch{"F", "call", "input", 2, 3},
       "FunctionArityMismatch { function: \"F\", node: \"call\", kind: \"input\", formal: 2, actual: 3 }"},
      {E::ExternalDataPath{"../w.bin", "parent directory component"},
       "ExternalDataPath { path: \"../w.bin\", reason: \"parent directory component\" }"},
      {E::Io{"/models/m.onnx", std::error_code(ENOENT, std::system_category())},
       "Io { path: \"/models/m.onnx\", source: Os { code: 2, message: \"No such file or directory\" } }"},
      {E::ShapeInference{InferError::CycleDetected{}}, "ShapeInference(CycleDetected)"},
      {E::ShapeInference{InferError::Invalid{"Slice", "step cannot be 0"}},
       "ShapeInference(Invalid { op: \"Slice\", detail: \"step cannot be 0\" })"},
      {E::Ir{ir::IrError{ir::IrError::CycleDetected{}}}, "Ir(CycleDetected)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(LoadErrorSource, OnlyIoAndShapeInferenceHaveACause) {
  EXPECT_EQ(LoadError(E::Io{"/m", std::error_code(ENOENT, std::system_category())}).source(),
            "No such file or directory");
  EXPECT_EQ(LoadError(E::ShapeInference{InferError::CycleDetected{}}).source(),
            "graph has a cycle; cannot order nodes for shape inference");
  EXPECT_EQ(LoadError(E::Ir{ir::IrError{ir::IrError::CycleDetected{}}}).source(), std::nullopt);
  EXPECT_EQ(LoadError(E::GraphBuild{"x"}).source(), std::nullopt);
}

TEST(LoadErrorVariants, AreNumberedInDeclarationOrder) {
  EXPECT_EQ(LoadError(E::NodeVersionNotRepresentable{}).v.index(), 0u);
  EXPECT_EQ(LoadError(E::InvalidIrVersion{}).v.index(), 12u);
  EXPECT_EQ(LoadError(E::Ir{}).v.index(), 27u);
  EXPECT_EQ(std::variant_size_v<LoadError::Variant>, 28u);
}

}  // namespace
}  // namespace dovra::loader
