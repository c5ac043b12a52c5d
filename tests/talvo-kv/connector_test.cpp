#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "dovra-support/text.hpp"
#include "fixtures/fixture_files.hpp"
#include "talvo-kv/connector.hpp"
#include "testing/fault.hpp"

namespace talvo::kv {
namespace {

// tests/fixtures/kv/chunk_hashes.txt, written by make_chunk_hashes.py.
TEST(ChunkTokenIds, PrefixHashesMatchTheIndependentImplementation) {
  std::istringstream in(dovra::testing::read_fixture_text("kv/chunk_hashes.txt"));
  std::string word;
  std::vector<TokenChunk> chunks;
  std::vector<uint32_t> tokens;
  uint64_t size = 0;
  size_t next = 0, cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    f >> word;
    if (word == "case") {
      if (cases > 0) {
        EXPECT_EQ(next, chunks.size());
      }
      f >> size;
      tokens.clear();
      for (uint32_t t; f >> t;) tokens.push_back(t);
      chunks = chunk_token_ids(tokens, size);
      next = 0;
      ++cases;
      continue;
    }
    uint32_t index;
    size_t count;
    std::string hex;
    f >> index >> count >> hex;
    ASSERT_LT(next, chunks.size());
    const TokenChunk& c = chunks[next++];
    EXPECT_EQ(c.chunk_index, index);
    EXPECT_EQ(c.tokens.size(), count);
    EXPECT_EQ(c.prefix_hash, std::stoull(hex, nullptr, 16)) << "case " << cases << " chunk " << index;
    EXPECT_TRUE(std::equal(c.tokens.begin(), c.tokens.end(), tokens.begin() + index * size));
  }
  EXPECT_EQ(next, chunks.size());
  EXPECT_EQ(cases, 6u);
}

TEST(ChunkTokenIds, FiveTokensInChunksOfTwo) {
  std::vector<uint32_t> tokens = {1, 2, 3, 4, 5};
  std::vector<TokenChunk> chunks = chunk_token_ids(tokens, 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].tokens, std::vector<uint32_t>{5});
  uint64_t h = kFnvOffsetBasis;  // all 20 bytes of the five tokens
  for (uint32_t t : tokens)
    for (int b = 0; b < 4; ++b) h = (h ^ ((t >> (8 * b)) & 0xFF)) * kFnvPrime;
  EXPECT_EQ(chunks[2].prefix_hash, h);
  std::vector<uint32_t> other = {1, 2, 3, 4, 6};
  std::vector<TokenChunk> b = chunk_token_ids(other, 2);
  EXPECT_EQ(b[0].prefix_hash, chunks[0].prefix_hash);
  EXPECT_EQ(b[1].prefix_hash, chunks[1].prefix_hash);
  EXPECT_NE(b[2].prefix_hash, chunks[2].prefix_hash);
  EXPECT_TRUE(chunk_token_ids({}, 3).empty());
  EXPECT_EQ(dovra::testing::fault_message([] { chunk_token_ids(std::vector<uint32_t>{1}, 0); }),
            "chunk_size must be greater than zero");
}

KvChunk chunk(uint64_t layers, uint64_t tokens, uint64_t heads, uint64_t dim) {
  KvChunk c{{}, tokens, layers, heads, dim};
  for (uint64_t l = 0; l < layers; ++l)
    c.layers.push_back({std::vector<float>(tokens * heads * dim, 1.0f),
                        std::vector<float>(tokens * heads * dim, 2.0f)});
  return c;
}

TEST(KvChunk, Consistency) {
  EXPECT_TRUE(chunk(2, 3, 2, 4).is_consistent());
  EXPECT_EQ(chunk(2, 3, 2, 4).byte_size(), 2u * 2 * 24 * 4);
  KvChunk short_layers = chunk(2, 3, 2, 4);
  short_layers.layers.pop_back();
  EXPECT_FALSE(short_layers.is_consistent());
  KvChunk short_buffer = chunk(2, 3, 2, 4);
  short_buffer.layers[1].value.pop_back();
  EXPECT_FALSE(short_buffer.is_consistent());
  KvChunk overflowing{{}, uint64_t{1} << 40, 0, uint64_t{1} << 40, 1};
  EXPECT_FALSE(overflowing.is_consistent());
}

KvChunkKey key(uint64_t hash, IsolationScope scope = {IsolationScope::Session{1}}) {
  return {"model", std::move(scope), {0, 1}, hash, 0, 2};
}

TEST(KvChunkKey, EqualityAndHashing) {
  EXPECT_EQ(key(5), key(5));
  EXPECT_NE(key(5), key(6));
  EXPECT_NE(key(5), key(5, {IsolationScope::Session{2}}));
  EXPECT_NE(key(5, {IsolationScope::Shared{"1"}}), key(5));
  std::unordered_set<KvChunkKey> set = {key(1), key(2), key(1, {IsolationScope::Shared{"t"}})};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(key(2)));
  EXPECT_EQ(dovra::support::debug_string(key(3, {IsolationScope::Shared{"team"}})),
            "KvChunkKey { model_id: \"model\", isolation: Shared(\"team\"), layout_tag: [0, 1], "
            "prefix_hash: 3, chunk_index: 0, token_count: 2 }");
}

