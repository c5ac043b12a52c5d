// What a YAML scalar is, by the core schema: null, boolean, integer, float
// or string. A quoted or block scalar is always a string; a plain one is
// resolved from its text; the tags !!null, !!bool, !!int and !!float demand
// their kind and fail on text that is not of it.
#pragma once

#include <string>
#include <string_view>

#include "dovra-support/result.hpp"
#include "talvo-metadata/messages.hpp"
#include "talvo-metadata/yaml_document.hpp"

namespace talvo::metadata {

inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

struct ResolvedScalar {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, String };
  Kind kind = Kind::String;
  bool boolean = false;
  FoundInteger integer;
  double f64 = 0;
  std::string_view text;  // the scalar's text

  // "unit value", "boolean `true`", "integer `3`", "floating point `1.0`",
  // "string \"x\"" (floats in full decimal notation).
  std::string describe() const;
};

// A float as YAML messages write it: full decimal notation, ".0" added when
// the text has no decimal point; infinities and NaN as they come.
std::string yaml_float_text(double v);

// ~, null, Null, NULL.
bool is_null_word(std::string_view text);
// A plain scalar without a tag that reads as absent: empty or a null word.
bool is_plain_null(const YamlEvent& scalar);

// Fails with the invalid-value text when a tag demands a kind the text is not.
dovra::support::Result<ResolvedScalar, std::string> resolve_scalar(const YamlEvent& scalar);

}  // namespace talvo::metadata
