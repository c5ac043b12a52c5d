// ONNX Runtime memory infos and allocators: host memory ("Cpu"), WebGPU
// device buffers ("WebGPU_Buffer"), the process-wide default CPU allocator
// (borrowed, never released, usable from any thread) and allocators a
// session creates on its device (owned, one thread at a time).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "talvo-ort/session/api.hpp"
#include "talvo-ort/thread_affinity.hpp"

namespace talvo::ort {

class OrtSessionHandle;

// A session held by a wrapper made from it: borrowed (the caller keeps the
// session alive longer than the wrapper) or one shared owner.
struct SessionRef {
  const OrtSessionHandle* session = nullptr;
  std::shared_ptr<OrtSessionHandle> shared;

  static SessionRef borrowed(const OrtSessionHandle& s) { return {&s, nullptr}; }
  static SessionRef owned(std::shared_ptr<OrtSessionHandle> s) {
    const OrtSessionHandle* raw = s.get();
    return {raw, std::move(s)};
  }
};

class OrtMemoryInfoHandle {
 public:
  OrtMemoryInfoHandle(std::string name, OrtMemoryInfo* info, int32_t device_id)
      : name_(std::move(name)), info_(info), device_id_(device_id) {}
  OrtMemoryInfoHandle(OrtMemoryInfoHandle&& other) noexcept;
  OrtMemoryInfoHandle& operator=(OrtMemoryInfoHandle&&) = delete;
  ~OrtMemoryInfoHandle();

  const std::string& name() const { return name_; }
  OrtMemoryInfo* get() const { return info_; }
  int32_t device_id() const { return device_id_; }

 private:
  std::string name_;
  OrtMemoryInfo* info_;
  int32_t device_id_;
};

OrtResult<OrtMemoryInfoHandle> create_cpu_memory_info();
OrtResult<OrtMemoryInfoHandle> create_webgpu_memory_info();

class OrtAllocatorHandle {
 public:
  OrtAllocatorHandle(OrtAllocatorHandle&&) = delete;
  OrtAllocatorHandle(const OrtAllocatorHandle&) = delete;
  ~OrtAllocatorHandle();

  OrtAllocator* get() const { return allocator_; }
  const OrtMemoryInfoHandle& memory_info() const { return memory_info_; }
  OwnerThread& guard() { return guard_; }
  bool is_default_cpu() const { return !owned_; }

  // ONNX Runtime's default CPU allocator with a fresh host memory info.
  static OrtResult<std::unique_ptr<OrtAllocatorHandle>> default_cpu();
  // An allocator the session creates on `memory_info`'s device.
  static OrtResult<std::unique_ptr<OrtAllocatorHandle>> session_device(SessionRef session,
                                                                       OrtMemoryInfoHandle memory_info);

 private:
  OrtAllocatorHandle(SessionRef session, OrtMemoryInfoHandle info, const char* label, bool owned,
                     OrtAllocator* allocator);
  SessionRef session_;
  OrtMemoryInfoHandle memory_info_;
  OwnerThread guard_;
  bool owned_;
  OrtAllocator* allocator_;
};

using AllocatorBox = std::unique_ptr<OrtAllocatorHandle>;

inline OrtResult<AllocatorBox> default_cpu_allocator() { return OrtAllocatorHandle::default_cpu(); }

// The allocator for a decode session's shared KV buffers, or nothing when
// they stay in host memory. Never fails: problems are logged and degrade.
std::optional<AllocatorBox> device_kv_allocator(SessionRef session);

}  // namespace talvo::ort
