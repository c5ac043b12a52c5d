// The two forms in which messages write values.
//
// Display form: what a user reads (plain numbers, text as is).
// Debug form: unambiguous (quoted, escaped text; floats that keep their
// fraction; records with field names). Every message of the system builds its
// values through these functions, so the forms are the same everywhere.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace dovra::support {

// ---- numbers ---------------------------------------------------------------

// Shortest round-trip digits, never an exponent, no forced fraction: 1, 0.5,
// 100000000000000000000, 0.0000001, -0, NaN, inf.
std::string display_f32(float v);
std::string display_f64(double v);
// Same digits, but whole numbers keep ".0" and magnitudes below 1e-4 or at
// least 1e16 use an exponent: 1.0, 1e-5, 1.5e16, -0.0.
std::string debug_f32(float v);
std::string debug_f64(double v);

// ---- text ------------------------------------------------------------------

// Quoted, with \" \\ \n \r \t \0 escaped and other control characters as
// \u{hex}; a single quote stays as it is.
std::string debug_str(std::string_view s);

// ---- debug writer ----------------------------------------------------------
//
// `debug_write(out, v)` appends the debug form of v. Overloads for the
// project's own types live beside those types and are found by ADL.

void debug_write(std::string& out, bool v);
void debug_write(std::string& out, float v);
void debug_write(std::string& out, double v);
void debug_write(std::string& out, std::string_view v);
void debug_write(std::string& out, const std::string& v);
void debug_write(std::string& out, const char* v);
void debug_write(std::string& out, std::monostate);

// Text written as it stands in a debug form (a type name, a unit marker).
struct RawText {
  std::string_view text;
};
inline void debug_write(std::string& out, RawText t) { out += t.text; }

template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void debug_write(std::string& out, I v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

template <class T>
void debug_write(std::string& out, const std::optional<T>& v);
template <class T, class A>
void debug_write(std::string& out, const std::vector<T, A>& v);
template <class A, class B>
void debug_write(std::string& out, const std::pair<A, B>& v);
template <class K, class V, class C, class A>
void debug_write(std::string& out, const std::map<K, V, C, A>& m);
template <class K, class V, class H, class Q, class A>
void debug_write(std::string& out, const std::unordered_map<K, V, H, Q, A>& m);
template <class K, class C, class A>
void debug_write(std::string& out, const std::set<K, C, A>& s);
template <class K, class H, class Q, class A>
void debug_write(std::string& out, const std::unordered_set<K, H, Q, A>& s);
template <class T, class D>
void debug_write(std::string& out, const std::unique_ptr<T, D>& p);

// The debug form of any value that has a debug_write overload.
template <class T>
std::string debug_string(const T& v) {
  std::string out;
  debug_write(out, v);
  return out;
}

// Writes a sequence of items as "[a, b, c]".
template <class It>
void debug_write_list(std::string& out, It first, It last) {
  out += '[';
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    debug_write(out, *it);
  }
  out += ']';
}

template <class T>
void debug_write(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_write(out, *v);
  out += ')';
}

template <class T, class A>
void debug_write(std::string& out, const std::vector<T, A>& v) {
  debug_write_list(out, v.begin(), v.end());
}

template <class A, class B>
void debug_write(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  debug_write(out, v.first);
  out += ", ";
  debug_write(out, v.second);
  out += ')';
}

template <class It>
void debug_write_map(std::string& out, It first, It last) {
  out += '{';
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    debug_write(out, it->first);
    out += ": ";
    debug_write(out, it->second);
  }
  out += '}';
}

template <class It>
void debug_write_set(std::string& out, It first, It last) {
  out += '{';
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    debug_write(out, *it);
  }
  out += '}';
}

template <class K, class V, class C, class A>
void debug_write(std::string& out, const std::map<K, V, C, A>& m) {
  debug_write_map(out, m.begin(), m.end());
}
template <class K, class V, class H, class Q, class A>
void debug_write(std::string& out, const std::unordered_map<K, V, H, Q, A>& m) {
  debug_write_map(out, m.begin(), m.end());
}
template <class K, class C, class A>
void debug_write(std::string& out, const std::set<K, C, A>& s) {
  debug_write_set(out, s.begin(), s.end());
}
template <class K, class H, class Q, class A>
void debug_write(std::string& out, const std::unordered_set<K, H, Q, A>& s) {
  debug_write_set(out, s.begin(), s.end());
}
template <class T, class D>
void debug_write(std::string& out, const std::unique_ptr<T, D>& p) {
  debug_write(out, *p);
}

// Builds "Name { field: value, other: value }", or "Name" with no fields.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    debug_write(out_, v);
    return *this;
  }
  void finish() {
    if (!first_) out_ += " }";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Builds "Name(a, b)", or "Name" with no fields.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugTuple& field(const T& v) {
    out_ += first_ ? "(" : ", ";
    first_ = false;
    debug_write(out_, v);
    return *this;
  }
  void finish() {
    if (!first_) out_ += ')';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A bracketed list of display forms, e.g. "[2, 3]" for dims in messages.
template <class T, class A>
std::string display_list(const std::vector<T, A>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

// Types with a `display()` member print their display form through fmt.
template <class T>
concept Displayable = requires(const T& v) {
  { v.display() } -> std::convertible_to<std::string>;
};

}  // namespace dovra::support

template <dovra::support::Displayable T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    std::string s = v.display();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
