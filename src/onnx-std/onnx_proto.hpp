// The ONNX messages (schema "onnx.proto3", package "onnx", IR version 13) as
// plain owned data.
//
// Field names are the schema's. Scalars hold their proto3 default when absent;
// singular sub-messages are `Boxed` (empty when absent); repeated fields are
// vectors; a oneof is a variant whose first alternative means "none set".
// Enumeration fields are open (any int32 survives a round trip), so they are
// stored as int32 with the schema's names as constants beside them.
// `bytes` fields are `support::Bytes`: the decoder makes them views into the
// caller's buffer when it is given one to keep alive, so tensor payloads are
// never copied out of a model buffer or a mapped file.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dovra-support/bytes.hpp"
#include "onnx-std/boxed.hpp"

namespace dovra::onnx_std {

using support::Bytes;

inline constexpr int64_t kIrVersion = 13;

struct StringStringEntryProto {
  std::string key;
  std::string value;
};

struct OperatorSetIdProto {
  std::string domain;
  int64_t version = 0;
};

struct TensorShapeProto {
  struct Dimension {
    // oneof value: dim_value (int64) or dim_param (string).
    std::variant<std::monostate, int64_t, std::string> value;
    std::string denotation;
  };
  std::vector<Dimension> dim;
};

struct TypeProto {
  struct Tensor {
    int32_t elem_type = 0;
    Boxed<TensorShapeProto> shape;
  };
  struct Sequence {
    Boxed<TypeProto> elem_type;
  };
  struct Map {
    int32_t key_type = 0;
    Boxed<TypeProto> value_type;
  };
  struct Optional {
    Boxed<TypeProto> elem_type;
  };
  struct SparseTensor {
    int32_t elem_type = 0;
    Boxed<TensorShapeProto> shape;
  };
  struct Opaque {
    std::string domain;
    std::string name;
  };
  // oneof value, alternatives in the order of the schema's declaration:
  // tensor_type, sequence_type, map_type, optional_type, sparse_tensor_type,
  // opaque_type.
  std::variant<std::monostate, Tensor, Sequence, Map, Optional, SparseTensor, Opaque> value;
  std::string denotation;
};

struct ValueInfoProto {
  std::string name;
  Boxed<TypeProto> type;
  std::string doc_string;
  std::vector<StringStringEntryProto> metadata_props;
};

struct TensorProto {
  enum DataType : int32_t {
    UNDEFINED = 0, FLOAT = 1, UINT8 = 2, INT8 = 3, UINT16 = 4, INT16 = 5, INT32 = 6, INT64 = 7,
    STRING = 8, BOOL = 9, FLOAT16 = 10, DOUBLE = 11, UINT32 = 12, UINT64 = 13, COMPLEX64 = 14,
    COMPLEX128 = 15, BFLOAT16 = 16, FLOAT8E4M3FN = 17, FLOAT8E4M3FNUZ = 18, FLOAT8E5M2 = 19,
    FLOAT8E5M2FNUZ = 20, UINT4 = 21, INT4 = 22, FLOAT4E2M1 = 23, FLOAT8E8M0 = 24, UINT2 = 25,
    INT2 = 26,
  };
  enum DataLocation : int32_t { DEFAULT = 0, EXTERNAL = 1 };

  struct Segment {
    int64_t begin = 0;
    int64_t end = 0;
  };

