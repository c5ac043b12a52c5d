// The descriptor objects of the ONNX schema, declared for the table files
// that refer to one another (messages name enumerations and each other).
#pragma once

#include "onnx-std/schema.hpp"

namespace dovra::onnx_std::schema {

extern const EnumDescriptor kVersion;
extern const EnumDescriptor kAttributeType;
extern const EnumDescriptor kDataType;
extern const EnumDescriptor kDataLocation;
extern const EnumDescriptor kOperatorStatus;

extern const MessageDescriptor kAttributeProto;
extern const MessageDescriptor kValueInfoProto;
extern const MessageDescriptor kNodeProto;
extern const MessageDescriptor kIntIntListEntryProto;
extern const MessageDescriptor kNodeDeviceConfigurationProto;
extern const MessageDescriptor kShardingSpecProto;
extern const MessageDescriptor kShardedDimProto;
extern const MessageDescriptor kSimpleShardedDimProto;
extern const MessageDescriptor kTrainingInfoProto;
extern const MessageDescriptor kModelProto;
extern const MessageDescriptor kDeviceConfigurationProto;
extern const MessageDescriptor kStringStringEntryProto;
extern const MessageDescriptor kTensorAnnotation;
extern const MessageDescriptor kGraphProto;
extern const MessageDescriptor kTensorProto;
extern const MessageDescriptor kTensorProtoSegment;
extern const MessageDescriptor kSparseTensorProto;
extern const MessageDescriptor kTensorShapeProto;
extern const MessageDescriptor kTensorShapeProtoDimension;
extern const MessageDescriptor kTypeProto;
extern const MessageDescriptor kTypeProtoTensor;
extern const MessageDescriptor kTypeProtoSequence;
extern const MessageDescriptor kTypeProtoMap;
extern const MessageDescriptor kTypeProtoOptional;
extern const MessageDescriptor kTypeProtoSparseTensor;
extern const MessageDescriptor kTypeProtoOpaque;
extern const MessageDescriptor kOperatorSetIdProto;
extern const MessageDescriptor kFunctionProto;

}  // namespace dovra::onnx_std::schema
