// Tables keyed by value id, held densely by id.
//
// Value ids are indices into the graph's value arena, so a table that holds
// one slot per id answers a lookup with an index instead of a hash, and a
// step's operand ids are its slots. The interface is the subset of the
// standard unordered containers the executor uses; iteration runs in
// ascending id order. Slots live in chunks that never move, so references
// to entries stay valid while other ids are added, as they do in a
// node-based map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dovra-ir/ids.hpp"

namespace dovra::session {

template <class T>
class ValueMap {
 public:
  using key_type = ir::ValueId;
  using mapped_type = T;
  using value_type = std::pair<const ir::ValueId, T>;

 private:
  using Slot = std::optional<value_type>;
  // Slots come in chunks of a power-of-two size, made when first needed and
  // never moved: an id finds its slot with a shift and a mask.
  static constexpr uint32_t kChunkBits = 6;
  static constexpr uint32_t kChunk = uint32_t{1} << kChunkBits;
  using Chunk = std::array<Slot, kChunk>;

  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const ValueMap, ValueMap>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ValueMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    Iter(Map* map, size_t at) : map_(map), at_(at) { skip(); }
    // A mutable iterator converts to a const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : map_(other.map_), at_(other.at_) {}

    reference operator*() const { return **map_->slot_at(at_); }
    pointer operator->() const { return &**map_->slot_at(at_); }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    friend class ValueMap;
    template <bool>
    friend class Iter;
    void skip() {
      const size_t end = map_->capacity();
      while (at_ < end) {
        const Slot* s = map_->slot_at(at_);
        if (s == nullptr) {
          at_ = (at_ | (kChunk - 1)) + 1;  // the whole chunk is empty
          continue;
        }
        if (s->has_value()) return;
        ++at_;
      }
      at_ = end;
    }
    Map* map_ = nullptr;
    size_t at_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ValueMap() = default;
  ValueMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) insert_or_assign(e.first, e.second);
  }
  template <class It>
  ValueMap(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  ValueMap(const ValueMap& other) {
    for (const value_type& e : other) try_emplace(e.first, e.second);
  }
  ValueMap(ValueMap&& other) noexcept : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
  }
  ValueMap& operator=(const ValueMap& other) {
    if (this != &other) {
      clear();
      for (const value_type& e : other) try_emplace(e.first, e.second);
    }
    return *this;
  }
  ValueMap& operator=(ValueMap&& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
    other.clear();
    return *this;
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, capacity()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, capacity()); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry of `v`, or null: the lookup the hot paths use.
  T* get(ir::ValueId v) {
    Slot* s = slot_at(v.value);
    return s != nullptr && s->has_value() ? &(*s)->second : nullptr;
  }
  const T* get(ir::ValueId v) const { return const_cast<ValueMap*>(this)->get(v); }

  bool contains(ir::ValueId v) const { return get(v) != nullptr; }
  size_t count(ir::ValueId v) const { return contains(v) ? 1 : 0; }
  iterator find(ir::ValueId v) { return contains(v) ? iterator(this, v.value) : end(); }
  const_iterator find(ir::ValueId v) const { return contains(v) ? const_iterator(this, v.value) : end(); }
  T& at(ir::ValueId v) {
    if (T* t = get(v)) return *t;
    throw std::out_of_range("ValueMap::at");
  }
  const T& at(ir::ValueId v) const { return const_cast<ValueMap*>(this)->at(v); }
  T& operator[](ir::ValueId v) { return try_emplace(v).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(ir::ValueId v, Args&&... args) {
    Slot& s = grow_to(v);
    if (s.has_value()) return {iterator(this, v.value), false};
    s.emplace(std::piecewise_construct, std::forward_as_tuple(v), std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    return {iterator(this, v.value), true};
  }
  template <class U>
  std::pair<iterator, bool> insert_or_assign(ir::ValueId v, U&& value) {
    Slot& s = grow_to(v);
    if (s.has_value()) {
      s->second = std::forward<U>(value);
      return {iterator(this, v.value), false};
    }
    return try_emplace(v, std::forward<U>(value));
  }
  template <class U>
  std::pair<iterator, bool> emplace(ir::ValueId v, U&& value) {
    return try_emplace(v, std::forward<U>(value));
  }
  std::pair<iterator, bool> insert(value_type entry) { return try_emplace(entry.first, std::move(entry.second)); }

  size_t erase(ir::ValueId v) {
    Slot* s = slot_at(v.value);
    if (s == nullptr || !s->has_value()) return 0;
    s->reset();
    --size_;
    return 1;
  }
  iterator erase(const_iterator it) {
    const size_t at = it.at_;
    erase(ir::ValueId(static_cast<uint32_t>(at)));
    return iterator(this, at + 1);
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  friend bool operator==(const ValueMap& a, const ValueMap& b) {
    if (a.size_ != b.size_) return false;
    for (const value_type& e : a) {
      const T* other = b.get(e.first);
      if (other == nullptr || !(*other == e.second)) return false;
    }
    return true;
  }

 private:
  size_t capacity() const { return chunks_.size() * kChunk; }
  Slot* slot_at(size_t at) const {
    const size_t c = at >> kChunkBits;
    if (c >= chunks_.size() || !chunks_[c]) return nullptr;
    return &(*chunks_[c])[at & (kChunk - 1)];
  }
  Slot& grow_to(ir::ValueId v) {
    const size_t c = v.value >> kChunkBits;
    if (c >= chunks_.size()) chunks_.resize(c + 1);
    if (!chunks_[c]) chunks_[c] = std::make_unique<Chunk>();
    return (*chunks_[c])[v.value & (kChunk - 1)];
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

// Removes every entry `pred` holds for; returns how many went.
template <class T, class Pred>
size_t erase_if(ValueMap<T>& map, Pred pred) {
  size_t gone = 0;
  for (auto it = map.begin(); it != map.end();) {
    if (pred(*it)) {
      it = map.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

// A set of value ids, held densely by id.
class ValueSet {
  using Map = ValueMap<bool>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ir::ValueId;
    using difference_type = std::ptrdiff_t;
    using pointer = const ir::ValueId*;
    using reference = const ir::ValueId&;

    const_iterator() = default;
    explicit const_iterator(Map::const_iterator at) : at_(at) {}
    reference operator*() const { return at_->first; }
    pointer operator->() const { return &at_->first; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    Map::const_iterator at_;
  };
  using iterator = const_iterator;

  ValueSet() = default;
  ValueSet(std::initializer_list<ir::ValueId> ids) {
    for (ir::ValueId v : ids) insert(v);
  }
  template <class It>
  ValueSet(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(ir::ValueId v) const { return map_.contains(v); }
  size_t count(ir::ValueId v) const { return map_.count(v); }
  std::pair<const_iterator, bool> insert(ir::ValueId v) {
    auto [it, fresh] = map_.try_emplace(v, true);
    return {const_iterator(it), fresh};
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  size_t erase(ir::ValueId v) { return map_.erase(v); }
  void clear() { map_.clear(); }
  friend bool operator==(const ValueSet& a, const ValueSet& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

}  // namespace dovra::session
