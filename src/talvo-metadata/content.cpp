#include "talvo-metadata/content.hpp"

#include <algorithm>
#include <utility>

#include "dovra-support/panic.hpp"
#include "talvo-json/text_forms.hpp"
#include "talvo-metadata/yaml_scalar.hpp"

namespace talvo::metadata {

namespace {

constexpr size_t kString = 5;
constexpr size_t kBytes = 6;

bool is_nested(const Content& c) {
  return (c.kind() == Content::Kind::Seq && !c.as_seq().empty()) ||
         (c.kind() == Content::Kind::Map && !c.as_map().empty());
}

}  // namespace

Content::Content() = default;
Content::Content(Value v) : v_(std::move(v)) {}
Content Content::boolean(bool b) { return Content(Value(std::in_place_index<1>, b)); }
Content Content::u64(uint64_t v) { return Content(Value(std::in_place_index<2>, v)); }
Content Content::i64(int64_t v) { return Content(Value(std::in_place_index<3>, v)); }
Content Content::f64(double v) { return Content(Value(std::in_place_index<4>, v)); }
Content Content::string(std::string s) { return Content(Value(std::in_place_index<kString>, std::move(s))); }
Content Content::bytes(std::string b) { return Content(Value(std::in_place_index<kBytes>, std::move(b))); }
Content Content::seq(Seq items) { return Content(Value(std::in_place_index<7>, std::move(items))); }
Content Content::map(Map entries) { return Content(Value(std::in_place_index<8>, std::move(entries))); }

Content::Content(Content&& other) noexcept = default;

Content& Content::operator=(Content&& other) noexcept {
  if (this != &other) {
    Content old(std::move(*this));  // torn down iteratively when it leaves scope
    v_ = std::move(other.v_);
  }
  return *this;
}

bool Content::holds_nested() const {
  if (const auto* s = std::get_if<Seq>(&v_)) return std::any_of(s->begin(), s->end(), is_nested);
  if (const auto* m = std::get_if<Map>(&v_)) {
    return std::any_of(m->begin(), m->end(),
                       [](const ContentEntry& e) { return is_nested(e.key) || is_nested(e.value); });
  }
  return false;
}

void Content::detach_nested(std::vector<Content>& out) {
  auto take = [&out](Content& c) {
    if (is_nested(c)) out.push_back(std::move(c));
  };
  if (auto* s = std::get_if<Seq>(&v_)) {
    for (Content& c : *s) take(c);
  } else if (auto* m = std::get_if<Map>(&v_)) {
    for (ContentEntry& e : *m) {
      take(e.key);
      take(e.value);
    }
  }
}

Content::~Content() {
  if (!holds_nested()) return;
  std::vector<Content> pending;
  detach_nested(pending);
  while (!pending.empty()) {
    Content next = std::move(pending.back());
    pending.pop_back();
    next.detach_nested(pending);
  }
}

Content Content::clone() const {
  Content root;
  std::vector<std::pair<const Content*, Content*>> work{{this, &root}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    switch (from->kind()) {
      case Kind::Seq: {
        const Seq& src = from->as_seq();
        *to = Content::seq(Seq(src.size()));
        Seq& dst = to->as_seq();
        for (size_t i = 0; i < src.size(); ++i) work.emplace_back(&src[i], &dst[i]);
        break;
      }
      case Kind::Map: {
        const Map& src = from->as_map();
        *to = Content::map(Map(src.size()));
        Map& dst = to->as_map();
        for (size_t i = 0; i < src.size(); ++i) {
          work.emplace_back(&src[i].key, &dst[i].key);
          work.emplace_back(&src[i].value, &dst[i].value);
        }
        break;
      }
      case Kind::Unit: break;
      case Kind::Bool: *to = boolean(from->as_bool()); break;
      case Kind::U64: *to = u64(from->as_u64()); break;
      case Kind::I64: *to = i64(from->as_i64()); break;
      case Kind::F64: *to = f64(from->as_f64()); break;
      case Kind::String: *to = string(std::string(from->text())); break;
      case Kind::Bytes: *to = bytes(std::string(from->text())); break;
    }
  }
  return root;
}

bool Content::as_bool() const { return std::get<bool>(v_); }
uint64_t Content::as_u64() const { return std::get<uint64_t>(v_); }
int64_t Content::as_i64() const { return std::get<int64_t>(v_); }
double Content::as_f64() const { return std::get<double>(v_); }
const Content::Seq& Content::as_seq() const { return std::get<Seq>(v_); }
Content::Seq& Content::as_seq() { return std::get<Seq>(v_); }
const Content::Map& Content::as_map() const { return std::get<Map>(v_); }
Content::Map& Content::as_map() { return std::get<Map>(v_); }

std::string_view Content::text() const {
  if (v_.index() == kString) return std::get<kString>(v_);
  return std::get<kBytes>(v_);
}

std::string& Content::text_storage() {
  if (v_.index() == kString) return std::get<kString>(v_);
  return std::get<kBytes>(v_);
}

bool operator==(const Content& a, const Content& b) {
  std::vector<std::pair<const Content*, const Content*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Content::Kind::Unit: break;
      case Content::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Content::Kind::U64:
        if (x->as_u64() != y->as_u64()) return false;
        break;
      case Content::Kind::I64:
        if (x->as_i64() != y->as_i64()) return false;
        break;
      case Content::Kind::F64:
        if (x->as_f64() != y->as_f64()) return false;
        break;
      case Content::Kind::String:
      case Content::Kind::Bytes:
        if (x->text() != y->text()) return false;
        break;
      case Content::Kind::Seq: {
        if (x->as_seq().size() != y->as_seq().size()) return false;
        for (size_t i = 0; i < x->as_seq().size(); ++i) work.emplace_back(&x->as_seq()[i], &y->as_seq()[i]);
        break;
      }
      case Content::Kind::Map: {
        if (x->as_map().size() != y->as_map().size()) return false;
        for (size_t i = 0; i < x->as_map().size(); ++i) {
          work.emplace_back(&x->as_map()[i].key, &y->as_map()[i].key);
          work.emplace_back(&x->as_map()[i].value, &y->as_map()[i].value);
        }
        break;
      }
    }
  }
  return true;
}

