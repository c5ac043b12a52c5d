#include "dovra-ir/errors.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ir {
namespace {

using support::debug_string;
using support::display_list;

std::string_view kind_name(GraphError::Kind k) {
  switch (k) {
    case GraphError::Kind::DanglingValue: return "DanglingValue";
    case GraphError::Kind::DanglingNode: return "DanglingNode";
    case GraphError::Kind::CycleDetected: return "CycleDetected";
    case GraphError::Kind::MissingProducer: return "MissingProducer";
    case GraphError::Kind::DuplicateOutput: return "DuplicateOutput";
    case GraphError::Kind::InputHasProducer: return "InputHasProducer";
    case GraphError::Kind::ProducerLinkMismatch: return "ProducerLinkMismatch";
    case GraphError::Kind::ConsumerLinkMismatch: return "ConsumerLinkMismatch";
    case GraphError::Kind::InvalidOpsetImport: return "InvalidOpsetImport";
  }
  return "";
}

using support::overloaded;

}  // namespace

std::string GraphError::display() const {
  std::string value = debug_string(ValueId(id));
  switch (kind) {
    case Kind::DanglingValue: return "dangling value id " + value;
    case Kind::DanglingNode: return "dangling node id " + debug_string(NodeId(id));
    case Kind::CycleDetected: return "cycle detected in graph";
    case Kind::MissingProducer: return fmt::format("value {} has no producer", value);
    case Kind::DuplicateOutput: return fmt::format("value {} produced more than once", value);
    case Kind::InputHasProducer: return fmt::format("graph input {} has a producer", value);
    case Kind::ProducerLinkMismatch: return fmt::format("producer link inconsistent for value {}", value);
    case Kind::ConsumerLinkMismatch: return fmt::format("consumer link inconsistent for value {}", value);
    case Kind::InvalidOpsetImport:
      return fmt::format("invalid opset import: domain={} version={}", domain, version);
  }
  return {};
}

void debug_write(std::string& out, const GraphError& e) {
  using Kind = GraphError::Kind;
  switch (e.kind) {
    case Kind::CycleDetected: out += "CycleDetected"; return;
    case Kind::DanglingNode: support::DebugTuple(out, "DanglingNode").field(NodeId(e.id)).finish(); return;
    case Kind::InvalidOpsetImport:
      support::DebugStruct(out, "InvalidOpsetImport")
          .field("domain", e.domain)
          .field("version", e.version)
          .finish();
      return;
    default: support::DebugTuple(out, kind_name(e.kind)).field(ValueId(e.id)).finish(); return;
  }
}

std::string GraphError::debug() const { return debug_string(*this); }

std::string IrError::display() const {
  return std::visit(
      overloaded{
          [](const GraphInvalid& e) { return "graph validation failed: " + debug_string(e.errors); },
          [](const CycleDetected&) { return std::string("cycle detected in graph"); },
          [](const UnknownValue& e) { return "unknown value id: " + debug_string(e.id); },
          [](const UnknownNode& e) { return "unknown node id: " + debug_string(e.id); },
          [](const ShapeMismatch& e) {
            return fmt::format("shape mismatch: expected {}, got {}", display_list(e.expected),
                               display_list(e.actual));
          },
          [](const BroadcastIncompatible& e) {
            return fmt::format("broadcast incompatible: {} vs {}", display_list(e.a), display_list(e.b));
          },
          [](const UnsupportedOpset& e) {
            return fmt::format("unsupported opset: domain={}, version={}", e.domain, e.version);
          },
      },
      v);
}

void debug_write(std::string& out, const IrError& e) {
  std::visit(overloaded{
                 [&](const IrError::GraphInvalid& x) {
                   support::DebugTuple(out, "GraphInvalid").field(x.errors).finish();
                 },
                 [&](const IrError::CycleDetected&) { out += "CycleDetected"; },
                 [&](const IrError::UnknownValue& x) {
                   support::DebugTuple(out, "UnknownValue").field(x.id).finish();
                 },
                 [&](const IrError::UnknownNode& x) {
                   support::DebugTuple(out, "UnknownNode").field(x.id).finish();
                 },
                 [&](const IrError::ShapeMismatch& x) {
                   support::DebugStruct(out, "ShapeMismatch")
                       .field("expected", x.expected)
                       .field("actual", x.actual)
                       .finish();
                 },
                 [&](const IrError::BroadcastIncompatible& x) {
                   support::DebugStruct(out, "BroadcastIncompatible").field("a", x.a).field("b", x.b).finish();
                 },
                 [&](const IrError::UnsupportedOpset& x) {
                   support::DebugStruct(out, "UnsupportedOpset")
                       .field("domain", x.domain)
                       .field("version", x.version)
                       .finish();
                 },
             },
             e.v);
}

std::string IrError::debug() const { return debug_string(*this); }

IrError::IrError(const IrError&) = default;
IrError::IrError(IrError&&) noexcept = default;
IrError& IrError::operator=(const IrError&) = default;
IrError& IrError::operator=(IrError&&) noexcept = default;
IrError::~IrError() = default;

}  // namespace dovra::ir
