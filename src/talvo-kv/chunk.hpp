// KV chunks: the unit a KV connector stores. A token sequence is cut into
// chunks of `chunk_size` tokens; each chunk's key carries the FNV-1a hash of
// every token from the start of the sequence through the chunk's end, so a
// chunk only matches when everything before it matches too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talvo::kv {

struct TokenChunk {
  std::vector<uint32_t> tokens;
  uint64_t prefix_hash = 0;  // FNV-1a over the little-endian bytes of every token so far
  uint32_t chunk_index = 0;
};

// Consecutive chunks of `chunk_size` tokens (the last may be shorter).
// A zero chunk size is a caller error (internal fault).
std::vector<TokenChunk> chunk_token_ids(std::span<const uint32_t> tokens, uint64_t chunk_size);

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Who may reuse a chunk: one session, or every session of a named domain.
struct IsolationScope {
  struct Session {
    uint64_t id = 0;
    friend bool operator==(const Session&, const Session&) = default;
  };
  struct Shared {
    std::string domain;
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  std::variant<Session, Shared> v;
  friend bool operator==(const IsolationScope&, const IsolationScope&) = default;
};

struct KvChunkKey {
  std::string model_id;
  IsolationScope isolation;
  std::array<uint64_t, 2> layout_tag{};
  uint64_t prefix_hash = 0;
  uint32_t chunk_index = 0;
  uint32_t token_count = 0;
  friend bool operator==(const KvChunkKey&, const KvChunkKey&) = default;
};

// One layer's KV of a chunk; num_kv_heads × token_count × head_dim each,
// head-major.
struct LayerKv {
  std::vector<float> key;
  std::vector<float> value;
};

struct KvChunk {
  std::vector<LayerKv> layers;
  uint64_t token_count = 0;
  uint64_t num_layers = 0;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;

  // Exactly num_layers layers, every array of the declared length (the
  // length computed in 64 bits; an overflowing one is never consistent).
  bool is_consistent() const;
  // 4 × all floats, saturating.
  uint64_t byte_size() const;
};

void debug_write(std::string& out, const IsolationScope& s);
void debug_write(std::string& out, const KvChunkKey& k);

}  // namespace talvo::kv

template <>
struct std::hash<talvo::kv::KvChunkKey> {
  size_t operator()(const talvo::kv::KvChunkKey& k) const noexcept;
};
