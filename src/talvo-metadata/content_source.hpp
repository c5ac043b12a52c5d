// Reading values out of buffered content.
//
// The variant of an internally tagged enumeration, and every value nested in
// it, is read from the buffered tree by the same engine and value readers as
// from text; the rules differ where the content model allows more than text
// does:
//   - a record's key may also be an unsigned integer naming the field by its
//     position ("field index 0 <= i < N" when there is no such field);
//   - a tag, and the key of a unit enumeration's one-key map, may be an
//     unsigned integer naming the variant by its position ("variant index
//     0 <= i < N");
//   - a unit enumeration is a string or a map with exactly one entry, in JSON
//     and YAML documents alike;
//   - a record in sequence form fails on elements left after its last field
//     ("invalid length 3, expected 2 elements in sequence").
// Failures carry no position and record no key path: the front-end places
// them at the buffered value.
#pragma once

#include "talvo-metadata/source.hpp"

namespace talvo::metadata {

// Owned content is the tagged enumeration's own copy: strings and nested
// values move out of it, and a unit variant's value may be an empty map as
// well as unit. Borrowed content stays as it is, so an untagged choice can
// try its next form on it; there a unit variant's value must be unit.
enum class Ownership : uint8_t { Owned, Borrowed };

// Runs `read` with a source over `value`; messages take `outer`'s error type
// and dialect. Borrowed content is only read, never changed.
ReadResult read_from_content(Source& outer, Content& value, Ownership ownership, ValueFn read);
ReadResult read_from_borrowed_content(Source& outer, const Content& value, ValueFn read);

}  // namespace talvo::metadata
