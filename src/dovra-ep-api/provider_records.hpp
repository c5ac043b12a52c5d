// The records that cross the provider interface besides buffers and views.
//
// Several of them belong to operations only device providers give meaning to
// (device graphs, deferred validation, provider artifacts, EPContext); the
// CPU provider answers those with the interface defaults, so their records
// carry only what the defaults read or return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ep-api/device_graph.hpp"
#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-memory-api/memory_request_error.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep {

// What a provider promises about one output of an admitted node.
struct OutputClaim {
  std::optional<uint64_t> bytes;
  std::optional<std::vector<uint64_t>> shape;
  ir::TensorLayout layout;  // no strides, Contiguous, 64-byte alignment
};

// The answer of an admitted `compile_kernel`.
struct KernelClaim {
  std::vector<OutputClaim> outputs;
  uint64_t estimated_input_bytes = 0;
};

// Admission: a claim, or the text saying why the provider refuses the node.
using CompileOutcome = support::Result<KernelClaim, std::string>;

// The governor's reservation of mapped bytes an allocation commits against.
class GrowthGrant {
 public:
  virtual ~GrowthGrant() = default;
  // Fails when `bytes` exceed what the grant still holds.
  virtual support::Result<void, memory::MemoryRequestError> commit(uint64_t bytes) = 0;
  // Hands the grant back with nothing committed.
  virtual void give_back() noexcept = 0;
};

// The session's identity of one executor's artifacts.
struct ExecutorArtifactId {
  uint64_t executor = 0;
  uint64_t generation = 0;
  uint64_t word = 0;
};

// A lazily bound weight a later step reads, as the executor describes it to
// its provider's prefetch.
struct WeightPrefetch {
  ir::ValueId value;
  std::vector<int64_t> dims;
  ir::DataType dtype = ir::DataType::Undefined;
  uint8_t consumer_kind = 255;  // the weight-consumer kind of its first reader
  uint64_t residency_key = 0;   // the executor's id
};

// Marks which provider issued a validation owner; providers derive their own.
class ValidationMarker {
 public:
  virtual ~ValidationMarker() = default;
};
// The marker of the default registration: the issuing provider's name.
class NamedValidationMarker final : public ValidationMarker {
 public:
  explicit NamedValidationMarker(std::string provider) : provider_(std::move(provider)) {}
  const std::string& provider() const { return provider_; }

 private:
  std::string provider_;
};

struct ValidationOwner {
  std::unique_ptr<ValidationMarker> marker;
  uint64_t identity = 0;
};

struct ValidationRegistration {
  uint64_t identity = 0;
};
struct ValidationState {
  uint64_t words[2] = {0, 0};
};
struct RunState {
  uint64_t executor = 0;
  bool route_residency = false;
};

// Whether an executor's outputs may stay resident on the device between
// runs; fixed when the executor is built.
enum class RouteResidencyPolicy : uint8_t { Disabled = 0, Enabled = 1 };

// The identity an executor presents to its provider for artifacts.
struct PrivateSessionScope {
  EpId provider;
  ir::DeviceId device;
  RouteResidencyPolicy route_residency = RouteResidencyPolicy::Disabled;
  uint64_t executor = 0;
  uint64_t generation = 0;
  friend bool operator==(const PrivateSessionScope&, const PrivateSessionScope&) = default;
};

// What a provider says about an executor's artifacts at one readiness epoch.
struct ProviderArtifactState {
  struct Disabled {};
  struct Declined {};
  struct Required {};
  // Waiting for a producer, named by text or by its graph node.
  struct Pending {
    std::variant<std::string, ir::NodeId> owner;
  };
  std::variant<Disabled, Declined, Required, Pending> v;
};
// Debug form: `Disabled`, `Declined`, `Required`, `Pending { owner: .. }`.
void debug_write(std::string& out, const ProviderArtifactState& state);

// The report echoes the identity it was asked about, so the session can
// refuse an answer meant for another executor or epoch.
struct ProviderArtifactReport {
  EpId provider;
  uint64_t executor = 0;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  ProviderArtifactState state;
};

// The exact use requirement a provider retained for one executor, with the
// check to run before the artifacts are used.
struct ArtifactRequirement {
  PrivateSessionScope identity;
  std::function<support::Result<uint64_t, EpError>()> check;
};

struct ArtifactConfiguration {
  uint64_t kind = 0;
  ir::DeviceId device;
  bool persistent = false;
};
struct ArtifactReport {
  std::optional<std::string> text;
  uint64_t code = 0;
  uint64_t values[3] = {0, 0, 0};
};

struct GraphSegment {
  uint64_t first_node = 0;
  uint64_t node_count = 0;
};
struct CapturedGraph {
  DeviceGraphKey key;
  uint64_t segments = 0;
};

struct TransferOptions {
  bool pinned = false;
};
struct TransferRecord {
  uint64_t bytes = 0;
};
// Signals that a copy or release finished on the device.
struct Completion {
  uint64_t token = 0;
};
struct ByteRange {
  uint64_t offset = 0;
  uint64_t len = 0;
};

struct SealedConstant {
  ir::ValueId value;
  uint64_t bytes = 0;
};
struct ReservedRecord {
  uint64_t words[2] = {0, 0};
};
struct BindingRecord {
  uint64_t binding = 0;
};
struct BindingContext {
  uint64_t word = 0;
};
struct BoundInputReplacement {
  ir::ValueId value;
};

struct DeviceArgmaxArgs {
  uint64_t rows = 0;
  uint64_t cols = 0;
};
struct DeviceTokenWriteArgs {
  std::vector<int64_t> tokens;
};
struct DeviceCopyArgs {
  uint64_t bytes = 0;
};

struct EpContextExportRequest {
  std::string partition_name;
};
struct EpContextExport {
  std::vector<uint8_t> payload;
};
// An EPContext node's attributes, as the loader reads them.
struct EpContextRecord {
  std::string source;
  bool main_context = false;
  int64_t embed_mode = 0;
  std::string ep_sdk_version;
  std::string partition_name;
  std::string ep_cache_context;
};

}  // namespace dovra::ep
