#include "talvo-json/parse.hpp"

namespace talvo::json {

using dovra::support::err;
using dovra::support::ok;
namespace msg = messages;

namespace {

JsonResult<void> parse_array(JsonTextReader& r, JsonValue& out) {
  JsonArray items;
  bool first = true;
  auto body = [&]() -> JsonResult<void> {
    while (DOVRA_TRY(r.next_element(first))) {
      items.emplace_back();
      DOVRA_TRY(parse_json_value(r, items.back()));
    }
    return ok;
  }();
  r.leave();
  // The closing check runs even after a failed element; the element's
  // failure is the one reported.
  auto end = r.end_seq();
  if (!body) return err(r.fix_position(std::move(body).error()));
  if (!end) return end;
  out = JsonValue(std::move(items));
  return ok;
}

JsonResult<void> parse_object(JsonTextReader& r, JsonValue& out) {
  JsonObject members;
  bool first = true;
  auto body = [&]() -> JsonResult<void> {
    while (DOVRA_TRY(r.next_key(first))) {
      r.eat();
      std::string key(DOVRA_TRY(r.parse_str()));
      DOVRA_TRY(r.colon());
      JsonValue value;
      DOVRA_TRY(parse_json_value(r, value));
      members.insert_or_assign(std::move(key), std::move(value));
    }
    return ok;
  }();
  r.leave();
  auto end = r.end_map();
  if (!body) return err(r.fix_position(std::move(body).error()));
  if (!end) return end;
  out = JsonValue(std::move(members));
  return ok;
}

}  // namespace

JsonResult<void> parse_json_value(JsonTextReader& r, JsonValue& out) {
  const int c = r.skip_whitespace();
  switch (c) {
    case JsonTextReader::kEnd: return err(r.peek_error(msg::kEofWhileParsingValue));
    case 'n': r.eat(); DOVRA_TRY(r.parse_ident("ull")); out = JsonValue(); return ok;
    case 't': r.eat(); DOVRA_TRY(r.parse_ident("rue")); out = JsonValue(true); return ok;
    case 'f': r.eat(); DOVRA_TRY(r.parse_ident("alse")); out = JsonValue(false); return ok;
    case '"': {
      r.eat();
      std::string_view s = DOVRA_TRY(r.parse_str());
      out = JsonValue(std::string(s));
      return ok;
    }
    case '[':
      DOVRA_TRY(r.enter());
      r.eat();
      return parse_array(r, out);
    case '{':
      DOVRA_TRY(r.enter());
      r.eat();
      return parse_object(r, out);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        out = JsonValue(DOVRA_TRY(r.parse_number()));
        return ok;
      }
      return err(r.peek_error(msg::kExpectedSomeValue));
  }
}

JsonResult<JsonValue> parse_json(std::string_view text) {
  JsonTextReader reader(text);
  JsonValue value;
  DOVRA_TRY(parse_json_value(reader, value));
  DOVRA_TRY(reader.end());
  return value;
}

}  // namespace talvo::json
