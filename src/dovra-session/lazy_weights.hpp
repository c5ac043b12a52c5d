// Weights whose bytes stay in the model's mapped external data files until a
// kernel reads them: lazy weight handles, their shared source, the resident
// weight a source materialises into, and the resolver through which kernels
// read mapped bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-loader/weight_store.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// A weight whose bytes are in memory; the byte count always matches its
// element type and dims.
struct ResidentWeight {
  std::vector<int64_t> dims;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  ir::DataType element_type = ir::DataType::Undefined;

  static support::Result<ResidentWeight, ep::WeightHandleError> create(
      ir::DataType element_type, std::vector<int64_t> dims, std::shared_ptr<const std::vector<uint8_t>> bytes);
};

// Where a lazily bound weight's bytes come from; shared by its handles and
// keeping the weight store (and its mappings) alive.
class LazyWeightSource {
 public:
  LazyWeightSource(std::vector<int64_t> dims, ir::InitializerData initializer,
                   std::shared_ptr<const loader::WeightStore> store, ir::DataType dtype)
      : dims_(std::move(dims)), initializer_(std::move(initializer)), store_(std::move(store)), dtype_(dtype) {}

  // Reads the bytes now; a failure message when they are gone or do not
  // match the weight's type and dims.
  support::Result<ResidentWeight, std::string> materialize() const;

  const std::vector<int64_t>& dims() const { return dims_; }
  ir::DataType dtype() const { return dtype_; }

 private:
  std::vector<int64_t> dims_;
  ir::InitializerData initializer_;
  std::shared_ptr<const loader::WeightStore> store_;
  ir::DataType dtype_;
};

// Weight-consumer kinds of a lazily bound weight's first consumer.
enum class WeightConsumerKind : uint8_t { MatMul = 0, BlockQuantizedMoE = 1, QMoE = 2, MatMulNBits = 3 };

struct LazyWeightHandle {
  std::vector<int64_t> dims;
  std::vector<loader::ExternalWindow> regions;  // never empty
  std::shared_ptr<const LazyWeightSource> source;
  WeightConsumerKind consumer_kind = WeightConsumerKind::MatMul;
  ir::DataType dtype = ir::DataType::Undefined;

  static support::Result<LazyWeightHandle, ep::WeightHandleError> create(
      WeightConsumerKind kind, ir::DataType dtype, std::vector<int64_t> dims,
      std::vector<loader::ExternalWindow> regions, std::shared_ptr<const LazyWeightSource> source);
};

struct LazyWeightHandles {
  std::unordered_map<ir::ValueId, LazyWeightHandle> handles;
};

// The lazy-weight protocol names a provider accepts. The provider interface
// has no such question yet, so every provider accepts none.
std::vector<std::string> lazy_weight_protocols(const ep::ExecutionProvider& provider);

// One handle per weight-consumer input held in a mapped external window,
// for providers that accept the "dovra" protocol; empty otherwise.
SessionResult<LazyWeightHandles> create_lazy_weight_handles(const ir::Graph& graph,
                                                            const std::shared_ptr<const loader::WeightStore>& store,
                                                            const ep::ExecutionProvider& provider);

// The initializer supplying `value`, directly or through one Cast.
const ir::InitializerData* initializer_through_cast(const ir::Graph& graph, ir::ValueId value);

// Mapped bytes for kernels that read lazy weights.
class WeightRegionResolver {
 public:
  explicit WeightRegionResolver(const loader::WeightStore& store) : store_(store) {}
  support::Result<support::Bytes, std::string> window(uint64_t region_id, uint64_t offset, uint64_t len) const;
  std::optional<support::Bytes> region(uint64_t region_id) const;

 private:
  const loader::WeightStore& store_;
};

}  // namespace dovra::session
