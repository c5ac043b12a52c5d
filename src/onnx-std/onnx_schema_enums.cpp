// The enumerations of the ONNX schema at IR version 13.
#include "onnx-std/onnx_schema_tables.hpp"

namespace dovra::onnx_std::schema {
namespace {

constexpr EnumValue kVersionValues[] = {
    {"_START_VERSION", 0},          {"IR_VERSION_2017_10_10", 1}, {"IR_VERSION_2017_10_30", 2},
    {"IR_VERSION_2017_11_3", 3},    {"IR_VERSION_2019_1_22", 4},  {"IR_VERSION_2019_3_18", 5},
    {"IR_VERSION_2019_9_19", 6},    {"IR_VERSION_2020_5_8", 7},   {"IR_VERSION_2021_7_30", 8},
    {"IR_VERSION_2023_5_5", 9},     {"IR_VERSION_2024_3_25", 10}, {"IR_VERSION_2025_05_12", 11},
    {"IR_VERSION_2025_08_26", 12},  {"IR_VERSION", 13},
};

// Declaration order of the schema (not numeric): names are looked up, so the
// order only matters to readers comparing with the schema text.
constexpr EnumValue kAttributeTypeValues[] = {
    {"UNDEFINED", 0}, {"FLOAT", 1},   {"INT", 2},      {"STRING", 3},         {"TENSOR", 4},
    {"GRAPH", 5},     {"SPARSE_TENSOR", 11}, {"TYPE_PROTO", 13}, {"FLOATS", 6}, {"INTS", 7},
    {"STRINGS", 8},   {"TENSORS", 9}, {"GRAPHS", 10},  {"SPARSE_TENSORS", 12}, {"TYPE_PROTOS", 14},
};

constexpr EnumValue kDataTypeValues[] = {
    {"UNDEFINED", 0},       {"FLOAT", 1},           {"UINT8", 2},           {"INT8", 3},
    {"UINT16", 4},          {"INT16", 5},           {"INT32", 6},           {"INT64", 7},
    {"STRING", 8},          {"BOOL", 9},            {"FLOAT16", 10},        {"DOUBLE", 11},
    {"UINT32", 12},         {"UINT64", 13},         {"COMPLEX64", 14},      {"COMPLEX128", 15},
    {"BFLOAT16", 16},       {"FLOAT8E4M3FN", 17},   {"FLOAT8E4M3FNUZ", 18}, {"FLOAT8E5M2", 19},
    {"FLOAT8E5M2FNUZ", 20}, {"UINT4", 21},          {"INT4", 22},           {"FLOAT4E2M1", 23},
    {"FLOAT8E8M0", 24},     {"UINT2", 25},          {"INT2", 26},
};

constexpr EnumValue kDataLocationValues[] = {{"DEFAULT", 0}, {"EXTERNAL", 1}};

constexpr EnumValue kOperatorStatusValues[] = {{"EXPERIMENTAL", 0}, {"STABLE", 1}};

}  // namespace

constinit const EnumDescriptor kVersion{"onnx.Version", kVersionValues};
constinit const EnumDescriptor kAttributeType{"onnx.AttributeProto.AttributeType", kAttributeTypeValues};
constinit const EnumDescriptor kDataType{"onnx.TensorProto.DataType", kDataTypeValues};
constinit const EnumDescriptor kDataLocation{"onnx.TensorProto.DataLocation", kDataLocationValues};
constinit const EnumDescriptor kOperatorStatus{"onnx.OperatorStatus", kOperatorStatusValues};

namespace {
constexpr const EnumDescriptor* kAllEnums[] = {&kVersion, &kAttributeType, &kDataType, &kDataLocation,
                                               &kOperatorStatus};
}  // namespace

std::span<const EnumDescriptor* const> all_enums() { return kAllEnums; }

}  // namespace dovra::onnx_std::schema
