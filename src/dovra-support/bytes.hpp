// An immutable byte string that is cheap to copy and can borrow.
//
// Tensor payloads are large and graphs are cloned often. `Bytes` either owns
// its buffer (shared between copies) or views memory that someone else owns
// (a model buffer, a mapped file), keeping that owner alive through a shared
// reference. Copies never copy the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::support {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's contents.
  explicit Bytes(std::vector<uint8_t> owned);
  // Copies the given bytes into a new owned buffer.
  static Bytes copy_of(const void* data, size_t size);
  static Bytes copy_of(std::string_view s) { return copy_of(s.data(), s.size()); }
  // Views [data, data + size) while `keep_alive` is held.
  static Bytes borrowed(std::shared_ptr<const void> keep_alive, const uint8_t* data, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // A view of part of this buffer that keeps the same owner alive.
  Bytes slice(size_t offset, size_t length) const;
  // True when the payload lies in memory this object does not own privately
  // (a borrowed view), which callers use to check that nothing was copied.
  bool is_borrowed() const { return borrowed_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool borrowed_ = false;
};

// Debug form: the bytes as a list of decimal numbers.
void debug_write(std::string& out, const Bytes& b);

}  // namespace dovra::support
