// Reduced ONNX messages for inspecting a model file without loading it.
//
// The engine needs only the metadata_props of the model, its graphs and their
// nodes, and the op_type/domain of nodes, before (and apart from) any full
// load. These messages mirror ModelProto, GraphProto, NodeProto,
// AttributeProto and StringStringEntryProto with the same field numbers but
// declare only those fields, so everything else (initializers and their
// tensor bytes, inputs, outputs, function bodies) is passed over by its length
// and never copied. Subgraphs are reached only through an attribute's `g` and
// `graphs`. Decoding goes through the ONNX codec's table-driven decoder, so
// the wire rules and failure texts are the codec's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dovra-support/result.hpp"
#include "onnx-std/boxed.hpp"

namespace talvo::engine {

struct ScanStringEntryProto {
  std::string key;    // 1
  std::string value;  // 2
};

struct ScanGraphProto;

struct ScanAttributeProto {
  std::string name;                             // 1
  dovra::onnx_std::Boxed<ScanGraphProto> g;     // 6
  std::vector<ScanGraphProto> graphs;           // 11
};

struct ScanNodeProto {
  std::string name;                                  // 3
  std::string op_type;                               // 4
  std::vector<ScanAttributeProto> attribute;         // 5
  std::string domain;                                // 7
  std::vector<ScanStringEntryProto> metadata_props;  // 9
};

struct ScanGraphProto {
  std::vector<ScanNodeProto> node;                   // 1
  std::string name;                                  // 2
  std::vector<ScanStringEntryProto> metadata_props;  // 16
};

struct ScanModelProto {
  dovra::onnx_std::Boxed<ScanGraphProto> graph;      // 7
  std::vector<ScanStringEntryProto> metadata_props;  // 14
};

// A failed scan decode: "failed to decode Protobuf message: " then the
// "Message.field: " entries, innermost first, then the description.
struct ScanDecodeError {
  std::string message;

  const std::string& display() const { return message; }
  // ScanDecodeError("...")
  std::string debug() const;
};

// Decodes the complete binary encoding of a ModelProto. The bytes are only
// read during the call; the result owns its strings. A message may nest at
// most 100 levels below the top one.
dovra::support::Result<ScanModelProto, ScanDecodeError> decode_scan_model_proto(std::span<const uint8_t> bytes);

// If, Loop or Scan of the default domain ("" or "ai.onnx"), compared exactly.
bool is_control_flow_node(const ScanNodeProto& node);

// True only when the model has a main graph and none of its own nodes is a
// control-flow node; subgraphs are not looked at. Graph capture warns
// whenever this is false (an absent graph cannot be vouched for).
bool main_graph_free_of_control_flow(const ScanModelProto& model);

}  // namespace talvo::engine
