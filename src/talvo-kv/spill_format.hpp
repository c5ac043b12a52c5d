// The KV spill file: one f32 KV payload, bit for bit.
//
//   offset 0   8 bytes  magic "TVKV0001"
//          8   u64      token_count
//         16   u64      num_layers
//         24   u64      num_kv_heads
//         32   u64      head_dim
//         40   u8       element type, 0 = f32 (the only one)
//         41   ...      per layer: the key array, then the value array, each
//                       token_count·num_kv_heads·head_dim f32
//
// Little-endian, no padding; the file ends right after the last array. The
// reader checks the sizes the header declares against the input's length
// before it allocates anything, so a forged header cannot make it reserve
// memory the file does not back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dovra-support/result.hpp"
#include "talvo-kv/chunk.hpp"

namespace talvo::kv {

inline constexpr std::string_view kSpillMagic = "TVKV0001";
inline constexpr uint64_t kSpillHeaderBytes = 41;
// More layers than any model has. Layers of empty arrays take no file
// bytes, so for them the file length bounds nothing; a header declaring
// more of them is refused before room for them is reserved.
inline constexpr uint64_t kSpillMaxLayers = 65536;

using SpillResult = dovra::support::Result<void, std::string>;

// Where the reader takes bytes from (a file, or memory for tests).
class SpillSource {
 public:
  virtual ~SpillSource() = default;
  virtual uint64_t length() const = 0;
  // Fills `out` completely, or fails with the reason (a short input too).
  virtual SpillResult read_exact(std::span<uint8_t> out) = 0;
  // Whether a byte is left after what was read.
  virtual dovra::support::Result<bool, std::string> has_more() = 0;
};

class MemorySpillSource final : public SpillSource {
 public:
  explicit MemorySpillSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t length() const override { return bytes_.size(); }
  SpillResult read_exact(std::span<uint8_t> out) override;
  dovra::support::Result<bool, std::string> has_more() override { return at_ < bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// The text a read that ran out of input reports.
inline constexpr std::string_view kSpillShortRead = "unexpected end of file";

dovra::support::Result<KvChunk, std::string> read_spill_payload(SpillSource& source);

// The 41 header bytes of a payload.
std::string encode_spill_header(const KvChunk& chunk);

}  // namespace talvo::kv
