// Untagged choices: the value's shape alone decides its form. The value is
// taken in whole as buffered content and the forms are tried on it in
// declaration order; the first that reads gives the value and the failures of
// the forms before it are dropped. When none reads, the choice fails with
// "data did not match any variant of untagged enum {name}". A form may end
// the choice with a failure of its own instead (settle()), which then passes
// through unchanged.
//
//   inline constexpr UntaggedForm<ScalarValue> kScalarForms[] = {&boolean, &integer, &number, &text};
//   inline constexpr UntaggedSchema<ScalarValue> kScalarSchema{"ScalarValue", kScalarForms};
//   inline const UntaggedSchema<ScalarValue>& untagged_schema(const ScalarValue*) { return kScalarSchema; }
#pragma once

#include <span>
#include <string_view>

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {

// Reads `out` in one form from the buffered value; `content` is a source over
// borrowed content, so the next form sees the value unchanged.
template <class T>
using UntaggedForm = ReadResult (*)(Source& content, const ReadScope& scope, T& out);

template <class T>
struct UntaggedSchema {
  std::string_view type_name;
  std::span<const UntaggedForm<T>> forms;
};

// Marks a form's failure as the choice's own.
inline ReadError settle(ReadError e) {
  e.settles_choice = true;
  return e;
}

// Buffers the value (a value already buffered is read where it is) and runs
// `try_forms` over it, which answers whether a form matched.
ReadResult read_untagged(Source& source, const ReadScope& scope, std::string_view type_name,
                         FunctionRef<ReadResultOf<bool>(Source& content)> try_forms);

// An untagged choice, found as `untagged_schema(const T*)`.
template <class T>
struct Untagged {
  using value_type = T;
  static ReadResult read(Source& s, const ReadScope& scope, T& out) {
    const UntaggedSchema<T>& schema = untagged_schema(static_cast<const T*>(nullptr));
    return read_untagged(s, scope, schema.type_name, [&](Source& content) -> ReadResultOf<bool> {
      for (UntaggedForm<T> form : schema.forms) {
        out = T{};
        ReadResult r = form(content, scope, out);
        if (r) return true;
        if (r.error().settles_choice) return dovra::support::err(std::move(r).error());
      }
      return false;
    });
  }
  // Written by `write_untagged(const T&)`, found beside T.
  static WriteResult write(const T& v) { return write_untagged(v); }
};

}  // namespace talvo::metadata
