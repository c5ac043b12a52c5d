// How one key or value tensor of a KV page stores its elements: full f32, or
// one byte per element (int8 or an 8-bit float) with one f32 scale per head
// per token slot.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace talvo::kv {

enum class KvStorageKind : uint8_t { F32 = 0, Int8 = 1, Fp8E4m3fn = 2, Fp8E5m2 = 3 };

// "f32", "int8", "fp8-e4m3fn", "fp8-e5m2".
std::string_view storage_kind_name(KvStorageKind kind);

constexpr bool is_quantized(KvStorageKind kind) { return kind != KvStorageKind::F32; }

// A row's scale is its largest finite magnitude divided by this (127, 448 or
// 57344), so the row's codes span the format's range.
float storage_kind_divisor(KvStorageKind kind);

// Two copies of `kind` per layer: the key tensor's, then the value tensor's.
std::vector<KvStorageKind> uniform_storage_kinds(KvStorageKind kind, uint64_t num_layers);

}  // namespace talvo::kv
