#include "dovra-dlpack/exchange.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "dovra-support/panic.hpp"

namespace dovra::dlpack {
namespace {

// The private part of an export block, read only by the deleter.
struct ExportContext {
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  std::unique_ptr<ExportOwner> owner;
};

// The managed tensor sits at a fixed distance from the block's start.
constexpr size_t kContextBytes = 64;
static_assert(sizeof(ExportContext) <= kContextBytes);

void check_geometry(std::unique_ptr<ExportOwner>& owner, ExportDesc& desc) {
  const size_t ndim = desc.shape.size();
  std::string fault;
  if (ndim > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fault = fmt::format("DLPack ndim exceeds i32::MAX: {}", ndim);
  } else if (!desc.strides.empty() && desc.strides.size() != ndim) {
    fault = fmt::format("DLPack strides length ({}) must equal shape length ({})",
                        desc.strides.size(), ndim);
  }
  if (fault.empty()) return;
  owner.reset();
  desc.shape = {};
  desc.strides = {};
  support::panic(fault);
}

void fill(DLTensor& t, ExportContext& ctx, const ExportDesc& desc) {
  t.data = desc.data;
  t.device = desc.device;
  t.ndim = static_cast<int32_t>(ctx.shape.size());
  t.dtype = desc.dtype;
  t.shape = ctx.shape.data();
  t.strides = ctx.strides.empty() ? nullptr : ctx.strides.data();
  t.byte_offset = desc.byte_offset;
}

template <class Managed>
Managed* build(std::unique_ptr<ExportOwner> owner, ExportDesc desc) {
  check_geometry(owner, desc);
  void* block = ::operator new(kContextBytes + sizeof(Managed), std::align_val_t{8});
  auto* ctx = new (block) ExportContext{std::move(desc.shape), std::move(desc.strides), std::move(owner)};
  auto* managed = new (static_cast<char*>(block) + kContextBytes) Managed{};
  fill(managed->dl_tensor, *ctx, desc);
  managed->manager_ctx = block;
  return managed;
}

void free_block(void* block) noexcept {
  if (block == nullptr) return;
  static_cast<ExportContext*>(block)->~ExportContext();
  ::operator delete(block, std::align_val_t{8});
}

DLPackTensorView read(const DLTensor& t) {
  DLPackTensorView v;
  v.data = t.data;
  v.device = t.device;
  v.byte_offset = t.byte_offset;
  v.dtype = t.dtype;
  v.ndim = t.ndim;
  if (t.ndim > 0 && t.shape != nullptr) v.shape = {t.shape, static_cast<size_t>(t.ndim)};
  if (t.ndim > 0 && t.strides != nullptr) v.strides = std::span<const int64_t>(t.strides, t.ndim);
  return v;
}

}  // namespace

DLManagedTensor* export_dltensor(std::unique_ptr<ExportOwner> owner, ExportDesc desc) {
  auto* t = build<DLManagedTensor>(std::move(owner), std::move(desc));
  t->deleter = &dltensor_deleter;
  return t;
}

DLManagedTensorVersioned* export_dltensor_versioned(std::unique_ptr<ExportOwner> owner,
                                                    ExportDesc desc, uint8_t flags) {
  auto* t = build<DLManagedTensorVersioned>(std::move(owner), std::move(desc));
  t->version = {kMajorVersion, kMinorVersion};
  t->flags = flags;
  t->deleter = &dltensor_versioned_deleter;
  return t;
}

extern "C" void dltensor_deleter(DLManagedTensor* self) noexcept {
  if (self != nullptr) free_block(self->manager_ctx);
}

extern "C" void dltensor_versioned_deleter(DLManagedTensorVersioned* self) noexcept {
  if (self != nullptr) free_block(self->manager_ctx);
}

void call_dltensor_deleter(DLManagedTensor* t) noexcept {
  if (t != nullptr && t->deleter != nullptr) t->deleter(t);
}

void call_dltensor_versioned_deleter(DLManagedTensorVersioned* t) noexcept {
  if (t != nullptr && t->deleter != nullptr) t->deleter(t);
}

DLPackTensorView read_dltensor(const DLManagedTensor* t) { return read(t->dl_tensor); }
DLPackTensorView read_dltensor_versioned(const DLManagedTensorVersioned* t) {
  return read(t->dl_tensor);
}

}  // namespace dovra::dlpack
