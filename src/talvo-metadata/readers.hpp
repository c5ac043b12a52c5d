// Value readers: the column "value reader" of a record table.
//
// Each reader is an empty type with `value_type` and
//   static ReadResult read(Source&, const ReadScope& scope, value_type& out);
// where `scope` is the place of the value being read, and, where the value
// is ever written back, its writer
//   static WriteResult write(const value_type& v);
// which gives the JsonValue that `read` reads back as `v`. Readers compose:
// List<Record<PaddedDimension>>, Map<Text>, Set<Text>, Boxed<R>. Every
// nested value is read through `read_tracked`, the tracking point that
// records the value's place when its read fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "dovra-support/box.hpp"
#include "talvo-metadata/engine.hpp"
#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

// A float as a JSON number. A non-finite float has no JSON form (null would
// read back as another value), so it is refused with a message naming it.
WriteResult write_float(double v);

// Runs `Reader` under `scope` and records the scope's path if it fails.
template <class Reader>
ReadResult read_tracked(Source& source, const ReadScope& scope, typename Reader::value_type& out) {
  ReadResult r = Reader::read(source, scope, out);
  if (!r) source.record(scope);
  return r;
}

// The items of a list or set as a JSON array, in iteration order.
template <class R, class C>
WriteResult write_items(const C& items) {
  json::JsonArray array;
  array.reserve(items.size());
  for (const auto& item : items) array.push_back(DOVRA_TRY(R::write(item)));
  return json::JsonValue(std::move(array));
}

struct Text {
  using value_type = std::string;
  static ReadResult read(Source& s, const ReadScope&, std::string& out) { return s.read_text(out); }
  static WriteResult write(const std::string& v) { return json::JsonValue(v); }
};

struct Bool {
  using value_type = bool;
  static ReadResult read(Source& s, const ReadScope&, bool& out) {
    out = DOVRA_TRY(s.read_bool());
    return dovra::support::ok;
  }
  static WriteResult write(bool v) { return json::JsonValue(v); }
};

template <const IntegerType& Type, class T>
struct Integer {
  using value_type = T;
  static ReadResult read(Source& s, const ReadScope&, T& out) {
    out = static_cast<T>(DOVRA_TRY(s.read_integer(Type)));
    return dovra::support::ok;
  }
  static WriteResult write(T v) {
    if constexpr (std::is_signed_v<T>) return json::JsonValue(json::JsonNumber::from_i64(v));
    else return json::JsonValue(json::JsonNumber::from_u64(v));
  }
};
using U16 = Integer<kU16, uint16_t>;
using U32 = Integer<kU32, uint32_t>;
using U64 = Integer<kU64, uint64_t>;
using Usize = Integer<kUsize, size_t>;
using I32 = Integer<kI32, int32_t>;
using I64 = Integer<kI64, int64_t>;

struct F32 {
  using value_type = float;
  static ReadResult read(Source& s, const ReadScope&, float& out) {
    out = DOVRA_TRY(s.read_number("f32")).to_f32();
    return dovra::support::ok;
  }
  static WriteResult write(float v) { return write_float(v); }
};

struct F64 {
  using value_type = double;
  static ReadResult read(Source& s, const ReadScope&, double& out) {
    out = DOVRA_TRY(s.read_number("f64")).to_f64();
    return dovra::support::ok;
  }
  static WriteResult write(double v) { return write_float(v); }
};

// A list keeps the document's order and repeats. Room is reserved up front
// only as far as the input says and never past 1 MiB.
template <class R>
struct List {
  using value_type = std::vector<typename R::value_type>;
  static ReadResult read(Source& s, const ReadScope& scope, value_type& out) {
    return s.read_seq([&](SeqAccess& seq) -> ReadResult {
      constexpr size_t kMaxReserve = std::max<size_t>(1, (size_t{1} << 20) / sizeof(typename R::value_type));
      out.reserve(std::min(seq.size_hint(), kMaxReserve));
      for (uint64_t i = 0;; ++i) {
        const ReadScope element = scope.element(i);
        const bool more = DOVRA_TRY(seq.next_element([&](Source& es) {
          out.emplace_back();
          return read_tracked<R>(es, element, out.back());
        }));
        if (!more) return dovra::support::ok;
      }
    });
  }
  static WriteResult write(const value_type& v) { return write_items<R>(v); }
};

// A set holds each element once, in ascending order; a repeat is dropped.
template <class R>
struct Set {
  using value_type = std::set<typename R::value_type>;
  static ReadResult read(Source& s, const ReadScope& scope, value_type& out) {
    return s.read_seq([&](SeqAccess& seq) -> ReadResult {
      for (uint64_t i = 0;; ++i) {
        const ReadScope element = scope.element(i);
        typename R::value_type item{};
        const bool more = DOVRA_TRY(seq.next_element([&](Source& es) { return read_tracked<R>(es, element, item); }));
        if (!more) return dovra::support::ok;
        out.insert(std::move(item));
      }
    });
  }
  // In ascending order.
  static WriteResult write(const value_type& v) { return write_items<R>(v); }
};

// A map keyed by text, held in ascending byte order of the keys; a key given
// again replaces the earlier value and keeps its place.
template <class R>
struct Map {
  using value_type = std::map<std::string, typename R::value_type>;
  static ReadResult read(Source& s, const ReadScope& scope, value_type& out) {
    return s.read_map([&](MapAccess& map) -> ReadResult {
      for (;;) {
        auto key = map.next_key(kExpectString);
        if (!key) {
          s.record(scope.opaque_key());
          return dovra::support::err(std::move(key).error());
        }
        if (!*key) return dovra::support::ok;
        std::string name(**key);
        const ReadScope entry = scope.entry(name);
        typename R::value_type item{};
        DOVRA_TRY(map.value([&](Source& es) { return read_tracked<R>(es, entry, item); }));
        out.insert_or_assign(std::move(name), std::move(item));
      }
    });
  }
  // Keys in ascending byte order, as the map holds them.
  static WriteResult write(const value_type& v) {
    json::JsonObject object;
    object.reserve(v.size());
    for (const auto& [key, item] : v) object.insert_or_assign(key, DOVRA_TRY(R::write(item)));
    return json::JsonValue(std::move(object));
  }
};

// A record read through its schema, found as `record_schema(const T*)`.
template <class T>
struct Record {
  using value_type = T;
  static ReadResult read(Source& s, const ReadScope& scope, T& out) {
    return read_record(s, scope, record_schema(static_cast<const T*>(nullptr)), &out);
  }
  static WriteResult write(const T& v) { return write_record(record_schema(static_cast<const T*>(nullptr)), &v); }
};

// A value held in a Box (a part of a recursive record), read by R.
template <class R>
struct Boxed {
  using value_type = dovra::support::Box<typename R::value_type>;
  static ReadResult read(Source& s, const ReadScope& scope, value_type& out) { return R::read(s, scope, *out); }
  static WriteResult write(const value_type& v) { return R::write(*v); }
};

// A unit enumeration whose variants are its names in declaration order
// (0, 1, ...), found as `variant_table(const E*)`.
template <class E>
struct UnitEnum {
  using value_type = E;
  static ReadResult read(Source& s, const ReadScope& scope, E& out) {
    out = static_cast<E>(DOVRA_TRY(s.read_unit_enum(variant_table(static_cast<const E*>(nullptr)), scope)));
    return dovra::support::ok;
  }
  // The variant's name as a string.
  static WriteResult write(E v) {
    return json::JsonValue(variant_table(static_cast<const E*>(nullptr)).names[static_cast<size_t>(v)]);
  }
};

}  // namespace talvo::metadata
