#include "talvo-json/writer.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "talvo-json/text_forms.hpp"

namespace talvo::json {
namespace {

void write_number(const JsonNumber& n, std::string& out) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", n.u64()); return;
    case JsonNumber::Kind::Signed: fmt::format_to(std::back_inserter(out), "{}", n.i64()); return;
    case JsonNumber::Kind::Float:
      out += std::isfinite(n.f64()) ? float_text(n.f64()) : "null";
      return;
  }
}

// One open array or object and the next of its children to write.
struct Frame {
  const JsonValue* container;
  size_t next = 0;
};

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

void write_json(const JsonValue& value, std::string& out) {
  std::vector<Frame> open;
  const JsonValue* v = &value;
  for (;;) {
    // Write `v`; a non-empty container is opened instead and its children follow.
    switch (v->kind()) {
      case JsonValue::Kind::Null: out += "null"; break;
      case JsonValue::Kind::Bool: out += v->as_bool() ? "true" : "false"; break;
      case JsonValue::Kind::Number: write_number(v->as_number(), out); break;
      case JsonValue::Kind::String: write_json_string(v->as_string(), out); break;
      case JsonValue::Kind::Array:
        out += '[';
        open.push_back(Frame{v});
        break;
      case JsonValue::Kind::Object:
        out += '{';
        open.push_back(Frame{v});
        break;
    }
    // Find the next child to write, closing the containers that are done.
    v = nullptr;
    while (!open.empty() && v == nullptr) {
      Frame& f = open.back();
      if (f.container->is_array()) {
        const JsonArray& a = f.container->as_array();
        if (f.next == a.size()) {
          out += ']';
          open.pop_back();
          continue;
        }
        if (f.next > 0) out += ',';
        v = &a[f.next++];
      } else {
        const JsonObject& o = f.container->as_object();
        if (f.next == o.size()) {
          out += '}';
          open.pop_back();
          continue;
        }
        if (f.next > 0) out += ',';
        write_json_string(o[f.next].key, out);
        out += ':';
        v = &o[f.next++].value;
      }
    }
    if (v == nullptr) return;
  }
}

std::string write_json(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace talvo::json