Content content_from_json(json::JsonValue value) {
  using json::JsonValue;
  Content root;
  // Each job converts one value into its slot; containers get their slots
  // first and queue their members.
  std::vector<std::pair<JsonValue, Content*>> work;
  work.emplace_back(std::move(value), &root);
  while (!work.empty()) {
    auto [v, to] = std::move(work.back());
    work.pop_back();
    switch (v.kind()) {
      case JsonValue::Kind::Null: break;
      case JsonValue::Kind::Bool: *to = Content::boolean(v.as_bool()); break;
      case JsonValue::Kind::Number: {
        const json::JsonNumber& n = v.as_number();
        switch (n.kind()) {
          case json::JsonNumber::Kind::Unsigned: *to = Content::u64(n.u64()); break;
          case json::JsonNumber::Kind::Signed: *to = Content::i64(n.i64()); break;
          case json::JsonNumber::Kind::Float: *to = Content::f64(n.f64()); break;
        }
        break;
      }
      case JsonValue::Kind::String: *to = Content::string(std::move(v.as_string())); break;
      case JsonValue::Kind::Array: {
        json::JsonArray& items = v.as_array();
        *to = Content::seq(Content::Seq(items.size()));
        Content::Seq& slots = to->as_seq();
        for (size_t i = 0; i < items.size(); ++i) work.emplace_back(std::move(items[i]), &slots[i]);
        break;
      }
      case JsonValue::Kind::Object: {
        std::vector<json::JsonMember> members = v.as_object().take_members();
        *to = Content::map(Content::Map(members.size()));
        Content::Map& slots = to->as_map();
        for (size_t i = 0; i < members.size(); ++i) {
          slots[i].key = Content::string(std::move(members[i].key));
          work.emplace_back(std::move(members[i].value), &slots[i].value);
        }
        break;
      }
    }
  }
  return root;
}

std::string describe_content(const Content& c, Dialect dialect) {
  switch (c.kind()) {
    case Content::Kind::Unit: return dialect == Dialect::Json ? "null" : "unit value";
    case Content::Kind::Bool: return c.as_bool() ? "boolean `true`" : "boolean `false`";
    case Content::Kind::U64: return FoundInteger::from_u64(c.as_u64()).describe();
    case Content::Kind::I64: return FoundInteger::from_i64(c.as_i64()).describe();
    case Content::Kind::F64:
      if (dialect == Dialect::Json) return json::describe_number(json::JsonNumber::from_f64(c.as_f64()));
      return "floating point `" + yaml_float_text(c.as_f64()) + "`";
    case Content::Kind::String: return json::describe_string(c.text());
    case Content::Kind::Bytes: return "byte array";
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return {};
}

}  // namespace talvo::metadata
