#include "talvo-kv/storage_kind.hpp"

#include "dovra-support/panic.hpp"

namespace talvo::kv {

std::string_view storage_kind_name(KvStorageKind kind) {
  switch (kind) {
    case KvStorageKind::F32:
      return "f32";
    case KvStorageKind::Int8:
      return "int8";
    case KvStorageKind::Fp8E4m3fn:
      return "fp8-e4m3fn";
    case KvStorageKind::Fp8E5m2:
      return "fp8-e5m2";
  }
  return "f32";
}

float storage_kind_divisor(KvStorageKind kind) {
  switch (kind) {
    case KvStorageKind::Int8:
      return 127.0f;
    case KvStorageKind::Fp8E4m3fn:
      return 448.0f;
    case KvStorageKind::Fp8E5m2:
      return 57344.0f;
    case KvStorageKind::F32:
      break;
  }
  return 1.0f;
}

std::vector<KvStorageKind> uniform_storage_kinds(KvStorageKind kind, uint64_t num_layers) {
  uint64_t count;
  DOVRA_ASSERT(!__builtin_mul_overflow(num_layers, uint64_t{2}, &count),
               "storage kind count overflows");
  return std::vector<KvStorageKind>(count, kind);
}

}  // namespace talvo::kv
