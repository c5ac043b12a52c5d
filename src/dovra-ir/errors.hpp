// Graph consistency violations and the graph error enumeration.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ir/ids.hpp"

namespace dovra::ir {

// One violation that Graph::validate found.
struct GraphError {
  enum class Kind : uint8_t {
    DanglingValue, DanglingNode, CycleDetected, MissingProducer, DuplicateOutput,
    InputHasProducer, ProducerLinkMismatch, ConsumerLinkMismatch, InvalidOpsetImport,
  };
  Kind kind = Kind::CycleDetected;
  uint32_t id = 0;          // the ValueId or NodeId of the id-carrying variants
  std::string domain;       // InvalidOpsetImport
  uint64_t version = 0;     // InvalidOpsetImport

  static GraphError dangling_value(ValueId v) { return {Kind::DanglingValue, v.value, {}, 0}; }
  static GraphError dangling_node(NodeId n) { return {Kind::DanglingNode, n.value, {}, 0}; }
  static GraphError cycle_detected() { return {Kind::CycleDetected, 0, {}, 0}; }
  static GraphError missing_producer(ValueId v) { return {Kind::MissingProducer, v.value, {}, 0}; }
  static GraphError duplicate_output(ValueId v) { return {Kind::DuplicateOutput, v.value, {}, 0}; }
  static GraphError input_has_producer(ValueId v) { return {Kind::InputHasProducer, v.value, {}, 0}; }
  static GraphError producer_link_mismatch(ValueId v) {
    return {Kind::ProducerLinkMismatch, v.value, {}, 0};
  }
  static GraphError consumer_link_mismatch(ValueId v) {
    return {Kind::ConsumerLinkMismatch, v.value, {}, 0};
  }
  static GraphError invalid_opset_import(std::string domain, uint64_t version) {
    return {Kind::InvalidOpsetImport, 0, std::move(domain), version};
  }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const GraphError&, const GraphError&) = default;
};

void debug_write(std::string& out, const GraphError& e);

// The general error of graph operations.
struct IrError {
  struct GraphInvalid { std::vector<GraphError> errors; };
  struct CycleDetected {};
  struct UnknownValue { ValueId id; };
  struct UnknownNode { NodeId id; };
  struct ShapeMismatch { std::vector<uint64_t> expected, actual; };
  struct BroadcastIncompatible { std::vector<uint64_t> a, b; };
  struct UnsupportedOpset { std::string domain; uint64_t version = 0; };

  std::variant<GraphInvalid, CycleDetected, UnknownValue, UnknownNode, ShapeMismatch,
               BroadcastIncompatible, UnsupportedOpset>
      v;

  // Declared here, defaulted in the source file: the variant's copy, move and
  // destroy tables are then built once instead of in every file that
  // passes this error along.
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, IrError> && std::is_constructible_v<decltype(v), V&&>)
  IrError(V&& alt) : v(std::forward<V>(alt)) {}
  IrError() = default;
  IrError(const IrError&);
  IrError(IrError&&) noexcept;
  IrError& operator=(const IrError&);
  IrError& operator=(IrError&&) noexcept;
  ~IrError();

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const IrError& e);

}  // namespace dovra::ir
