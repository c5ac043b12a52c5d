// Slot arenas addressed by 32-bit ids, reusing the most recently freed id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ir {

// `T` has an `id` field of type `Id`; the arena keeps it equal to the slot.
template <class T, class Id>
class Arena {
 public:
  // Ids are 32-bit, so at most 2^32 slots; the cap is lowered only in tests.
  static constexpr uint64_t kMaxSlots = uint64_t{1} << 32;

  Arena() = default;
  explicit Arena(uint64_t max_slots) : max_slots_(max_slots) {}

  // Stores the record under a new id: the last freed one, else a new slot.
  // Running out of 32-bit ids is an internal fault, never a wrap.
  Id insert(T record) {
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      DOVRA_ASSERT(slots_.size() < max_slots_, "arena exhausted: no 32-bit id left");
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    record.id = Id(index);
    slots_[index].emplace(std::move(record));
    ++len_;
    return Id(index);
  }

  // Takes the record out; empty for an out-of-range id or a vacant slot.
  std::optional<T> remove(Id id) {
    if (id.value >= slots_.size()) return std::nullopt;
    std::optional<T> taken = std::move(slots_[id.value]);
    slots_[id.value].reset();
    if (taken) {
      free_.push_back(id.value);
      --len_;
    }
    return taken;
  }

  bool contains(Id id) const { return id.value < slots_.size() && slots_[id.value].has_value(); }
  T* get(Id id) { return contains(id) ? &*slots_[id.value] : nullptr; }
  const T* get(Id id) const { return contains(id) ? &*slots_[id.value] : nullptr; }

  // Puts a record back into a live slot under the same id.
  void replace(Id id, T record) {
    DOVRA_ASSERT(contains(id), "arena replace: id not live");
    record.id = id;
    slots_[id.value].emplace(std::move(record));
  }

  size_t len() const { return len_; }
  size_t slot_count() const { return slots_.size(); }
  const std::vector<uint32_t>& free_list() const { return free_; }
  const std::vector<std::optional<T>>& slots() const { return slots_; }

  // Calls f(record) for every live record in increasing id order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s) f(*s);
  }
  template <class F>
  void for_each_mut(F&& f) {
    for (auto& s : slots_)
      if (s) f(*s);
  }
  // The ids of live records, ascending.
  std::vector<Id> ids() const {
    std::vector<Id> out;
    out.reserve(len_);
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) out.push_back(Id(static_cast<uint32_t>(i)));
    return out;
  }

  friend void debug_write(std::string& out, const Arena& a) {
    support::DebugStruct(out, "Arena")
        .field("slots", a.slots_)
        .field("free", a.free_)
        .field("len", a.len_)
        .field("_marker", support::RawText{"PhantomData"})
        .finish();
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::vector<uint32_t> free_;
  size_t len_ = 0;
  uint64_t max_slots_ = kMaxSlots;
};

}  // namespace dovra::ir
