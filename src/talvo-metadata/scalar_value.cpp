#include "talvo-metadata/scalar_value.hpp"

#include <cmath>

#include "dovra-support/overloaded.hpp"

namespace talvo::metadata {
namespace {

using dovra::support::err;
using dovra::support::ok;

ReadResult boolean(Source& s, const ReadScope&, ScalarValue& out) {
  out.value = DOVRA_TRY(s.read_bool());
  return ok;
}

ReadResult integer(Source& s, const ReadScope&, ScalarValue& out) {
  const Content* c = s.lend_content();
  if (c != nullptr && c->kind() == Content::Kind::U64 && c->as_u64() > static_cast<uint64_t>(INT64_MAX))
    return err(settle(s.custom(invalid_value(FoundInteger::from_u64(c->as_u64()).describe(), kI64.name))));
  out.value = static_cast<int64_t>(DOVRA_TRY(s.read_integer(kI64)));
  return ok;
}

ReadResult number(Source& s, const ReadScope&, ScalarValue& out) {
  out.value = DOVRA_TRY(s.read_number("f64")).to_f64();
  return ok;
}

ReadResult text(Source& s, const ReadScope&, ScalarValue& out) {
  std::string t;
  DOVRA_TRY(s.read_text(t));
  out.value = std::move(t);
  return ok;
}

constexpr UntaggedForm<ScalarValue> kScalarForms[] = {&boolean, &integer, &number, &text};
constexpr UntaggedSchema<ScalarValue> kScalarSchema{"ScalarValue", kScalarForms};

ReadResult one_scalar(Source& s, const ReadScope& scope, LiteralValue& out) {
  ScalarValue v;
  DOVRA_TRY(Untagged<ScalarValue>::read(s, scope, v));
  out.value = std::move(v);
  return ok;
}

ReadResult scalar_list(Source& s, const ReadScope& scope, LiteralValue& out) {
  std::vector<ScalarValue> items;
  DOVRA_TRY(List<Untagged<ScalarValue>>::read(s, scope, items));
  out.value = std::move(items);
  return ok;
}

constexpr UntaggedForm<LiteralValue> kLiteralForms[] = {&one_scalar, &scalar_list};
constexpr UntaggedSchema<LiteralValue> kLiteralSchema{"LiteralValue", kLiteralForms};

}  // namespace

const UntaggedSchema<ScalarValue>& untagged_schema(const ScalarValue*) { return kScalarSchema; }
const UntaggedSchema<LiteralValue>& untagged_schema(const LiteralValue*) { return kLiteralSchema; }

json::JsonValue scalar_value_to_json_value(const ScalarValue& v) {
  return std::visit(dovra::support::overloaded{
                        [](bool b) { return json::JsonValue(b); },
                        [](int64_t i) { return json::JsonValue(i); },
                        [](double d) { return std::isfinite(d) ? json::JsonValue(d) : json::JsonValue(); },
                        [](const std::string& t) { return json::JsonValue(t); },
                    },
                    v.value);
}

WriteResult write_untagged(const ScalarValue& v) {
  if (const double* d = std::get_if<double>(&v.value)) return write_float(*d);
  return scalar_value_to_json_value(v);
}

WriteResult write_untagged(const LiteralValue& v) {
  if (const auto* one = std::get_if<ScalarValue>(&v.value)) return write_untagged(*one);
  return write_items<Untagged<ScalarValue>>(std::get<std::vector<ScalarValue>>(v.value));
}

}  // namespace talvo::metadata
