#include "dovra-ep-api/device_buffer.hpp"

#include "dovra-support/panic.hpp"

namespace dovra::ep {

bool is_host_visible(const DeviceType& t) {
  return t.kind == DeviceType::Kind::Cpu || t.kind == DeviceType::Kind::Mlx;
}

DeviceBuffer DeviceBuffer::from_raw_parts(void* data, DeviceId device, uint64_t len, uint64_t align,
                                          std::shared_ptr<BufferReleaser> releaser) {
  if (data == nullptr) support::panic("DeviceBuffer::from_raw_parts: null pointer");
  DOVRA_ASSERT(releaser != nullptr, "DeviceBuffer::from_raw_parts: an owned buffer needs a releaser");
  DeviceBuffer b(BufferOwnership::Owned, static_cast<std::byte*>(data), device, len, align);
  b.releaser_ = std::move(releaser);
  return b;
}

DeviceBuffer DeviceBuffer::from_borrowed_parts(void* data, DeviceId device, uint64_t len,
                                               uint64_t align) {
  if (data == nullptr) support::panic("DeviceBuffer::from_borrowed_parts: null pointer");
  return DeviceBuffer(BufferOwnership::Borrowed, static_cast<std::byte*>(data), device, len, align);
}

DeviceBuffer DeviceBuffer::from_binding(BufferOwnership kind, std::unique_ptr<BindingOwner> owner,
                                        void* data, DeviceId device, uint64_t len, uint64_t align) {
  DOVRA_ASSERT(kind == BufferOwnership::PreparedRelease || kind == BufferOwnership::OwningAllocation,
               "DeviceBuffer::from_binding: not a binding-issued ownership kind");
  DOVRA_ASSERT(owner != nullptr, "DeviceBuffer::from_binding: missing owner");
  if (data == nullptr) support::panic("DeviceBuffer::from_binding: null pointer");
  DeviceBuffer b(kind, static_cast<std::byte*>(data), device, len, align);
  b.owner_ = std::move(owner);
  return b;
}

DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : ownership_(other.ownership_),
      data_(std::exchange(other.data_, nullptr)),
      len_(other.len_),
      align_(other.align_),
      device_(other.device_),
      releaser_(std::move(other.releaser_)),
      owner_(std::move(other.owner_)) {}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    ownership_ = other.ownership_;
    data_ = std::exchange(other.data_, nullptr);
    len_ = other.len_;
    align_ = other.align_;
    device_ = other.device_;
    releaser_ = std::move(other.releaser_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void DeviceBuffer::reset() noexcept {
  if (data_ != nullptr && ownership_ == BufferOwnership::Owned && releaser_)
    releaser_->release(data_, len_, align_);
  data_ = nullptr;
  releaser_.reset();
  owner_.reset();
}

std::byte* DeviceBuffer::into_raw() && {
  if (ownership_ == BufferOwnership::PreparedRelease ||
      ownership_ == BufferOwnership::OwningAllocation) {
    DeviceBuffer doomed(std::move(*this));  // its owner is released as the fault propagates
    support::panic(
        "DeviceBuffer::into_raw: this buffer carries a binding-issued owning allocation, so "
        "returning the raw pointer alone would bypass binding-identity and allocation-generation "
        "validation on release. Use into_raw_with_owner or into_bound_owner.");
  }
  releaser_.reset();
  return std::exchange(data_, nullptr);
}

std::pair<std::byte*, std::unique_ptr<BindingOwner>> DeviceBuffer::into_raw_with_owner() && {
  releaser_.reset();
  return {std::exchange(data_, nullptr), std::move(owner_)};
}

}  // namespace dovra::ep
