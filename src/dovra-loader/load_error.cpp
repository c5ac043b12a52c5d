#include "dovra-loader/load_error.hpp"

#include "dovra-loader/lossy_utf8.hpp"
#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::loader {
namespace {

using support::DebugStruct;
using support::DebugTuple;

using support::overloaded;

struct PathDebug {
  const std::filesystem::path& path;
};
void debug_write(std::string& out, PathDebug p) { out += support::debug_str(lossy_utf8(p.path.native())); }

struct ErrorCodeDebug {
  const std::error_code& ec;
};
void debug_write(std::string& out, ErrorCodeDebug e) {
  DebugStruct(out, "Os").field("code", e.ec.value()).field("message", e.ec.message()).finish();
}

}  // namespace

void debug_write(std::string& out, const LoadError& e) {
  using E = LoadError;
  std::visit(
      overloaded{
          [&](const E::NodeVersionNotRepresentable& x) {
            DebugStruct(out, "NodeVersionNotRepresentable")
                .field("node", x.node)
                .field("op_type", x.op_type)
                .field("domain", x.domain)
                .field("node_version", x.node_version)
                .field("graph_version", x.graph_version)
                .finish();
          },
          [&](const E::Io& x) {
            DebugStruct(out, "Io").field("path", PathDebug{x.path}).field("source", ErrorCodeDebug{x.source}).finish();
          },
          [&](const E::ProtobufParse& x) { DebugTuple(out, "ProtobufParse").field(x.message).finish(); },
          [&](const E::TextProtoParse& x) { DebugTuple(out, "TextProtoParse").field(x.message).finish(); },
          [&](const E::UnsupportedOpset& x) {
            DebugStruct(out, "UnsupportedOpset").field("domain", x.domain).field("version", x.version).finish();
          },
          [&](const E::MissingOpsetImport& x) {
            DebugStruct(out, "MissingOpsetImport")
                .field("op_type", x.op_type)
                .field("node", x.node)
                .field("domain", x.domain)
                .finish();
          },
          [&](const E::InvalidEinsum& x) {
            DebugStruct(out, "InvalidEinsum").field("node", x.node).field("detail", x.detail).finish();
          },
          [&](const E::UnsupportedControlFlow& x) {
            DebugStruct(out, "UnsupportedControlFlow")
                .field("op_type", x.op_type)
                .field("node", x.node)
                .field("domain", x.domain)
                .field("attr", x.attr)
                .finish();
          },
          [&](const E::DanglingTensorRef& x) {
            DebugStruct(out, "DanglingTensorRef")
                .field("op_type", x.op_type)
                .field("node", x.node)
                .field("domain", x.domain)
                .field("tensor", x.tensor)
                .finish();
          },
          [&](const E::InitializerHasProducer& x) {
            DebugStruct(out, "InitializerHasProducer").field("tensor", x.tensor).field("node", x.node).finish();
          },
          [&](const E::DuplicateValueProducer& x) {
            DebugStruct(out, "DuplicateValueProducer")
                .field("tensor", x.tensor)
                .field("first", x.first)
                .field("second", x.second)
                .finish();
          },
          [&](const E::RefAttributeOutsideFunction& x) {
            DebugStruct(out, "RefAttributeOutsideFunction")
                .field("op_type", x.op_type)
                .field("node", x.node)
                .field("domain", x.domain)
                .field("attr", x.attr)
                .field("ref_attr_name", x.ref_attr_name)
                .finish();
          },
          [&](const E::InvalidIrVersion& x) {
            DebugStruct(out, "InvalidIrVersion").field("ir_version", x.ir_version).finish();
          },
          [&](const E::MissingModelOpsetImport& x) {
            DebugStruct(out, "MissingModelOpsetImport").field("ir_version", x.ir_version).finish();
          },
          [&](const E::SubgraphInputShadowsInitializer& x) {
            DebugStruct(out, "SubgraphInputShadowsInitializer").field("tensor", x.tensor).finish();
          },
          [&](const E::GraphOutputMissingProducer& x) {
            DebugStruct(out, "GraphOutputMissingProducer").field("tensor", x.tensor).finish();
          },
          [&](const E::ExternalDataNotFound& x) {
            DebugStruct(out, "ExternalDataNotFound").field("path", PathDebug{x.path}).finish();
          },
          [&](const E::ExternalDataPath& x) {
            DebugStruct(out, "ExternalDataPath").field("path", x.path).field("reason", x.reason).finish();
          },
          [&](const E::Mmap& x) { DebugTuple(out, "Mmap").field(x.message).finish(); },
          [&](const E::EpContext& x) { DebugTuple(out, "EpContext").field(x.message).finish(); },
          [&](const E::EpContextPath& x) {
            DebugStruct(out, "EpContextPath").field("path", x.path).field("reason", x.reason).finish();
          },
          [&](const E::GraphBuild& x) { DebugTuple(out, "GraphBuild").field(x.message).finish(); },
          [&](const E::RecursiveFunction& x) {
            DebugStruct(out, "RecursiveFunction").field("function", x.function).field("chain", x.chain).finish();
          },
          [&](const E::FunctionArityMismatch& x) {
            DebugStruct(out, "FunctionArityMismatch")
                .field("function", x.function)
                .field("node", x.node)
                .field("kind", x.kind)
                .field("formal", x.formal)
                .field("actual", x.actual)
                .finish();
          },
          [&](const E::MissingRequiredFunctionAttribute& x) {
            DebugStruct(out, "MissingRequiredFunctionAttribute")
                .field("function", x.function)
                .field("node", x.node)
                .field("attribute", x.attribute)
                .finish();
          },
          [&](const E::UnsupportedDataType& x) {
            DebugStruct(out, "UnsupportedDataType").field("raw", x.raw).field("context", x.context).finish();
          },
          [&](const E::ShapeInference& x) { DebugTuple(out, "ShapeInference").field(x.error).finish(); },
          [&](const E::Ir& x) { DebugTuple(out, "Ir").field(x.error).finish(); },
      },
      e.v);
}

std::string LoadError::debug() const { return support::debug_string(*this); }

std::optional<std::string> LoadError::source() const {
  if (const auto* io = std::get_if<Io>(&v)) return io->source.message();
  if (const auto* si = std::get_if<ShapeInference>(&v)) return si->error.display();
  return std::nullopt;
}

LoadError::LoadError(const LoadError&) = default;
LoadError::LoadError(LoadError&&) noexcept = default;
LoadError& LoadError::operator=(const LoadError&) = default;
LoadError& LoadError::operator=(LoadError&&) noexcept = default;
LoadError::~LoadError() = default;

}  // namespace dovra::loader
