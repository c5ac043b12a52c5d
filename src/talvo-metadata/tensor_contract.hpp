// Tensor contracts: what a tensor crossing a workflow boundary must look like
// (element type, shape, whether it may be left out, batch layout, padded
// dimensions), and the equality that package validation and the state
// planner use.
//
//   auto c = load_yaml_text<Record<TensorContract>>("{dtype: fp16, shape: [batch, 4]}");
//   tensor_contract_eq(*c, other);  // "fp16" equals "float16"
//
// A contract read from text leaves an absent batch layout unset; one read
// from a value in memory (a JsonValue, or buffered content inside a tagged
// value) holds `shared` there and refuses null. The equality takes the two
// as the same layout, so a contract compares equal to itself however it was
// read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "talvo-metadata/tagged.hpp"
#include "talvo-metadata/unit_enums.hpp"
#include "talvo-metadata/untagged.hpp"

namespace talvo::metadata {

// One entry of a shape, written as a number or a name ("Representation"): a
// fixed extent (0 to 2^63 - 1), a named symbolic extent, or "Any" (exactly
// so; "any" is a symbol).
struct TensorDimension {
  struct Fixed {
    uint64_t extent;  // no initialiser: the enclosing variant must be default-constructible
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Symbol {
    std::string name;  // never empty
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };

  std::variant<Fixed, Symbol, Any> value;

  static TensorDimension fixed(uint64_t extent) { return {Fixed{extent}}; }
  static TensorDimension symbol(std::string name) { return {Symbol{std::move(name)}}; }
  static TensorDimension any() { return {Any{}}; }
  friend bool operator==(const TensorDimension&, const TensorDimension&) = default;
};
const UntaggedSchema<TensorDimension>& untagged_schema(const TensorDimension*);
// A fixed extent as an integer, a symbol as its name, "Any" as "Any".
WriteResult write_untagged(const TensorDimension& d);

// One padded dimension: a symbol of the shape and the companion value that
// holds its valid extent per position of the outer axes.
struct PaddedDimension {
  std::string dimension;
  std::string valid_lengths;
  friend bool operator==(const PaddedDimension&, const PaddedDimension&) = default;
};
const RecordSchema& record_schema(const PaddedDimension*);

// One level of a token-packed ownership chain: its offsets and owner-map
// companions, and where its units come from (stated by outputs only).
struct OwnershipLevel {
  std::string offsets;
  std::string owner;
  std::optional<OwnershipExtent> extent;
  friend bool operator==(const OwnershipLevel&, const OwnershipLevel&) = default;
};
const RecordSchema& record_schema(const OwnershipLevel*);

// How the rows of a tensor relate to the requests of a batch, tagged by
// "kind": shared, request_aligned, request_expanded, token_packed,
// runtime_sequence_state.
namespace batch_layout {
struct Shared {
  friend bool operator==(const Shared&, const Shared&) = default;
};
struct RequestAligned {
  size_t axis = 0;
  friend bool operator==(const RequestAligned&, const RequestAligned&) = default;
};
struct RequestExpanded {
  size_t axis = 0;
  size_t factor = 0;
  friend bool operator==(const RequestExpanded&, const RequestExpanded&) = default;
};
struct TokenPacked {
  size_t axis = 0;
  std::vector<OwnershipLevel> levels;  // innermost level first
  friend bool operator==(const TokenPacked&, const TokenPacked&) = default;
};
struct RuntimeSequenceState {
  friend bool operator==(const RuntimeSequenceState&, const RuntimeSequenceState&) = default;
};
const RecordSchema& record_schema(const RequestAligned*);
const RecordSchema& record_schema(const RequestExpanded*);
const RecordSchema& record_schema(const TokenPacked*);
}  // namespace batch_layout

using BatchLayout = std::variant<batch_layout::Shared, batch_layout::RequestAligned, batch_layout::RequestExpanded,
                                 batch_layout::TokenPacked, batch_layout::RuntimeSequenceState>;

namespace batch_layout {
// Beside the variants, where argument-dependent lookup finds it for the
// std::variant.
const TaggedEnumSchema& tagged_schema(const BatchLayout*);
}  // namespace batch_layout

// How messages name a layout: its kind as written ("request_expanded"), and
// a description with its fields ("request_expanded on axis 0 with factor 4").
std::string_view batch_layout_kind_name(const BatchLayout& layout);
std::string describe_batch_layout(const BatchLayout& layout);

struct TensorContract {
  std::string dtype;  // as written: "fp16" stays "fp16"
  std::vector<TensorDimension> shape;
  bool optional = false;
  std::optional<BatchLayout> batch_layout;
  std::vector<PaddedDimension> padding;
  friend bool operator==(const TensorContract&, const TensorContract&) = default;
};
const RecordSchema& record_schema(const TensorContract*);

// Equal element types ("fp32", "fp16" and "bf16" standing for "float32",
// "float16" and "bfloat16"), equal ranks, equal batch layouts (an absent one
// counting as `shared`), equal padding, and no position where both shapes
// hold different fixed extents. `optional` takes no part.
bool tensor_contract_eq(const TensorContract& a, const TensorContract& b);
bool ownership_levels_eq(const std::vector<OwnershipLevel>& a, const std::vector<OwnershipLevel>& b);
bool padded_dimensions_eq(const std::vector<PaddedDimension>& a, const std::vector<PaddedDimension>& b);

// One companion port of an ownership level: which field names it ("offsets"
// or "owner"), the level's position, and the port (borrowed from the level).
struct OwnershipLevelPort {
  std::string_view field;
  size_t level;
  std::string_view port;
  friend bool operator==(const OwnershipLevelPort&, const OwnershipLevelPort&) = default;
};
// Per level in order, its offsets then its owner; none without levels.
std::vector<OwnershipLevelPort> ownership_level_ports(const std::optional<std::vector<OwnershipLevel>>& levels);

}  // namespace talvo::metadata
