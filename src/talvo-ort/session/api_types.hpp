// Our own declarations of the ONNX Runtime C ABI (API level 29), written from
// the recorded facts of that interface: opaque object types, the enumeration
// values we pass, and the members of the `OrtApi` table we call, each by its
// index in the table. No header of ONNX Runtime is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "talvo-runtime-config/ort_abi_base.hpp"

namespace talvo::ort {

using runtime_config::OrtApi;
using runtime_config::OrtApiBase;

// Opaque objects owned by ONNX Runtime.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtIoBinding;
struct OrtEpDevice;
struct OrtHardwareDevice;

// C enumerations are int-sized.
using OrtErrorCode = int32_t;
using OrtLoggingLevel = int32_t;
using OnnxElementType = int32_t;  // ONNXTensorElementDataType (ONNX Runtime's numbering)
using OrtAllocatorType = int32_t;
using OrtMemType = int32_t;
using OrtMemoryInfoDeviceType = int32_t;
using OrtDeviceMemoryType = int32_t;
using OrtHardwareDeviceType = int32_t;
using GraphOptimizationLevel = int32_t;

inline constexpr OrtLoggingLevel kLoggingLevelWarning = 2;
inline constexpr OrtAllocatorType kDeviceAllocator = 0;
inline constexpr OrtAllocatorType kArenaAllocator = 1;
inline constexpr OrtMemType kMemTypeDefault = 0;
inline constexpr OrtMemoryInfoDeviceType kMemoryDeviceCpu = 0;
inline constexpr OrtMemoryInfoDeviceType kMemoryDeviceGpu = 1;
inline constexpr OrtDeviceMemoryType kDeviceMemoryDefault = 0;
inline constexpr int32_t kOnnxTypeTensor = 1;

// One member of the table: its index and its C name (for ApiUnavailable).
template <class Fn>
struct ApiSlot {
  size_t index;
  const char* name;
};

namespace api {
// clang-format off
inline constexpr ApiSlot<OrtErrorCode (*)(const OrtStatus*)> GetErrorCode{1, "GetErrorCode"};
inline constexpr ApiSlot<const char* (*)(const OrtStatus*)> GetErrorMessage{2, "GetErrorMessage"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtLoggingLevel, const char*, OrtEnv**)> CreateEnv{3, "CreateEnv"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)> CreateSession{7, "CreateSession"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtEnv*, const void*, size_t, const OrtSessionOptions*, OrtSession**)> CreateSessionFromArray{8, "CreateSessionFromArray"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t, const char* const*, size_t, OrtValue**)> Run{9, "Run"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions**)> CreateSessionOptions{10, "CreateSessionOptions"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, GraphOptimizationLevel)> SetSessionGraphOptimizationLevel{23, "SetSessionGraphOptimizationLevel"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, int)> SetIntraOpNumThreads{24, "SetIntraOpNumThreads"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, int)> SetInterOpNumThreads{25, "SetInterOpNumThreads"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, size_t*)> SessionGetInputCount{30, "SessionGetInputCount"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, size_t*)> SessionGetOutputCount{31, "SessionGetOutputCount"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**)> SessionGetInputTypeInfo{33, "SessionGetInputTypeInfo"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**)> SessionGetOutputTypeInfo{34, "SessionGetOutputTypeInfo"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)> SessionGetInputName{36, "SessionGetInputName"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)> SessionGetOutputName{37, "SessionGetOutputName"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtRunOptions**)> CreateRunOptions{39, "CreateRunOptions"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtAllocator*, const int64_t*, size_t, OnnxElementType, OrtValue**)> CreateTensorAsOrtValue{48, "CreateTensorAsOrtValue"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, OnnxElementType, OrtValue**)> CreateTensorWithDataAsOrtValue{49, "CreateTensorWithDataAsOrtValue"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtValue*, void**)> GetTensorMutableData{51, "GetTensorMutableData"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)> CastTypeInfoToTensorInfo{55, "CastTypeInfoToTensorInfo"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, OnnxElementType*)> GetTensorElementType{60, "GetTensorElementType"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)> GetDimensionsCount{61, "GetDimensionsCount"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t)> GetDimensions{62, "GetDimensions"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)> GetTensorTypeAndShape{65, "GetTensorTypeAndShape"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtAllocatorType, OrtMemType, OrtMemoryInfo**)> CreateCpuMemoryInfo{69, "CreateCpuMemoryInfo"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtMemoryInfo*, const char**)> MemoryInfoGetName{71, "MemoryInfoGetName"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtMemoryInfo*, int*)> MemoryInfoGetId{72, "MemoryInfoGetId"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtAllocator*, void*)> AllocatorFree{76, "AllocatorFree"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtAllocator**)> GetAllocatorWithDefaultOptions{78, "GetAllocatorWithDefaultOptions"};
inline constexpr ApiSlot<void (*)(OrtEnv*)> ReleaseEnv{92, "ReleaseEnv"};
inline constexpr ApiSlot<void (*)(OrtStatus*)> ReleaseStatus{93, "ReleaseStatus"};
inline constexpr ApiSlot<void (*)(OrtMemoryInfo*)> ReleaseMemoryInfo{94, "ReleaseMemoryInfo"};
inline constexpr ApiSlot<void (*)(OrtSession*)> ReleaseSession{95, "ReleaseSession"};
inline constexpr ApiSlot<void (*)(OrtValue*)> ReleaseValue{96, "ReleaseValue"};
inline constexpr ApiSlot<void (*)(OrtRunOptions*)> ReleaseRunOptions{97, "ReleaseRunOptions"};
inline constexpr ApiSlot<void (*)(OrtTypeInfo*)> ReleaseTypeInfo{98, "ReleaseTypeInfo"};
inline constexpr ApiSlot<void (*)(OrtTensorTypeAndShapeInfo*)> ReleaseTensorTypeAndShapeInfo{99, "ReleaseTensorTypeAndShapeInfo"};
inline constexpr ApiSlot<void (*)(OrtSessionOptions*)> ReleaseSessionOptions{100, "ReleaseSessionOptions"};
inline constexpr ApiSlot<OrtStatus* (*)(char***, int*)> GetAvailableProviders{125, "GetAvailableProviders"};
inline constexpr ApiSlot<OrtStatus* (*)(char**, int)> ReleaseAvailableProviders{126, "ReleaseAvailableProviders"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, const char*, const char*)> AddSessionConfigEntry{130, "AddSessionConfigEntry"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtSession*, const OrtMemoryInfo*, OrtAllocator**)> CreateAllocator{131, "CreateAllocator"};
inline constexpr ApiSlot<void (*)(OrtAllocator*)> ReleaseAllocator{132, "ReleaseAllocator"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const OrtIoBinding*)> RunWithBinding{133, "RunWithBinding"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSession*, OrtIoBinding**)> CreateIoBinding{134, "CreateIoBinding"};
inline constexpr ApiSlot<void (*)(OrtIoBinding*)> ReleaseIoBinding{135, "ReleaseIoBinding"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtIoBinding*, const char*, const OrtValue*)> BindInput{136, "BindInput"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtIoBinding*, const char*, const OrtValue*)> BindOutput{137, "BindOutput"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtIoBinding*, const char*, const OrtMemoryInfo*)> BindOutputToDevice{138, "BindOutputToDevice"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtIoBinding*, OrtAllocator*, OrtValue***, size_t*)> GetBoundOutputValues{140, "GetBoundOutputValues"};
inline constexpr ApiSlot<void (*)(OrtIoBinding*)> ClearBoundInputs{141, "ClearBoundInputs"};
inline constexpr ApiSlot<void (*)(OrtIoBinding*)> ClearBoundOutputs{142, "ClearBoundOutputs"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtRunOptions*, const char*, const char*)> AddRunConfigEntry{165, "AddRunConfigEntry"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtValue*, const OrtMemoryInfo**)> GetTensorMemoryInfo{194, "GetTensorMemoryInfo"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, const char*, const char* const*, const char* const*, size_t)> SessionOptionsAppendExecutionProvider{216, "SessionOptionsAppendExecutionProvider"};
inline constexpr ApiSlot<void (*)(const OrtMemoryInfo*, OrtMemoryInfoDeviceType*)> MemoryInfoGetDeviceType{225, "MemoryInfoGetDeviceType"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, const char* const*, char* const*, const size_t*, size_t)> AddExternalInitializersFromFilesInMemory{279, "AddExternalInitializersFromFilesInMemory"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtEnv*, const char*, const char*)> RegisterExecutionProviderLibrary{301, "RegisterExecutionProviderLibrary"};
inline constexpr ApiSlot<OrtStatus* (*)(const OrtEnv*, const OrtEpDevice* const**, size_t*)> GetEpDevices{303, "GetEpDevices"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSessionOptions*, OrtEnv*, const OrtEpDevice* const*, size_t, const char* const*, const char* const*, size_t)> SessionOptionsAppendExecutionProvider_V2{304, "SessionOptionsAppendExecutionProvider_V2"};
inline constexpr ApiSlot<OrtHardwareDeviceType (*)(const OrtHardwareDevice*)> HardwareDevice_Type{307, "HardwareDevice_Type"};
inline constexpr ApiSlot<const char* (*)(const OrtEpDevice*)> EpDevice_EpName{312, "EpDevice_EpName"};
inline constexpr ApiSlot<const OrtHardwareDevice* (*)(const OrtEpDevice*)> EpDevice_Device{316, "EpDevice_Device"};
inline constexpr ApiSlot<OrtStatus* (*)(const char*, OrtMemoryInfoDeviceType, uint32_t, int32_t, OrtDeviceMemoryType, size_t, OrtAllocatorType, OrtMemoryInfo**)> CreateMemoryInfo_V2{320, "CreateMemoryInfo_V2"};
inline constexpr ApiSlot<OrtStatus* (*)(OrtSession*, int)> SessionReleaseCapturedGraph{421, "SessionReleaseCapturedGraph"};
// clang-format on
}  // namespace api

// The number of members an API-29 table has.
inline constexpr size_t kApiTableSize = 425;

}  // namespace talvo::ort
