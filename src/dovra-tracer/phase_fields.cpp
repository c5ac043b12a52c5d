#include "dovra-tracer/phase_fields.hpp"

#include <algorithm>

namespace dovra::tracer {

FieldValue::FieldValue(PhaseFields v) : v_(std::make_shared<const PhaseFields>(std::move(v))) {}

const PhaseFields* FieldValue::as_object() const {
  auto* p = std::get_if<std::shared_ptr<const PhaseFields>>(&v_);
  return p ? p->get() : nullptr;
}

bool operator==(const FieldValue& a, const FieldValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (const PhaseFields* x = a.as_object()) return *x == *b.as_object();
  return a.v_ == b.v_;
}

void PhaseFields::insert(std::string key, FieldValue value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it != entries_.end())
    it->second = std::move(value);
  else
    entries_.emplace_back(std::move(key), std::move(value));
}

void PhaseFields::merge(const PhaseFields& other) {
  for (const Entry& e : other.entries_) insert(e.first, e.second);
}

const FieldValue* PhaseFields::get(std::string_view key) const {
  for (const Entry& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

std::vector<std::string> PhaseFields::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace dovra::tracer
