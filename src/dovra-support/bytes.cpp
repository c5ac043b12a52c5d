#include "dovra-support/bytes.hpp"

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::support {

Bytes::Bytes(std::vector<uint8_t> owned) {
  auto holder = std::make_shared<std::vector<uint8_t>>(std::move(owned));
  data_ = holder->data();
  size_ = holder->size();
  owner_ = std::move(holder);
}

Bytes Bytes::copy_of(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return Bytes(std::vector<uint8_t>(p, p + size));
}

Bytes Bytes::borrowed(std::shared_ptr<const void> keep_alive, const uint8_t* data, size_t size) {
  Bytes b;
  b.owner_ = std::move(keep_alive);
  b.data_ = data;
  b.size_ = size;
  b.borrowed_ = true;
  return b;
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  DOVRA_ASSERT(offset <= size_ && length <= size_ - offset, "byte slice out of range");
  Bytes b = *this;
  b.data_ = data_ + offset;
  b.size_ = length;
  return b;
}

void debug_write(std::string& out, const Bytes& b) {
  debug_write_list(out, b.data(), b.data() + b.size());
}

}  // namespace dovra::support
