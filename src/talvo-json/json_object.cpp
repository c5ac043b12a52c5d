// JsonObject: members in insertion order, found through a hash index once
// the object is large enough for a linear scan to cost more than hashing.
#include <cstring>
#include <random>

#include "dovra-support/panic.hpp"
#include "talvo-json/json_value.hpp"

namespace talvo::json {
namespace {

// Objects up to this many members are searched linearly and carry no index.
constexpr size_t kLinearLimit = 8;

// Keys come from untrusted documents, so the hash is keyed with a per-process
// random seed: colliding keys cannot be prepared in advance.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9e3779b97f4a7c15ull;
  }();
  return seed;
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

uint64_t hash_key(std::string_view key, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size();
  uint64_t h = seed ^ (n * 0xa0761d6478bd642full);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w, 0xe7037ed1a0b428dbull);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return mix(h ^ tail ^ (static_cast<uint64_t>(n) << 56), 0x8ebc6af09c88c6e3ull);
}

}  // namespace

// Open addressing. A slot holds the member's position plus one in its low 32
// bits (zero is empty) and the upper half of its key's hash in the high 32,
// so most mismatches are told apart without touching the member.
struct JsonObject::KeyIndex {
  std::vector<uint64_t> slots;
  uint64_t seed = process_seed();

  size_t mask() const { return slots.size() - 1; }
};

JsonObject::JsonObject() = default;
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

JsonObject::JsonObject(const JsonObject& other) {
  // Each member value copies its own subtree without recursion.
  members_.reserve(other.members_.size());
  for (const JsonMember& m : other.members_) members_.push_back(JsonMember{m.key, JsonValue(m.value)});
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) *this = JsonObject(other);
  return *this;
}

size_t JsonObject::size() const { return members_.size(); }
bool JsonObject::empty() const { return members_.empty(); }
void JsonObject::reserve(size_t n) { members_.reserve(n); }

const JsonMember* JsonObject::begin() const { return members_.data(); }
const JsonMember* JsonObject::end() const { return members_.data() + members_.size(); }
const JsonMember& JsonObject::operator[](size_t i) const { return members_[i]; }

void JsonObject::index_member(size_t position) const {
  const uint64_t h = hash_key(members_[position].key, index_->seed);
  const uint64_t entry = (h & 0xffffffff00000000ull) | (position + 1);
  for (size_t s = h & index_->mask();; s = (s + 1) & index_->mask()) {
    if (index_->slots[s] == 0) {
      index_->slots[s] = entry;
      return;
    }
  }
}

size_t JsonObject::position_of(std::string_view key) const {
  const size_t n = members_.size();
  if (n <= kLinearLimit) {
    for (size_t i = 0; i < n; ++i)
      if (members_[i].key == key) return i;
    return n;
  }
  if (n > UINT32_MAX - 1) dovra::support::panic("JSON object has too many members to index");
  // Keep the table at most half full; rebuild when the members outgrew it.
  if (!index_ || index_->slots.size() < 2 * n) {
    if (!index_) index_ = std::make_unique<KeyIndex>();
    size_t cap = 16;
    while (cap < 4 * n) cap *= 2;
    index_->slots.assign(cap, 0);
    for (size_t i = 0; i < n; ++i) index_member(i);
  }
  const uint64_t h = hash_key(key, index_->seed);
  const uint64_t tag = h & 0xffffffff00000000ull;
  for (size_t s = h & index_->mask();; s = (s + 1) & index_->mask()) {
    const uint64_t slot = index_->slots[s];
    if (slot == 0) return n;
    if ((slot & 0xffffffff00000000ull) != tag) continue;
    const size_t position = static_cast<size_t>(slot & 0xffffffffu) - 1;
    if (members_[position].key == key) return position;
  }
}

const JsonValue* JsonObject::find(std::string_view key) const {
  size_t i = position_of(key);
  return i < members_.size() ? &members_[i].value : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  size_t i = position_of(key);
  return i < members_.size() ? &members_[i].value : nullptr;
}

bool JsonObject::insert_or_assign(std::string key, JsonValue value) {
  size_t i = position_of(key);
  if (i < members_.size()) {
    members_[i].value = std::move(value);
    return false;
  }
  members_.push_back(JsonMember{std::move(key), std::move(value)});
  // An index that still has room takes the new member; otherwise the next
  // lookup rebuilds it at twice the size.
  if (index_ && index_->slots.size() >= 2 * members_.size()) index_member(members_.size() - 1);
  return true;
}

std::vector<JsonMember> JsonObject::take_members() {
  index_.reset();
  std::vector<JsonMember> out = std::move(members_);
  members_.clear();
  return out;
}

}  // namespace talvo::json
