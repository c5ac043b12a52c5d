// Attribute conversion: one AttributeProto into one
// AttributeValue of the node being built.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-loader/inlined_versions.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// A converted attribute: its name and value. Empty: the attribute is dropped.
using ConvertedAttribute = std::optional<std::pair<std::string, ir::AttributeValue>>;

// Follows `type` (1..14); any other type is recognised by which field is set.
// Graph attributes become whole graphs built by build_subgraph; `site` names
// where the attribute sits so that the graphs it holds find their inlined
// node versions (none by default).
support::Result<ConvertedAttribute, LoadError> convert_attribute(ir::Graph& graph,
                                                                 const onnx_std::AttributeProto& attr,
                                                                 const AttributeSite& site = {});

// data_type 1..26 ("attribute tensor '{}'" with the tensor's own name),
// negative dims as 0, payload through tensor_data_from_proto.
support::Result<ir::TensorData, LoadError> convert_attribute_tensor(const onnx_std::TensorProto& tensor);

// Values and indices through convert_attribute_tensor, dims with negative
// entries as 0; missing parts are refused. Indices are not checked.
support::Result<ir::SparseTensorData, LoadError> convert_sparse_tensor(const onnx_std::SparseTensorProto& sparse);

// A TypeProto as a ValueType; dims through convert_dims over `graph`.
support::Result<ir::ValueType, LoadError> convert_type_proto(ir::Graph& graph, const onnx_std::TypeProto& type);

}  // namespace dovra::loader
