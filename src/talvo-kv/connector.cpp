#include "talvo-kv/connector.hpp"

#include <fmt/format.h>

#include <limits>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace talvo::kv {

using dovra::support::overloaded;

std::string ConnectorError::display() const {
  return std::visit(overloaded{
                        [](const NotFound&) { return std::string("KV not found for the requested key"); },
                        [](const Backend& e) { return fmt::format("connector backend error: {}", e.text); },
                        [](const Unsupported& e) {
                          return fmt::format("operation not supported by this connector: {}", e.feature);
                        },
                    },
                    v);
}

void debug_write(std::string& out, const ConnectorError& e) {
  std::visit(overloaded{
                 [&](const ConnectorError::NotFound&) { out += "NotFound"; },
                 [&](const ConnectorError::Backend& x) {
                   dovra::support::DebugTuple(out, "Backend").field(x.text).finish();
                 },
                 [&](const ConnectorError::Unsupported& x) {
                   dovra::support::DebugTuple(out, "Unsupported").field(x.feature).finish();
                 },
             },
             e.v);
}

std::string ConnectorError::debug() const { return dovra::support::debug_string(*this); }

void debug_write(std::string& out, const ChunkLocation& l) {
  using dovra::support::DebugStruct;
  std::visit(overloaded{
                 [&](const ChunkLocation::Hot& x) { DebugStruct(out, "Hot").field("pages", x.pages).finish(); },
                 [&](const ChunkLocation::Cold& x) {
                   DebugStruct(out, "Cold").field("estimated_cost", x.estimated_cost).field("bytes", x.bytes).finish();
                 },
                 [&](const ChunkLocation::Disk& x) {
                   DebugStruct(out, "Disk").field("estimated_cost", x.estimated_cost).field("bytes", x.bytes).finish();
                 },
                 [&](const ChunkLocation::Elsewhere& x) {
                   DebugStruct(out, "Elsewhere")
                       .field("locator", x.locator)
                       .field("estimated_cost", x.estimated_cost)
                       .finish();
                 },
                 [&](const ChunkLocation::Miss&) { out += "Miss"; },
             },
             l.v);
}

ConnectorFuture<ChunkLocation> NullConnector::lookup(const KvChunkKey&) const {
  return ready_future(ConnectorResult<ChunkLocation>(ChunkLocation{ChunkLocation::Miss{}}));
}

ConnectorFuture<std::vector<ChunkLocation>> NullConnector::lookup_batch(
    std::span<const KvChunkKey> keys) const {
  std::vector<ChunkLocation> misses(keys.size(), ChunkLocation{ChunkLocation::Miss{}});
  return ready_future(ConnectorResult<std::vector<ChunkLocation>>(std::move(misses)));
}

ConnectorFuture<void> NullConnector::store(ChunkRecord) const {
  return ready_future(ConnectorResult<void>(dovra::support::ok));
}

ConnectorFuture<std::optional<FetchedChunk>> NullConnector::fetch(const KvChunkKey&, uint64_t) const {
  return ready_future(ConnectorResult<std::optional<FetchedChunk>>(std::optional<FetchedChunk>()));
}

ConnectorFuture<void> NullConnector::pin(const KvChunkKey&) const {
  return ready_future(ConnectorResult<void>(dovra::support::ok));
}

ConnectorFuture<void> NullConnector::unpin(const KvChunkKey&) const {
  return ready_future(ConnectorResult<void>(dovra::support::ok));
}

ConnectorFuture<void> NullConnector::remove(const KvChunkKey&) const {
  return ready_future(ConnectorResult<void>(dovra::support::ok));
}

HealthFuture NullConnector::health_check() const {
  return ready_future(dovra::support::Result<void, std::string>(dovra::support::ok));
}

ConnectorCapabilities NullConnector::capabilities() const {
  return {{0}, std::numeric_limits<uint64_t>::max(), false, false, false};
}

}  // namespace talvo::kv
