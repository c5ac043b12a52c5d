// The error of every provider and kernel operation, and of lazy weights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dovra-ir/errors.hpp"
#include "dovra-memory-api/memory_request_error.hpp"

namespace dovra::ep {

// A provider's number within one session.
struct EpId {
  uint32_t value = 0;
  friend bool operator==(const EpId&, const EpId&) = default;
};
void debug_write(std::string& out, EpId id);

struct WeightHandleError {
  struct InvalidResident { std::string reason; };
  struct MissingRegions {};
  struct Unsupported { std::string reason; };
  struct DeviceBinding { std::string reason; };
  std::variant<InvalidResident, MissingRegions, Unsupported, DeviceBinding> v;

  std::string display() const;
  std::string debug() const;
};
void debug_write(std::string& out, const WeightHandleError& e);

struct EpError {
  struct NoEpForOp { std::string domain; std::string op_type; uint64_t opset = 0; };
  struct KernelFailed { std::string message; };
  struct EpPanicked {};
  struct EpLoadFailed { std::string path; std::string reason; };
  struct OutOfMemory { uint64_t requested = 0; uint64_t available = 0; };
  struct AlignmentError {};
  struct InvalidTensorView { std::string reason; };
  struct NotInitialized {};
  struct NoEpForContext { std::optional<std::string> source_key; };
  struct UnsupportedContext { std::string ep; };
  struct DuplicateContextSource { std::string source_key; EpId existing; EpId added; };
  struct Ir { ir::IrError error; };
  struct WeightHandle { WeightHandleError error; };
  struct Memory { memory::MemoryRequestError error; };

  std::variant<NoEpForOp, KernelFailed, EpPanicked, EpLoadFailed, OutOfMemory, AlignmentError,
               InvalidTensorView, NotInitialized, NoEpForContext, UnsupportedContext,
               DuplicateContextSource, Ir, WeightHandle, Memory>
      v;

  static EpError kernel_failed(std::string message) { return {KernelFailed{std::move(message)}}; }
  static EpError invalid_view(std::string reason) { return {InvalidTensorView{std::move(reason)}}; }
  static EpError no_ep_for_op(std::string domain, std::string op_type, uint64_t opset) {
    return {NoEpForOp{std::move(domain), std::move(op_type), opset}};
  }
  static EpError alignment() { return {AlignmentError{}}; }
  static EpError unsupported_context(std::string ep) { return {UnsupportedContext{std::move(ep)}}; }

  EpError(ir::IrError e) : v(Ir{std::move(e)}) {}
  EpError(WeightHandleError e) : v(WeightHandle{std::move(e)}) {}
  EpError(memory::MemoryRequestError e) : v(Memory{std::move(e)}) {}
  template <class V>
    requires std::is_constructible_v<decltype(v), V&&>
  EpError(V&& alt) : v(std::forward<V>(alt)) {}

  // The message of a KernelFailed error, or null for any other variant.
  const std::string* kernel_message() const;

  // Declared here, defaulted in the source file: the variant's copy, move and
  // destroy tables are then built once instead of in every file that
  // passes this error along.
  EpError(const EpError&);
  EpError(EpError&&) noexcept;
  EpError& operator=(const EpError&);
  EpError& operator=(EpError&&) noexcept;
  ~EpError();

  std::string display() const;
  std::string debug() const;
};
void debug_write(std::string& out, const EpError& e);

}  // namespace dovra::ep
