#include "talvo-json/json_value.hpp"

#include <utility>

#include "dovra-support/panic.hpp"

namespace talvo::json {

double JsonNumber::to_f64() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Float: return f_;
  }
  return f_;
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonNumber::Kind::Unsigned: return a.u_ == b.u_;
    case JsonNumber::Kind::Signed: return a.i_ == b.i_;
    case JsonNumber::Kind::Float: return a.f_ == b.f_;
  }
  return false;
}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue::JsonValue(JsonArray a) : v_(std::move(a)) {}
JsonValue::JsonValue(JsonObject o) : v_(std::move(o)) {}

// ---- destruction, copy and comparison without recursion --------------------

bool JsonValue::holds_nested_container() const {
  auto nested = [](const JsonValue& c) {
    return (c.is_array() && !c.as_array().empty()) || (c.is_object() && !c.as_object().empty());
  };
  if (const auto* a = std::get_if<JsonArray>(&v_)) {
    for (const JsonValue& c : *a)
      if (nested(c)) return true;
  } else if (const auto* o = std::get_if<JsonObject>(&v_)) {
    for (const JsonMember& m : o->members_)
      if (nested(m.value)) return true;
  }
  return false;
}

void JsonValue::detach_nested(std::vector<JsonValue>& out) {
  auto take = [&out](JsonValue& c) {
    if ((c.is_array() && !c.as_array().empty()) || (c.is_object() && !c.as_object().empty()))
      out.push_back(std::move(c));
  };
  if (auto* a = std::get_if<JsonArray>(&v_)) {
    for (JsonValue& c : *a) take(c);
  } else if (auto* o = std::get_if<JsonObject>(&v_)) {
    for (JsonMember& m : o->members_) take(m.value);
  }
}

JsonValue::~JsonValue() {
  if (!holds_nested_container()) return;
  // Every container below this one is moved onto a work list and taken apart
  // there, so each destructor that runs sees only leaves.
  std::vector<JsonValue> pending;
  detach_nested(pending);
  while (!pending.empty()) {
    JsonValue next = std::move(pending.back());
    pending.pop_back();
    next.detach_nested(pending);
  }
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    JsonValue old(std::move(*this));  // torn down iteratively when it leaves scope
    v_ = std::move(other.v_);
  }
  return *this;
}

JsonValue::JsonValue(const JsonValue& other) {
  std::vector<std::pair<const JsonValue*, JsonValue*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    switch (from->kind()) {
      case Kind::Array: {
        const JsonArray& src = from->as_array();
        to->v_ = JsonArray(src.size());
        JsonArray& dst = to->as_array();
        for (size_t i = 0; i < src.size(); ++i) work.emplace_back(&src[i], &dst[i]);
        break;
      }
      case Kind::Object: {
        const JsonObject& src = from->as_object();
        JsonObject copy;
        copy.members_.resize(src.size());
        for (size_t i = 0; i < src.size(); ++i) copy.members_[i].key = src.members_[i].key;
        to->v_ = std::move(copy);
        JsonObject& dst = to->as_object();
        for (size_t i = 0; i < src.size(); ++i) work.emplace_back(&src.members_[i].value, &dst.members_[i].value);
        break;
      }
      case Kind::Null: to->v_ = std::monostate{}; break;
      case Kind::Bool: to->v_ = std::get<bool>(from->v_); break;
      case Kind::Number: to->v_ = std::get<JsonNumber>(from->v_); break;
      case Kind::String: to->v_ = std::get<std::string>(from->v_); break;
    }
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case JsonValue::Kind::Null: break;
      case JsonValue::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case JsonValue::Kind::Number:
        if (!(x->as_number() == y->as_number())) return false;
        break;
      case JsonValue::Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case JsonValue::Kind::Array: {
        const JsonArray& xa = x->as_array();
        const JsonArray& ya = y->as_array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case JsonValue::Kind::Object: {
        const JsonObject& xo = x->as_object();
        const JsonObject& yo = y->as_object();
        if (xo.size() != yo.size()) return false;
        for (const JsonMember& m : xo) {
          const JsonValue* other = yo.find(m.key);
          if (other == nullptr) return false;
          work.emplace_back(&m.value, other);
        }
        break;
      }
    }
  }
  return true;
}

// ---- accessors ----------------------------------------------------------------

namespace {
[[noreturn]] void wrong_kind(const char* wanted) {
  dovra::support::panic(std::string("JSON value is not ") + wanted);
}
}  // namespace

bool JsonValue::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind("a boolean");
}
const JsonNumber& JsonValue::as_number() const {
  if (const auto* n = std::get_if<JsonNumber>(&v_)) return *n;
  wrong_kind("a number");
}
const std::string& JsonValue::as_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("a string");
}
std::string& JsonValue::as_string() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("a string");
}
const JsonArray& JsonValue::as_array() const {
  if (const auto* a = std::get_if<JsonArray>(&v_)) return *a;
  wrong_kind("an array");
}
JsonArray& JsonValue::as_array() {
  if (auto* a = std::get_if<JsonArray>(&v_)) return *a;
  wrong_kind("an array");
}
const JsonObject& JsonValue::as_object() const {
  if (const auto* o = std::get_if<JsonObject>(&v_)) return *o;
  wrong_kind("an object");
}
JsonObject& JsonValue::as_object() {
  if (auto* o = std::get_if<JsonObject>(&v_)) return *o;
  wrong_kind("an object");
}

}  // namespace talvo::json
