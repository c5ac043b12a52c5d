// The interface of external KV stores ("connectors") that keep KV chunks
// beside the engine's own paged cache, and the connector that holds nothing.
//
// Asynchronous operations return a std::future of their result. A connector
// either answers at once (a ready future) or hands back a deferred one
// (std::launch::deferred) whose work runs on the thread that waits on it:
// the engine drives every future from its owner thread, so no connector
// needs threads of its own. A future may borrow the connector and the
// arguments passed by reference until it has been waited on or dropped.
// Connectors are shared and must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovra-support/result.hpp"
#include "talvo-kv/chunk.hpp"

namespace talvo::kv {

struct ConnectorError {
  struct NotFound {};
  struct Backend {
    std::string text;
  };
  struct Unsupported {
    std::string_view feature;  // static name of the refused feature or operation
  };
  std::variant<NotFound, Backend, Unsupported> v;

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const ConnectorError& e);

template <class T>
using ConnectorResult = dovra::support::Result<T, ConnectorError>;
template <class T>
using ConnectorFuture = std::future<ConnectorResult<T>>;
using HealthFuture = std::future<dovra::support::Result<void, std::string>>;

// A future that already holds its value.
template <class T>
std::future<T> ready_future(T value) {
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// What `store` takes over.
struct ChunkRecord {
  KvChunkKey key;
  KvChunk payload;
  std::optional<Duration> ttl;  // expires that long after its last store
  bool spillable = false;       // the payload may move to a disk tier
  bool evictable = false;       // the chunk may be dropped when over capacity
  uint8_t priority = 0;         // higher gives way first
};

// Where a chunk is, without moving it. Costs are in the engine's unit of
// recompute cost per token.
struct ChunkLocation {
  struct Hot {
    std::vector<uint32_t> pages;
  };
  struct Cold {
    double estimated_cost = 0;
    uint64_t bytes = 0;
  };
  struct Disk {
    double estimated_cost = 0;
    uint64_t bytes = 0;
  };
  struct Elsewhere {
    std::string locator;
    double estimated_cost = 0;
  };
  struct Miss {};
  std::variant<Hot, Cold, Disk, Elsewhere, Miss> v;

  bool is_miss() const { return std::holds_alternative<Miss>(v); }
};

void debug_write(std::string& out, const ChunkLocation& l);

struct FetchedChunk {
  KvChunkKey key;
  KvChunk payload;
  Duration elapsed;
};

struct ConnectorCapabilities {
  std::vector<uint8_t> compression_kinds;
  uint64_t capacity_hint = 0;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;
};

class KvConnector {
 public:
  virtual ~KvConnector() = default;
  virtual ConnectorFuture<ChunkLocation> lookup(const KvChunkKey& key) const = 0;
  // One answer per key, in key order.
  virtual ConnectorFuture<std::vector<ChunkLocation>> lookup_batch(
      std::span<const KvChunkKey> keys) const = 0;
  // Storing a held key refreshes its entry and keeps its payload.
  virtual ConnectorFuture<void> store(ChunkRecord chunk) const = 0;
  // `keep_placement` 0 also brings the chunk into the hot tier.
  virtual ConnectorFuture<std::optional<FetchedChunk>> fetch(const KvChunkKey& key,
                                                             uint64_t keep_placement) const = 0;
  // Best effort; never blocks on a busy connector.
  virtual void promote(const KvChunkKey& key) const = 0;
  virtual ConnectorFuture<void> pin(const KvChunkKey& key) const = 0;
  virtual ConnectorFuture<void> unpin(const KvChunkKey& key) const = 0;
  virtual ConnectorFuture<void> remove(const KvChunkKey& key) const = 0;
  virtual HealthFuture health_check() const = 0;
  virtual ConnectorCapabilities capabilities() const = 0;
};

// Holds nothing, answers at once, never fails.
class NullConnector final : public KvConnector {
 public:
  ConnectorFuture<ChunkLocation> lookup(const KvChunkKey& key) const override;
  ConnectorFuture<std::vector<ChunkLocation>> lookup_batch(
      std::span<const KvChunkKey> keys) const override;
  ConnectorFuture<void> store(ChunkRecord chunk) const override;
  ConnectorFuture<std::optional<FetchedChunk>> fetch(const KvChunkKey& key,
                                                     uint64_t keep_placement) const override;
  void promote(const KvChunkKey&) const override {}
  ConnectorFuture<void> pin(const KvChunkKey& key) const override;
  ConnectorFuture<void> unpin(const KvChunkKey& key) const override;
  ConnectorFuture<void> remove(const KvChunkKey& key) const override;
  HealthFuture health_check() const override;
  ConnectorCapabilities capabilities() const override;
};

}  // namespace talvo::kv
