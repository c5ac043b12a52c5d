// The messages of the ONNX schema at IR version 13, bound to the structs of
// onnx_proto.hpp. Fields are listed in ascending number, the order in which
// the encoder writes them (as protobuf's own serializers do).
#include "onnx-std/onnx_proto.hpp"
#include "onnx-std/onnx_schema_tables.hpp"
#include "onnx-std/schema_binding.hpp"

namespace dovra::onnx_std::schema {
namespace {

using binding::enumeration;
using binding::kOps;
using binding::message;
using binding::oneof;
using binding::scalar;
using T = FieldType;
using Dimension = TensorShapeProto::Dimension;

constexpr std::string_view kValueOneof[] = {"value"};
constexpr std::string_view kDimOneof[] = {"dim"};

constexpr FieldDescriptor kAttributeFields[] = {
    scalar<T::String, &AttributeProto::name>("name", 1),
    scalar<T::Float, &AttributeProto::f>("f", 2),
    scalar<T::Int64, &AttributeProto::i>("i", 3),
    scalar<T::Bytes, &AttributeProto::s>("s", 4),
    message<&AttributeProto::t>("t", 5, &kTensorProto),
    message<&AttributeProto::g>("g", 6, &kGraphProto),
    scalar<T::Float, &AttributeProto::floats>("floats", 7),
    scalar<T::Int64, &AttributeProto::ints>("ints", 8),
    scalar<T::Bytes, &AttributeProto::strings>("strings", 9),
    message<&AttributeProto::tensors>("tensors", 10, &kTensorProto),
    message<&AttributeProto::graphs>("graphs", 11, &kGraphProto),
    scalar<T::String, &AttributeProto::doc_string>("doc_string", 13),
    message<&AttributeProto::tp>("tp", 14, &kTypeProto),
    message<&AttributeProto::type_protos>("type_protos", 15, &kTypeProto),
    enumeration<&AttributeProto::type>("type", 20, &kAttributeType),
    scalar<T::String, &AttributeProto::ref_attr_name>("ref_attr_name", 21),
    message<&AttributeProto::sparse_tensor>("sparse_tensor", 22, &kSparseTensorProto),
    message<&AttributeProto::sparse_tensors>("sparse_tensors", 23, &kSparseTensorProto),
};

constexpr FieldDescriptor kValueInfoFields[] = {
    scalar<T::String, &ValueInfoProto::name>("name", 1),
    message<&ValueInfoProto::type>("type", 2, &kTypeProto),
    scalar<T::String, &ValueInfoProto::doc_string>("doc_string", 3),
    message<&ValueInfoProto::metadata_props>("metadata_props", 4, &kStringStringEntryProto),
};

constexpr FieldDescriptor kNodeFields[] = {
    scalar<T::String, &NodeProto::input>("input", 1),
    scalar<T::String, &NodeProto::output>("output", 2),
    scalar<T::String, &NodeProto::name>("name", 3),
    scalar<T::String, &NodeProto::op_type>("op_type", 4),
    message<&NodeProto::attribute>("attribute", 5, &kAttributeProto),
    scalar<T::String, &NodeProto::doc_string>("doc_string", 6),
    scalar<T::String, &NodeProto::domain>("domain", 7),
    scalar<T::String, &NodeProto::overload>("overload", 8),
    message<&NodeProto::metadata_props>("metadata_props", 9, &kStringStringEntryProto),
    message<&NodeProto::device_configurations>("device_configurations", 10,
                                               &kNodeDeviceConfigurationProto),
};

constexpr FieldDescriptor kIntIntListEntryFields[] = {
    scalar<T::Int64, &IntIntListEntryProto::key>("key", 1),
    scalar<T::Int64, &IntIntListEntryProto::value>("value", 2),
};

constexpr FieldDescriptor kNodeDeviceConfigurationFields[] = {
    scalar<T::String, &NodeDeviceConfigurationProto::configuration_id>("configuration_id", 1),
    message<&NodeDeviceConfigurationProto::sharding_spec>("sharding_spec", 2, &kShardingSpecProto),
    scalar<T::Int32, &NodeDeviceConfigurationProto::pipeline_stage>("pipeline_stage", 3),
};

constexpr FieldDescriptor kShardingSpecFields[] = {
    scalar<T::String, &ShardingSpecProto::tensor_name>("tensor_name", 1),
    scalar<T::Int64, &ShardingSpecProto::device>("device", 2),
    message<&ShardingSpecProto::index_to_device_group_map>("index_to_device_group_map", 3,
                                                           &kIntIntListEntryProto),
    message<&ShardingSpecProto::sharded_dim>("sharded_dim", 4, &kShardedDimProto),
};

constexpr FieldDescriptor kShardedDimFields[] = {
    scalar<T::Int64, &ShardedDimProto::axis>("axis", 1),
    message<&ShardedDimProto::simple_sharding>("simple_sharding", 2, &kSimpleShardedDimProto),
};

constexpr FieldDescriptor kSimpleShardedDimFields[] = {
    oneof<T::Int64, &SimpleShardedDimProto::dim, 1>("dim_value", 1, 0),
    oneof<T::String, &SimpleShardedDimProto::dim, 2>("dim_param", 2, 0),
    scalar<T::Int64, &SimpleShardedDimProto::num_shards>("num_shards", 3),
};

constexpr FieldDescriptor kTrainingInfoFields[] = {
    message<&TrainingInfoProto::initialization>("initialization", 1, &kGraphProto),
    message<&TrainingInfoProto::algorithm>("algorithm", 2, &kGraphProto),
    message<&TrainingInfoProto::initialization_binding>("initialization_binding", 3,
                                                        &kStringStringEntryProto),
    message<&TrainingInfoProto::update_binding>("update_binding", 4, &kStringStringEntryProto),
};

constexpr FieldDescriptor kModelFields[] = {
    scalar<T::Int64, &ModelProto::ir_version>("ir_version", 1),
    scalar<T::String, &ModelProto::producer_name>("producer_name", 2),
    scalar<T::String, &ModelProto::producer_version>("producer_version", 3),
    scalar<T::String, &ModelProto::domain>("domain", 4),
    scalar<T::Int64, &ModelProto::model_version>("model_version", 5),
    scalar<T::String, &ModelProto::doc_string>("doc_string", 6),
    message<&ModelProto::graph>("graph", 7, &kGraphProto),
    message<&ModelProto::opset_import>("opset_import", 8, &kOperatorSetIdProto),
    message<&ModelProto::metadata_props>("metadata_props", 14, &kStringStringEntryProto),
    message<&ModelProto::training_info>("training_info", 20, &kTrainingInfoProto),
    message<&ModelProto::functions>("functions", 25, &kFunctionProto),
    message<&ModelProto::configuration>("configuration", 26, &kDeviceConfigurationProto),
};

constexpr FieldDescriptor kDeviceConfigurationFields[] = {
    scalar<T::String, &DeviceConfigurationProto::name>("name", 1),
    scalar<T::Int32, &DeviceConfigurationProto::num_devices>("num_devices", 2),
    scalar<T::String, &DeviceConfigurationProto::device>("device", 3),
};

constexpr FieldDescriptor kStringStringEntryFields[] = {
    scalar<T::String, &StringStringEntryProto::key>("key", 1),
    scalar<T::String, &StringStringEntryProto::value>("value", 2),
};

constexpr FieldDescriptor kTensorAnnotationFields[] = {
    scalar<T::String, &TensorAnnotation::tensor_name>("tensor_name", 1),
    message<&TensorAnnotation::quant_parameter_tensor_names>("quant_parameter_tensor_names", 2,
                                                             &kStringStringEntryProto),
};

constexpr FieldDescriptor kGraphFields[] = {
    message<&GraphProto::node>("node", 1, &kNodeProto),
    scalar<T::String, &GraphProto::name>("name", 2),
    message<&GraphProto::initializer>("initializer", 5, &kTensorProto),
    scalar<T::String, &GraphProto::doc_string>("doc_string", 10),
    message<&GraphProto::input>("input", 11, &kValueInfoProto),
    message<&GraphProto::output>("output", 12, &kValueInfoProto),
    message<&GraphProto::value_info>("value_info", 13, &kValueInfoProto),
    message<&GraphProto::quantization_annotation>("quantization_annotation", 14, &kTensorAnnotation),
    message<&GraphProto::sparse_initializer>("sparse_initializer", 15, &kSparseTensorProto),
    message<&GraphProto::metadata_props>("metadata_props", 16, &kStringStringEntryProto),
};

constexpr FieldDescriptor kTensorFields[] = {
    scalar<T::Int64, &TensorProto::dims>("dims", 1),
    scalar<T::Int32, &TensorProto::data_type>("data_type", 2),
    message<&TensorProto::segment>("segment", 3, &kTensorProtoSegment),
    scalar<T::Float, &TensorProto::float_data>("float_data", 4),
    scalar<T::Int32, &TensorProto::int32_data>("int32_data", 5),
    scalar<T::Bytes, &TensorProto::string_data>("string_data", 6),
    scalar<T::Int64, &TensorProto::int64_data>("int64_data", 7),
    scalar<T::String, &TensorProto::name>("name", 8),
    scalar<T::Bytes, &TensorProto::raw_data>("raw_data", 9),
    scalar<T::Double, &TensorProto::double_data>("double_data", 10),
    scalar<T::Uint64, &TensorProto::uint64_data>("uint64_data", 11),
    scalar<T::String, &TensorProto::doc_string>("doc_string", 12),
    message<&TensorProto::external_data>("external_data", 13, &kStringStringEntryProto),
    enumeration<&TensorProto::data_location>("data_location", 14, &kDataLocation),
    message<&TensorProto::metadata_props>("metadata_props", 16, &kStringStringEntryProto),
};

constexpr FieldDescriptor kSegmentFields[] = {
    scalar<T::Int64, &TensorProto::Segment::begin>("begin", 1),
    scalar<T::Int64, &TensorProto::Segment::end>("end", 2),
};

constexpr FieldDescriptor kSparseTensorFields[] = {
    message<&SparseTensorProto::values>("values", 1, &kTensorProto),
    message<&SparseTensorProto::indices>("indices", 2, &kTensorProto),
    scalar<T::Int64, &SparseTensorProto::dims>("dims", 3),
};

constexpr FieldDescriptor kTensorShapeFields[] = {
    message<&TensorShapeProto::dim>("dim", 1, &kTensorShapeProtoDimension),
};

constexpr FieldDescriptor kDimensionFields[] = {
    oneof<T::Int64, &Dimension::value, 1>("dim_value", 1, 0),
    oneof<T::String, &Dimension::value, 2>("dim_param", 2, 0),
    scalar<T::String, &Dimension::denotation>("denotation", 3),
};

// The variant's alternatives follow the schema's declaration order (see
// TypeProto::value); the table follows field numbers.
constexpr FieldDescriptor kTypeFields[] = {
    oneof<T::Message, &TypeProto::value, 1>("tensor_type", 1, 0, &kTypeProtoTensor),
    oneof<T::Message, &TypeProto::value, 2>("sequence_type", 4, 0, &kTypeProtoSequence),
    oneof<T::Message, &TypeProto::value, 3>("map_type", 5, 0, &kTypeProtoMap),
    scalar<T::String, &TypeProto::denotation>("denotation", 6),
    oneof<T::Message, &TypeProto::value, 6>("opaque_type", 7, 0, &kTypeProtoOpaque),
    oneof<T::Message, &TypeProto::value, 5>("sparse_tensor_type", 8, 0, &kTypeProtoSparseTensor),
    oneof<T::Message, &TypeProto::value, 4>("optional_type", 9, 0, &kTypeProtoOptional),
};

constexpr FieldDescriptor kTypeTensorFields[] = {
    scalar<T::Int32, &TypeProto::Tensor::elem_type>("elem_type", 1),
    message<&TypeProto::Tensor::shape>("shape", 2, &kTensorShapeProto),
};

constexpr FieldDescriptor kTypeSequenceFields[] = {
    message<&TypeProto::Sequence::elem_type>("elem_type", 1, &kTypeProto),
};

constexpr FieldDescriptor kTypeMapFields[] = {
    scalar<T::Int32, &TypeProto::Map::key_type>("key_type", 1),
    message<&TypeProto::Map::value_type>("value_type", 2, &kTypeProto),
};

constexpr FieldDescriptor kTypeOptionalFields[] = {
    message<&TypeProto::Optional::elem_type>("elem_type", 1, &kTypeProto),
};

constexpr FieldDescriptor kTypeSparseTensorFields[] = {
    scalar<T::Int32, &TypeProto::SparseTensor::elem_type>("elem_type", 1),
    message<&TypeProto::SparseTensor::shape>("shape", 2, &kTensorShapeProto),
};

constexpr FieldDescriptor kTypeOpaqueFields[] = {
    scalar<T::String, &TypeProto::Opaque::domain>("domain", 1),
    scalar<T::String, &TypeProto::Opaque::name>("name", 2),
};

constexpr FieldDescriptor kOperatorSetIdFields[] = {
    scalar<T::String, &OperatorSetIdProto::domain>("domain", 1),
    scalar<T::Int64, &OperatorSetIdProto::version>("version", 2),
};

constexpr FieldDescriptor kFunctionFields[] = {
    scalar<T::String, &FunctionProto::name>("name", 1),
    scalar<T::String, &FunctionProto::input>("input", 4),
    scalar<T::String, &FunctionProto::output>("output", 5),
    scalar<T::String, &FunctionProto::attribute>("attribute", 6),
    message<&FunctionProto::node>("node", 7, &kNodeProto),
    scalar<T::String, &FunctionProto::doc_string>("doc_string", 8),
    message<&FunctionProto::opset_import>("opset_import", 9, &kOperatorSetIdProto),
    scalar<T::String, &FunctionProto::domain>("domain", 10),
    message<&FunctionProto::attribute_proto>("attribute_proto", 11, &kAttributeProto),
    message<&FunctionProto::value_info>("value_info", 12, &kValueInfoProto),
    scalar<T::String, &FunctionProto::overload>("overload", 13),
    message<&FunctionProto::metadata_props>("metadata_props", 14, &kStringStringEntryProto),
};

// Error paths name a message by its simple name: the last part of the full one.
template <class S>
constexpr MessageDescriptor describe(std::string_view full_name, std::span<const FieldDescriptor> fields,
                                     std::span<const std::string_view> oneofs = {}) {
  return {full_name, full_name.substr(full_name.rfind('.') + 1), fields, oneofs, &kOps<S>};
}

}  // namespace

constinit const MessageDescriptor kAttributeProto =
    describe<AttributeProto>("onnx.AttributeProto", kAttributeFields);
constinit const MessageDescriptor kValueInfoProto =
    describe<ValueInfoProto>("onnx.ValueInfoProto", kValueInfoFields);
constinit const MessageDescriptor kNodeProto =
    describe<NodeProto>("onnx.NodeProto", kNodeFields);
constinit const MessageDescriptor kIntIntListEntryProto =
    describe<IntIntListEntryProto>("onnx.IntIntListEntryProto", kIntIntListEntryFields);
constinit const MessageDescriptor kNodeDeviceConfigurationProto =
    describe<NodeDeviceConfigurationProto>("onnx.NodeDeviceConfigurationProto", kNodeDeviceConfigurationFields);
constinit const MessageDescriptor kShardingSpecProto =
    describe<ShardingSpecProto>("onnx.ShardingSpecProto", kShardingSpecFields);
constinit const MessageDescriptor kShardedDimProto =
    describe<ShardedDimProto>("onnx.ShardedDimProto", kShardedDimFields);
constinit const MessageDescriptor kSimpleShardedDimProto =
    describe<SimpleShardedDimProto>("onnx.SimpleShardedDimProto", kSimpleShardedDimFields, kDimOneof);
constinit const MessageDescriptor kTrainingInfoProto =
    describe<TrainingInfoProto>("onnx.TrainingInfoProto", kTrainingInfoFields);
constinit const MessageDescriptor kModelProto =
    describe<ModelProto>("onnx.ModelProto", kModelFields);
constinit const MessageDescriptor kDeviceConfigurationProto =
    describe<DeviceConfigurationProto>("onnx.DeviceConfigurationProto", kDeviceConfigurationFields);
constinit const MessageDescriptor kStringStringEntryProto =
    describe<StringStringEntryProto>("onnx.StringStringEntryProto", kStringStringEntryFields);
constinit const MessageDescriptor kTensorAnnotation =
    describe<TensorAnnotation>("onnx.TensorAnnotation", kTensorAnnotationFields);
constinit const MessageDescriptor kGraphProto =
    describe<GraphProto>("onnx.GraphProto", kGraphFields);
constinit const MessageDescriptor kTensorProto =
    describe<TensorProto>("onnx.TensorProto", kTensorFields);
constinit const MessageDescriptor kTensorProtoSegment =
    describe<TensorProto::Segment>("onnx.TensorProto.Segment", kSegmentFields);
constinit const MessageDescriptor kSparseTensorProto =
    describe<SparseTensorProto>("onnx.SparseTensorProto", kSparseTensorFields);
constinit const MessageDescriptor kTensorShapeProto =
    describe<TensorShapeProto>("onnx.TensorShapeProto", kTensorShapeFields);
constinit const MessageDescriptor kTensorShapeProtoDimension =
    describe<Dimension>("onnx.TensorShapeProto.Dimension", kDimensionFields, kValueOneof);
constinit const MessageDescriptor kTypeProto =
    describe<TypeProto>("onnx.TypeProto", kTypeFields, kValueOneof);
constinit const MessageDescriptor kTypeProtoTensor =
    describe<TypeProto::Tensor>("onnx.TypeProto.Tensor", kTypeTensorFields);
constinit const MessageDescriptor kTypeProtoSequence =
    describe<TypeProto::Sequence>("onnx.TypeProto.Sequence", kTypeSequenceFields);
constinit const MessageDescriptor kTypeProtoMap =
    describe<TypeProto::Map>("onnx.TypeProto.Map", kTypeMapFields);
constinit const MessageDescriptor kTypeProtoOptional =
    describe<TypeProto::Optional>("onnx.TypeProto.Optional", kTypeOptionalFields);
constinit const MessageDescriptor kTypeProtoSparseTensor =
    describe<TypeProto::SparseTensor>("onnx.TypeProto.SparseTensor", kTypeSparseTensorFields);
constinit const MessageDescriptor kTypeProtoOpaque =
    describe<TypeProto::Opaque>("onnx.TypeProto.Opaque", kTypeOpaqueFields);
constinit const MessageDescriptor kOperatorSetIdProto =
    describe<OperatorSetIdProto>("onnx.OperatorSetIdProto", kOperatorSetIdFields);
constinit const MessageDescriptor kFunctionProto =
    describe<FunctionProto>("onnx.FunctionProto", kFunctionFields);

namespace {
constexpr const MessageDescriptor* kAllMessages[] = {
    &kAttributeProto, &kValueInfoProto, &kNodeProto, &kIntIntListEntryProto,
    &kNodeDeviceConfigurationProto, &kShardingSpecProto, &kShardedDimProto,
    &kSimpleShardedDimProto, &kTrainingInfoProto, &kModelProto, &kDeviceConfigurationProto,
    &kStringStringEntryProto, &kTensorAnnotation, &kGraphProto, &kTensorProto,
    &kTensorProtoSegment, &kSparseTensorProto, &kTensorShapeProto, &kTensorShapeProtoDimension,
    &kTypeProto, &kTypeProtoTensor, &kTypeProtoSequence, &kTypeProtoMap, &kTypeProtoOptional,
    &kTypeProtoSparseTensor, &kTypeProtoOpaque, &kOperatorSetIdProto, &kFunctionProto,
};
}  // namespace

std::span<const MessageDescriptor* const> all_messages() { return kAllMessages; }

}  // namespace dovra::onnx_std::schema
