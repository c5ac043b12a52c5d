// I/O bindings: inputs and outputs bound ahead of a run, which is how decode
// sessions reuse their buffers from step to step. A binding and the values
// bound to it belong to one thread at a time (its guard is always on).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo-ort/allocator.hpp"
#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {

class OrtIoBindingHandle {
 public:
  // A binding of `session`: borrowed (release the binding first) or shared.
  static OrtResult<std::unique_ptr<OrtIoBindingHandle>> create(SessionRef session);
  OrtIoBindingHandle(const OrtIoBindingHandle&) = delete;
  ~OrtIoBindingHandle();

  OrtResult<void> bind_input(const std::string& name, const OrtTensor& tensor);
  OrtResult<void> bind_output(const std::string& name, const OrtTensor& tensor);
  OrtResult<void> bind_output_to_device(const std::string& name, const OrtMemoryInfoHandle& memory_info);
  OrtResult<void> clear_inputs();
  OrtResult<void> clear();
  // The bound outputs in ONNX Runtime's order: empty entries for the
  // caller's own values, new tensors for the rest.
  OrtResult<std::vector<std::optional<OrtTensor>>> output_values(const std::vector<const OrtValue*>& own_values);
  OrtResult<std::vector<OrtTensor>> take_output_tensors();

  OwnerThread& guard() { return guard_; }
  OrtIoBinding* raw() const { return binding_; }
  const OrtSessionHandle& session() const { return *session_.session; }

 private:
  OrtIoBindingHandle(SessionRef session, OrtIoBinding* binding)
      : session_(std::move(session)), guard_("IoBinding"), binding_(binding) {}
  template <class Fn>
  OrtResult<void> bind(const char* operation, const std::string& name, Fn call);
  SessionRef session_;
  OwnerThread guard_;
  OrtIoBinding* binding_;
};

using IoBindingBox = std::unique_ptr<OrtIoBindingHandle>;

}  // namespace talvo::ort
