// Buffering the elements of a sequence and the entries of a mapping, for the
// text front-ends' read_content.
#pragma once

#include "talvo-metadata/source.hpp"

namespace talvo::metadata {

// Buffers one element or entry value. `child` is its place, none when the
// collection is not tracked (inside a YAML key).
using BufferChildFn = FunctionRef<ReadResult(Source& s, const ReadScope* child, Content& out)>;

// `scope` is the collection's place (none: untracked); each element or entry
// value is read under a child scope: its index, its key when the key is
// text, "?" otherwise.
ReadResult buffer_elements(const ReadScope* scope, SeqAccess& seq, BufferChildFn child, Content& out);
ReadResult buffer_entries(Source& s, const ReadScope* scope, MapAccess& map, BufferChildFn child, Content& out);

}  // namespace talvo::metadata