TEST(ConnectorError, Texts) {
  EXPECT_EQ(ConnectorError{ConnectorError::NotFound{}}.display(), "KV not found for the requested key");
  EXPECT_EQ(ConnectorError{ConnectorError::Backend{"disk full"}}.display(),
            "connector backend error: disk full");
  ConnectorError unsupported{ConnectorError::Unsupported{"Zstd compression"}};
  EXPECT_EQ(unsupported.display(), "operation not supported by this connector: Zstd compression");
  EXPECT_EQ(unsupported.debug(), "Unsupported(\"Zstd compression\")");
}

TEST(NullConnector, HoldsNothingAndNeverFails) {
  NullConnector c;
  std::vector<KvChunkKey> keys = {key(1), key(2), key(3)};
  EXPECT_TRUE(c.store({key(1), chunk(1, 2, 1, 2), std::nullopt, true, true, 3}).get().is_ok());
  EXPECT_TRUE(c.lookup(key(1)).get()->is_miss());
  std::vector<ChunkLocation> batch = *c.lookup_batch(keys).get();
  ASSERT_EQ(batch.size(), 3u);
  for (const ChunkLocation& l : batch) EXPECT_TRUE(l.is_miss());
  EXPECT_TRUE(c.lookup_batch({}).get()->empty());
  EXPECT_FALSE(c.fetch(key(1), 1).get()->has_value());
  EXPECT_FALSE(c.fetch(key(1), 0).get()->has_value());
  c.promote(key(1));
  EXPECT_TRUE(c.pin(key(9)).get().is_ok());
  EXPECT_TRUE(c.unpin(key(9)).get().is_ok());
  EXPECT_TRUE(c.remove(key(9)).get().is_ok());
  EXPECT_TRUE(c.health_check().get().is_ok());
  ConnectorCapabilities caps = c.capabilities();
  EXPECT_EQ(caps.compression_kinds, std::vector<uint8_t>{0});
  EXPECT_EQ(caps.capacity_hint, UINT64_MAX);
  EXPECT_FALSE(caps.flag_a || caps.flag_b || caps.flag_c);
}

// A connector whose futures are deferred: the work runs on the thread that
// waits, as the engine drives them from its owner thread.
class CountingConnector final : public KvConnector {
 public:
  mutable int lookups = 0;
  ConnectorFuture<ChunkLocation> lookup(const KvChunkKey& k) const override {
    return std::async(std::launch::deferred, [this, &k] {
      ++lookups;
      return ConnectorResult<ChunkLocation>(
          ChunkLocation{ChunkLocation::Cold{double(k.prefix_hash), 16}});
    });
  }
  ConnectorFuture<std::vector<ChunkLocation>> lookup_batch(std::span<const KvChunkKey>) const override {
    return ready_future(ConnectorResult<std::vector<ChunkLocation>>(std::vector<ChunkLocation>{}));
  }
  ConnectorFuture<void> store(ChunkRecord) const override { return unsupported(); }
  ConnectorFuture<std::optional<FetchedChunk>> fetch(const KvChunkKey&, uint64_t) const override {
    return ready_future(ConnectorResult<std::optional<FetchedChunk>>(
        dovra::support::err(ConnectorError{ConnectorError::NotFound{}})));
  }
  void promote(const KvChunkKey&) const override {}
  ConnectorFuture<void> pin(const KvChunkKey&) const override { return unsupported(); }
  ConnectorFuture<void> unpin(const KvChunkKey&) const override { return unsupported(); }
  ConnectorFuture<void> remove(const KvChunkKey&) const override { return unsupported(); }
  HealthFuture health_check() const override {
    return ready_future(dovra::support::Result<void, std::string>(dovra::support::err(std::string("down"))));
  }
  ConnectorCapabilities capabilities() const override { return {}; }

 private:
  static ConnectorFuture<void> unsupported() {
    return ready_future(ConnectorResult<void>(
        dovra::support::err(ConnectorError{ConnectorError::Unsupported{"pinning"}})));
  }
};

TEST(KvConnectorInterface, DeferredFuturesRunWhenAwaited) {
  CountingConnector c;
  KvChunkKey k = key(4);
  ConnectorFuture<ChunkLocation> f = c.lookup(k);
  EXPECT_EQ(c.lookups, 0);
  ChunkLocation l = *f.get();
  EXPECT_EQ(c.lookups, 1);
  EXPECT_EQ(dovra::support::debug_string(l), "Cold { estimated_cost: 4.0, bytes: 16 }");
  EXPECT_EQ(c.pin(k).get().error().display(), "operation not supported by this connector: pinning");
  EXPECT_EQ(c.health_check().get().error(), "down");
}

}  // namespace
}  // namespace talvo::kv