  std::vector<int64_t> dims;
  int32_t data_type = 0;
  Boxed<Segment> segment;
  std::vector<float> float_data;
  std::vector<int32_t> int32_data;
  std::vector<Bytes> string_data;
  std::vector<int64_t> int64_data;
  std::string name;
  std::string doc_string;
  Bytes raw_data;
  std::vector<StringStringEntryProto> external_data;
  int32_t data_location = DEFAULT;
  std::vector<double> double_data;
  std::vector<uint64_t> uint64_data;
  std::vector<StringStringEntryProto> metadata_props;
};

struct SparseTensorProto {
  Boxed<TensorProto> values;
  Boxed<TensorProto> indices;
  std::vector<int64_t> dims;
};

struct TensorAnnotation {
  std::string tensor_name;
  std::vector<StringStringEntryProto> quant_parameter_tensor_names;
};

struct IntIntListEntryProto {
  int64_t key = 0;
  std::vector<int64_t> value;
};

struct SimpleShardedDimProto {
  // oneof dim: dim_value (int64) or dim_param (string).
  std::variant<std::monostate, int64_t, std::string> dim;
  int64_t num_shards = 0;
};

struct ShardedDimProto {
  int64_t axis = 0;
  std::vector<SimpleShardedDimProto> simple_sharding;
};

struct ShardingSpecProto {
  std::string tensor_name;
  std::vector<int64_t> device;
  std::vector<IntIntListEntryProto> index_to_device_group_map;
  std::vector<ShardedDimProto> sharded_dim;
};

struct NodeDeviceConfigurationProto {
  std::string configuration_id;
  std::vector<ShardingSpecProto> sharding_spec;
  int32_t pipeline_stage = 0;
};

struct GraphProto;

struct AttributeProto {
  enum AttributeType : int32_t {
    UNDEFINED = 0, FLOAT = 1, INT = 2, STRING = 3, TENSOR = 4, GRAPH = 5, SPARSE_TENSOR = 11,
    TYPE_PROTO = 13, FLOATS = 6, INTS = 7, STRINGS = 8, TENSORS = 9, GRAPHS = 10,
    SPARSE_TENSORS = 12, TYPE_PROTOS = 14,
  };

  std::string name;
  std::string ref_attr_name;
  std::string doc_string;
  int32_t type = UNDEFINED;
  float f = 0;
  int64_t i = 0;
  Bytes s;
  Boxed<TensorProto> t;
  Boxed<GraphProto> g;
  Boxed<SparseTensorProto> sparse_tensor;
  Boxed<TypeProto> tp;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<Bytes> strings;
  std::vector<TensorProto> tensors;
  std::vector<GraphProto> graphs;
  std::vector<SparseTensorProto> sparse_tensors;
  std::vector<TypeProto> type_protos;
};

struct NodeProto {
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::string name;
  std::string op_type;
  std::string domain;
  std::string overload;
  std::vector<AttributeProto> attribute;
  std::string doc_string;
  std::vector<StringStringEntryProto> metadata_props;
  std::vector<NodeDeviceConfigurationProto> device_configurations;
};

struct GraphProto {
  std::vector<NodeProto> node;
  std::string name;
  std::vector<TensorProto> initializer;
  std::vector<SparseTensorProto> sparse_initializer;
  std::string doc_string;
  std::vector<ValueInfoProto> input;
  std::vector<ValueInfoProto> output;
  std::vector<ValueInfoProto> value_info;
  std::vector<TensorAnnotation> quantization_annotation;
  std::vector<StringStringEntryProto> metadata_props;
};

struct TrainingInfoProto {
  Boxed<GraphProto> initialization;
  Boxed<GraphProto> algorithm;
  std::vector<StringStringEntryProto> initialization_binding;
  std::vector<StringStringEntryProto> update_binding;
};

struct FunctionProto {
  std::string name;
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::vector<std::string> attribute;
  std::vector<AttributeProto> attribute_proto;
  std::vector<NodeProto> node;
  std::string doc_string;
  std::vector<OperatorSetIdProto> opset_import;
  std::string domain;
  std::string overload;
  std::vector<ValueInfoProto> value_info;
  std::vector<StringStringEntryProto> metadata_props;
};

struct DeviceConfigurationProto {
  std::string name;
  int32_t num_devices = 0;
  std::vector<std::string> device;
};

struct ModelProto {
  int64_t ir_version = 0;
  std::vector<OperatorSetIdProto> opset_import;
  std::string producer_name;
  std::string producer_version;
  std::string domain;
  int64_t model_version = 0;
  std::string doc_string;
  Boxed<GraphProto> graph;
  std::vector<StringStringEntryProto> metadata_props;
  std::vector<TrainingInfoProto> training_info;
  std::vector<FunctionProto> functions;
  std::vector<DeviceConfigurationProto> configuration;
};

}  // namespace dovra::onnx_std
