// KV spill reader: any input either fails cleanly (without reserving more
// memory than the input backs) or reads to a consistent payload whose
// encoding is the input itself, byte for byte.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "talvo-kv/spill_format.hpp"

using namespace talvo::kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySpillSource source(std::span<const uint8_t>(data, size));
  auto read = read_spill_payload(source);
  if (!read) return 0;
  const KvChunk& chunk = *read;
  if (!chunk.is_consistent()) __builtin_trap();
  std::string encoded = encode_spill_header(chunk);
  for (const LayerKv& layer : chunk.layers) {
    encoded.append(reinterpret_cast<const char*>(layer.key.data()), layer.key.size() * sizeof(float));
    encoded.append(reinterpret_cast<const char*>(layer.value.data()), layer.value.size() * sizeof(float));
  }
  if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) __builtin_trap();
  return 0;
}
