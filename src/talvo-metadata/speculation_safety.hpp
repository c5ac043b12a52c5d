// Whether, and how far, an effect domain can be undone when a speculative
// proposal is rejected; tagged by "kind": none, clonable, rewindable.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "talvo-metadata/tagged.hpp"

namespace talvo::metadata {

namespace speculation_safety {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Clonable {
  friend bool operator==(const Clonable&, const Clonable&) = default;
};
struct Rewindable {
  size_t max_depth = 0;
  friend bool operator==(const Rewindable&, const Rewindable&) = default;
};
const RecordSchema& record_schema(const Rewindable*);
}  // namespace speculation_safety

using SpeculationSafety =
    std::variant<speculation_safety::None, speculation_safety::Clonable, speculation_safety::Rewindable>;

namespace speculation_safety {
const TaggedEnumSchema& tagged_schema(const SpeculationSafety*);
}  // namespace speculation_safety

// How messages name the kind: "none", "clonable", "rewindable".
std::string_view speculation_safety_kind_name(const SpeculationSafety& safety);

}  // namespace talvo::metadata
