// The kernel interface: a compiled operator for one node.
//
// Every kernel supplies `as_any` and `execute`; every other operation has a
// default here, so a kernel that implements only those two works everywhere.
// The operations keep their fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ir/graph.hpp"  // Node copies need the complete Graph
#include "dovra-ir/records.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep {

class ExecutionProvider;

template <class T>
using EpResult = support::Result<T, EpError>;

// A weight whose bytes are not placed in a view yet (the session's lazy
// weights derive from it).
class WeightHandle {
 public:
  virtual ~WeightHandle() = default;
};

// One input as the executor hands it over: a ready view or a lazy weight.
using KernelInput = std::variant<TensorView, const WeightHandle*>;

enum class WorkspaceLifetime : uint8_t { StepScoped = 0, SessionPersistent = 1 };
enum class KernelSizedOutputMode : uint8_t { HostOwned = 0, DeviceWorkspace = 1 };
void debug_write(std::string& out, WorkspaceLifetime l);
void debug_write(std::string& out, KernelSizedOutputMode m);

struct WorkspaceRequirement {
  uint64_t bytes = 0;  // 0: no workspace
  uint64_t alignment = 1;
  bool flag = true;    // passed through to the provider's workspace allocation
  WorkspaceLifetime lifetime = WorkspaceLifetime::StepScoped;
  uint32_t reserved = 0;
  friend bool operator==(const WorkspaceRequirement&, const WorkspaceRequirement&) = default;
};

// What the executor knows of one input when it asks for a workspace.
struct InputDescriptor {
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
  bool contiguous = true;
};

// Scratch memory handed to one execution.
struct KernelWorkspace {
  std::byte* data = nullptr;
  uint64_t bytes = 0;
};

// A constant initializer input, as `prepare` sees it.
struct ConstantInput {
  std::span<const uint8_t> bytes;
  std::vector<int64_t> dims;
  DataType dtype = DataType::Undefined;
};

// State the executor keeps for a node and may hand from one kernel to the
// next; its dynamic type identifies it.
class SharedKernelState {
 public:
  virtual ~SharedKernelState() = default;
};

// An output the kernel sized itself while running.
struct OwnedTensor {
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

// An output that is a view of an input's storage.
struct ViewOutput {
  uint64_t input = 0;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  uint64_t byte_offset = 0;
};

// A kernel as a run-time typed reference, for downcasting to its own type.
struct KernelAny {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  template <class T>
  const T* get() const {
    return type != nullptr && *type == typeid(T) ? static_cast<const T*>(object) : nullptr;
  }
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  virtual KernelAny as_any() const = 0;
  virtual void set_constant_inputs(std::span<const bool> flags);
  virtual EpResult<void> prepare(std::span<const std::optional<ConstantInput>> constants,
                                 const ExecutionProvider& provider);
  virtual std::shared_ptr<SharedKernelState> shared_state() const;
  virtual EpResult<bool> adopt_shared_state(std::shared_ptr<SharedKernelState> state);
  virtual std::optional<TensorView> immutable_input_override(uint64_t input) const;
  virtual std::vector<uint64_t> auxiliary_list() const;
  virtual EpResult<bool> apply_u32_setting(uint32_t value);
  virtual EpResult<void> auxiliary_check() const;
  virtual EpResult<uint64_t> auxiliary_mode() const;
  virtual EpResult<void> auxiliary_check_second() const;
  virtual void set_node_flag(bool flag);
  virtual EpResult<void> execute(std::span<const TensorView> inputs,
                                 std::span<TensorViewMut> outputs) const = 0;
  virtual bool has_kernel_sized_outputs() const;
  virtual KernelSizedOutputMode kernel_sized_output_mode() const;
  virtual EpResult<std::vector<OwnedTensor>> execute_kernel_sized(
      std::span<const TensorView> inputs, std::span<const bool> requested) const;
  virtual EpResult<std::vector<OwnedTensor>> execute_kernel_sized_device_workspace(
      std::span<const TensorView> inputs, std::span<const bool> requested,
      const KernelWorkspace& workspace) const;
  virtual EpResult<void> materialize_device_workspace(const KernelWorkspace& workspace) const;
  virtual EpResult<WorkspaceRequirement> workspace_requirement_variant(
      std::span<const TensorView> inputs, std::span<const InputDescriptor> descriptors) const;
  virtual EpResult<WorkspaceRequirement> workspace_requirement(
      std::span<const TensorView> inputs, std::span<const InputDescriptor> descriptors) const;
  virtual EpResult<void> execute_with_workspace(std::span<const TensorView> inputs,
                                                std::span<TensorViewMut> outputs,
                                                std::optional<KernelWorkspace> workspace) const;
  virtual EpResult<void> execute_with_inputs(std::span<const KernelInput> inputs,
                                             std::span<TensorViewMut> outputs) const;
  virtual std::optional<uint64_t> work_estimate() const;
  virtual EpResult<std::optional<std::vector<ViewOutput>>> try_view_output(
      std::span<const TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes,
      size_t output_count) const;
  virtual bool may_produce_view_output() const;
  virtual bool may_reuse_input(uint64_t input) const;
  virtual bool accepts_strided_input(uint64_t input) const;
  virtual EpResult<void> auxiliary_step() const;
  virtual std::optional<std::string> capture_objection() const;
  virtual bool auxiliary_flag() const;
};

// Builds kernels for one registration; holds no mutable state and is called
// concurrently.
class KernelFactory {
 public:
  virtual ~KernelFactory() = default;
  // `node` is the provider's copy, carrying the resolved opset as its
  // version when it had none; `input_shapes` may be empty.
  virtual EpResult<std::unique_ptr<Kernel>> create(
      const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes) const = 0;
};

// The as_any body every kernel shares.
#define DOVRA_KERNEL_AS_ANY()                                   \
  ::dovra::ep::KernelAny as_any() const override {              \
    return ::dovra::ep::KernelAny{this, &typeid(*this)};        \
  }

}  // namespace dovra::ep
