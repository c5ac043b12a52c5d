#include "talvo-ort/allocator.hpp"

#include <fmt/format.h>

#include "talvo-ort/log.hpp"
#include "talvo-ort/session/session.hpp"

namespace talvo::ort {

OrtMemoryInfoHandle::OrtMemoryInfoHandle(OrtMemoryInfoHandle&& other) noexcept
    : name_(std::move(other.name_)), info_(std::exchange(other.info_, nullptr)), device_id_(other.device_id_) {}

OrtMemoryInfoHandle::~OrtMemoryInfoHandle() { release_with(api::ReleaseMemoryInfo, std::exchange(info_, nullptr)); }

OrtResult<OrtMemoryInfoHandle> create_cpu_memory_info() {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create = DOVRA_TRY(require(table, api::CreateCpuMemoryInfo));
  OrtMemoryInfo* info = nullptr;
  DOVRA_TRY(ort_status_to_result(create(kArenaAllocator, kMemTypeDefault, &info)));
  if (info == nullptr) return err(OrtError::null_pointer());
  return OrtMemoryInfoHandle("Cpu", info, 0);
}

OrtResult<OrtMemoryInfoHandle> create_webgpu_memory_info() {
  static const std::string kName = "WebGPU_Buffer";
  if (has_nul(kName)) return err(OrtError::invalid_argument("memory device name contains NUL"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create = DOVRA_TRY(require(table, api::CreateMemoryInfo_V2));
  OrtMemoryInfo* info = nullptr;
  DOVRA_TRY(ort_status_to_result(
      create(kName.c_str(), kMemoryDeviceGpu, 0, 0, kDeviceMemoryDefault, 0, kDeviceAllocator, &info)));
  if (info == nullptr) return err(OrtError::null_pointer());
  return OrtMemoryInfoHandle(kName, info, 0);
}

OrtAllocatorHandle::OrtAllocatorHandle(SessionRef session, OrtMemoryInfoHandle info, const char* label, bool owned,
                                       OrtAllocator* allocator)
    : session_(std::move(session)), memory_info_(std::move(info)), guard_(label, owned), owned_(owned),
      allocator_(allocator) {}

OrtAllocatorHandle::~OrtAllocatorHandle() {
  if (owned_) {
    report_foreign_release(guard_, "talvo_ort::allocator");
    release_with(api::ReleaseAllocator, std::exchange(allocator_, nullptr));
  }
  // The memory info and then the session reference go after the allocator,
  // as members declared before it are destroyed after this body.
}

OrtResult<AllocatorBox> OrtAllocatorHandle::default_cpu() {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get_default = DOVRA_TRY(require(table, api::GetAllocatorWithDefaultOptions));
  OrtAllocator* allocator = nullptr;
  DOVRA_TRY(ort_status_to_result(get_default(&allocator)));
  if (allocator == nullptr) return err(OrtError::null_pointer());
  OrtMemoryInfoHandle info = DOVRA_TRY(create_cpu_memory_info());
  return AllocatorBox(new OrtAllocatorHandle({}, std::move(info), "Allocator(default CPU)", false, allocator));
}

OrtResult<AllocatorBox> OrtAllocatorHandle::session_device(SessionRef session, OrtMemoryInfoHandle memory_info) {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create = DOVRA_TRY(require(table, api::CreateAllocator));
  OrtAllocator* allocator = nullptr;
  DOVRA_TRY(ort_status_to_result(create(session.session->raw(), memory_info.get(), &allocator)));
  if (allocator == nullptr) return err(OrtError::null_pointer());
  return AllocatorBox(
      new OrtAllocatorHandle(std::move(session), std::move(memory_info), "Allocator(session device)", true, allocator));
}

std::optional<AllocatorBox> device_kv_allocator(SessionRef session) {
  using dovra::support::EventLevel;
  constexpr const char* kTarget = "talvo_ort::session";
  const OrtSessionHandle& s = *session.session;
  bool declared = false;
  for (const auto& p : s.providers()) declared = declared || p.identity.capabilities.count("device_kv") != 0;
  if (!declared || !s.settings().device_kv) return std::nullopt;
  auto info = create_webgpu_memory_info();
  if (!info) {
    log_event(EventLevel::Warn, kTarget,
                               fmt::format("WebGPU device memory info unavailable ({}); using CPU KV buffers",
                                           info.error().display()));
    return std::nullopt;
  }
  auto allocator = OrtAllocatorHandle::session_device(std::move(session), std::move(*info));
  if (!allocator) {
    log_event(
        EventLevel::Warn, kTarget,
        fmt::format("Could not create WebGPU device KV allocator ({}); falling back to CPU KV buffers",
                    allocator.error().display()));
    return std::nullopt;
  }
  log_event(EventLevel::Warn, kTarget,
                             "TALVO_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator "
                             "(EXPERIMENTAL; ORT 1.27 WebGPU may segfault during multi-step decode)");
  return std::move(*allocator);
}

}  // namespace talvo::ort
