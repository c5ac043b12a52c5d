#include "talvo-kv/spill_format.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "dovra-support/saturating.hpp"

namespace talvo::kv {

using dovra::support::checked_add;
using dovra::support::checked_mul;

static_assert(std::endian::native == std::endian::little,
              "spill files store little-endian values and are copied as they are");

using dovra::support::err;

SpillResult MemorySpillSource::read_exact(std::span<uint8_t> out) {
  if (bytes_.size() - at_ < out.size()) {
    at_ = bytes_.size();
    return err(std::string(kSpillShortRead));
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + at_, out.size());
  at_ += out.size();
  return dovra::support::ok;
}

namespace {

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void store_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// 41 + num_layers·2·E·4, or none when it does not fit in 64 bits.
std::optional<uint64_t> declared_size(uint64_t num_layers, uint64_t elements) {
  std::optional<uint64_t> n = checked_mul(elements, 8);  // key and value, 4 bytes each
  if (n) n = checked_mul(*n, num_layers);
  if (n) n = checked_add(*n, kSpillHeaderBytes);
  return n;
}

SpillResult read_floats(SpillSource& source, std::vector<float>& out, uint64_t count) {
  out.resize(count);
  return source.read_exact({reinterpret_cast<uint8_t*>(out.data()), count * sizeof(float)});
}

}  // namespace

dovra::support::Result<KvChunk, std::string> read_spill_payload(SpillSource& source) {
  uint8_t header[kSpillHeaderBytes];
  DOVRA_TRY(source.read_exact({header, 8}));
  if (std::memcmp(header, kSpillMagic.data(), 8) != 0)
    return err(std::string("invalid KV spill file header"));
  DOVRA_TRY(source.read_exact({header + 8, kSpillHeaderBytes - 8}));
  KvChunk chunk;
  chunk.token_count = load_u64(header + 8);
  chunk.num_layers = load_u64(header + 16);
  chunk.num_kv_heads = load_u64(header + 24);
  chunk.head_dim = load_u64(header + 32);
  if (header[40] != 0) return err(std::string("unsupported KV spill dtype"));
  std::optional<uint64_t> elements = checked_mul(chunk.token_count, chunk.num_kv_heads);
  if (elements) elements = checked_mul(*elements, chunk.head_dim);
  if (!elements) return err(std::string("KV spill dimensions overflow"));
  std::optional<uint64_t> size = declared_size(chunk.num_layers, *elements);
  if (!size) return err(std::string("KV spill dimensions overflow"));
  if (*size > source.length()) return err(std::string(kSpillShortRead));
  if (*size < source.length()) return err(std::string("KV spill file has trailing bytes"));
  // Layers of empty arrays take no file bytes but do take memory.
  if (*elements == 0 && chunk.num_layers > kSpillMaxLayers)
    return err(fmt::format("KV spill file declares {} layers, more than the {} a payload may hold",
                           chunk.num_layers, kSpillMaxLayers));
  chunk.layers.resize(chunk.num_layers);
  for (LayerKv& layer : chunk.layers) {
    DOVRA_TRY(read_floats(source, layer.key, *elements));
    DOVRA_TRY(read_floats(source, layer.value, *elements));
  }
  // The length was checked, but a file may grow under the reader.
  if (DOVRA_TRY(source.has_more())) return err(std::string("KV spill file has trailing bytes"));
  return chunk;
}

std::string encode_spill_header(const KvChunk& chunk) {
  std::string out(kSpillMagic);
  store_u64(out, chunk.token_count);
  store_u64(out, chunk.num_layers);
  store_u64(out, chunk.num_kv_heads);
  store_u64(out, chunk.head_dim);
  out.push_back('\0');
  return out;
}

}  // namespace talvo::kv
