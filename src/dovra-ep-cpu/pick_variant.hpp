// The one way a CPU kernel family chooses its SIMD body.
//
// A family lists its bodies in a variant table, ordered from the reference
// body up; each row carries a `name` (`<dtype>_<op>[_<shape>]__<isa>`, the
// reference body `__scalar`) and the ISA `tier` it needs. `pick_variant`
// takes the last row the capped ISA tier allows. The tier is decided once
// (and again when a test changes the cap), so picking is a load and a scan
// of a few rows.
#pragma once

#include <span>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

template <class Variant>
const Variant& pick_variant(std::span<const Variant> table) {
  const support::IsaTier tier = support::isa_tier();
  const Variant* best = &table.front();
  for (const Variant& v : table)
    if (v.tier <= tier) best = &v;
  return *best;
}

template <class Variant, size_t N>
const Variant& pick_variant(const Variant (&table)[N]) {
  return pick_variant(std::span<const Variant>(table, N));
}

// Whether the picked row is a vector body (not the reference one).
template <class Variant>
bool picks_vector_body(std::span<const Variant> table) {
  return &pick_variant(table) != &table.front();
}

}  // namespace dovra::ep_cpu
