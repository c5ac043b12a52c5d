#include "talvo-kv/chunk.hpp"

#include "dovra-support/overloaded.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"
#include "dovra-support/saturating.hpp"

namespace talvo::kv {

using dovra::support::sat_add;
using dovra::support::sat_mul;
using dovra::support::checked_mul;

std::vector<TokenChunk> chunk_token_ids(std::span<const uint32_t> tokens, uint64_t chunk_size) {
  DOVRA_ASSERT(chunk_size != 0, "chunk_size must be greater than zero");
  std::vector<TokenChunk> chunks;
  if (tokens.empty()) return chunks;
  const uint64_t count = tokens.size() / chunk_size + (tokens.size() % chunk_size != 0 ? 1 : 0);
  DOVRA_ASSERT(count <= uint64_t{UINT32_MAX} + 1, "chunk indices are 32-bit");
  chunks.reserve(count);
  uint64_t state = kFnvOffsetBasis;
  for (uint64_t first = 0; first < tokens.size(); first += chunk_size) {
    std::span<const uint32_t> piece = tokens.subspan(first, std::min<uint64_t>(chunk_size, tokens.size() - first));
    for (uint32_t t : piece)
      for (int b = 0; b < 4; ++b) state = (state ^ ((t >> (8 * b)) & 0xFF)) * kFnvPrime;
    chunks.push_back({std::vector<uint32_t>(piece.begin(), piece.end()), state,
                      static_cast<uint32_t>(chunks.size())});
  }
  return chunks;
}

bool KvChunk::is_consistent() const {
  if (layers.size() != num_layers) return false;
  std::optional<uint64_t> n = checked_mul(num_kv_heads, token_count);
  if (n) n = checked_mul(*n, head_dim);
  if (!n) return false;
  for (const LayerKv& l : layers)
    if (l.key.size() != *n || l.value.size() != *n) return false;
  return true;
}

uint64_t KvChunk::byte_size() const {
  uint64_t floats = 0;
  for (const LayerKv& l : layers) floats = sat_add(floats, sat_add(l.key.size(), l.value.size()));
  return sat_mul(4, floats);
}

void debug_write(std::string& out, const IsolationScope& s) {
  std::visit(dovra::support::overloaded{
                 [&](const IsolationScope::Session& x) {
                   dovra::support::DebugTuple(out, "Session").field(x.id).finish();
                 },
                 [&](const IsolationScope::Shared& x) {
                   dovra::support::DebugTuple(out, "Shared").field(x.domain).finish();
                 },
             },
             s.v);
}

void debug_write(std::string& out, const KvChunkKey& k) {
  std::vector<uint64_t> tag(k.layout_tag.begin(), k.layout_tag.end());
  dovra::support::DebugStruct(out, "KvChunkKey")
      .field("model_id", k.model_id)
      .field("isolation", k.isolation)
      .field("layout_tag", tag)
      .field("prefix_hash", k.prefix_hash)
      .field("chunk_index", k.chunk_index)
      .field("token_count", k.token_count)
      .finish();
}

}  // namespace talvo::kv

size_t std::hash<talvo::kv::KvChunkKey>::operator()(const talvo::kv::KvChunkKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.model_id);
  auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(k.isolation.v.index());
  if (const auto* s = std::get_if<talvo::kv::IsolationScope::Session>(&k.isolation.v))
    mix(s->id);
  else
    mix(std::hash<std::string>{}(std::get<talvo::kv::IsolationScope::Shared>(k.isolation.v).domain));
  mix(k.layout_tag[0]);
  mix(k.layout_tag[1]);
  mix(k.prefix_hash);
  mix(k.chunk_index);
  mix(k.token_count);
  return h;
}
