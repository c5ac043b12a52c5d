#include "dovra-shape-inference/inferred_type.hpp"

#include "dovra-support/text.hpp"

namespace dovra::shape_inference {

bool operator==(const InferredType& a, const InferredType& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto* t = a.as_tensor()) return *t == *b.as_tensor();
  if (auto* s = a.as_sequence()) return *s->element == *b.as_sequence()->element;
  if (auto* o = a.as_optional()) return *o->element == *b.as_optional()->element;
  const auto& ma = *a.as_map();
  const auto& mb = *b.as_map();
  return ma.key == mb.key && *ma.value == *mb.value;
}

InferredType sequence_of(TensorType t) { return InferredType::sequence(InferredType::tensor(std::move(t))); }

void debug_write(std::string& out, const TensorType& t) {
  support::DebugStruct(out, "TensorType").field("dtype", t.dtype).field("shape", t.shape).finish();
}

void debug_write(std::string& out, const InferredType& t) {
  if (auto* x = t.as_tensor()) {
    support::DebugTuple(out, "Tensor").field(*x).finish();
  } else if (auto* s = t.as_sequence()) {
    support::DebugTuple(out, "Sequence").field(*s->element).finish();
  } else if (auto* o = t.as_optional()) {
    support::DebugTuple(out, "Optional").field(*o->element).finish();
  } else {
    const auto& m = *t.as_map();
    support::DebugTuple(out, "Map").field(m.key).field(*m.value).finish();
  }
}

}  // namespace dovra::shape_inference
