// Insertion-ordered fields of a phase record, with JSON-shaped values.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dovra::tracer {

class PhaseFields;

// null, boolean, number (u64, i64 or f64), text, array or object. A signed
// number that is not negative is kept as unsigned.
class FieldValue {
 public:
  using Array = std::vector<FieldValue>;
  FieldValue() = default;
  FieldValue(bool v) : v_(v) {}
  FieldValue(uint64_t v) : v_(v) {}
  FieldValue(int64_t v) {
    if (v >= 0)
      v_ = static_cast<uint64_t>(v);
    else
      v_ = v;
  }
  FieldValue(double v) : v_(v) {}
  FieldValue(std::string v) : v_(std::move(v)) {}
  FieldValue(const char* v) : v_(std::string(v)) {}
  FieldValue(Array v) : v_(std::move(v)) {}
  FieldValue(PhaseFields v);

  bool is_null() const { return v_.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const uint64_t* as_u64() const { return std::get_if<uint64_t>(&v_); }
  const int64_t* as_i64() const { return std::get_if<int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  const std::string* as_str() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const PhaseFields* as_object() const;

  friend bool operator==(const FieldValue& a, const FieldValue& b);

 private:
  // Objects are held through a pointer: PhaseFields holds FieldValues.
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array,
               std::shared_ptr<const PhaseFields>>
      v_;
};

class PhaseFields {
 public:
  using Entry = std::pair<std::string, FieldValue>;

  PhaseFields() = default;

  // Replaces an existing key in place; appends a new one.
  void insert(std::string key, FieldValue value);
  // Inserts every entry of `other`, in its order, by the same rule.
  void merge(const PhaseFields& other);

  PhaseFields&& with_str(std::string key, std::string value) && {
    insert(std::move(key), FieldValue(std::move(value)));
    return std::move(*this);
  }
  PhaseFields&& with_u64(std::string key, uint64_t value) && {
    insert(std::move(key), FieldValue(value));
    return std::move(*this);
  }
  PhaseFields&& with_bool(std::string key, bool value) && {
    insert(std::move(key), FieldValue(value));
    return std::move(*this);
  }
  // A float that is not finite is stored as null.
  PhaseFields&& with_f64(std::string key, double value) && {
    insert(std::move(key), std::isfinite(value) ? FieldValue(value) : FieldValue());
    return std::move(*this);
  }
  PhaseFields&& with_bytes(uint64_t n) && {
    insert("bytes", FieldValue(n));
    return std::move(*this);
  }

  const FieldValue* get(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> keys() const;

  friend bool operator==(const PhaseFields&, const PhaseFields&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace dovra::tracer
