#include "dovra-shape-inference/handlers/container.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/container_types.hpp"
#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

// The tensor type every element of input i's sequence has, when input i is
// known to be a sequence of tensors.
const TensorType* sequence_element(const InferContext& ctx, size_t i) {
  const InferredType* c = ctx.input_container(i);
  const InferredType::Sequence* s = c ? c->as_sequence() : nullptr;
  return s ? s->element->as_tensor() : nullptr;
}

// An axis attribute against `rank`, counted from the end when negative.
Result<size_t, InferError> sequence_axis(std::string_view op, int64_t axis, size_t rank) {
  const std::optional<uint64_t> a = support::normalize_axis(axis, rank);
  if (!a)
    return support::err(
        InferError::Invalid{std::string(op), fmt::format("axis {} is outside [-{}, {})", axis, rank, rank)});
  return static_cast<size_t>(*a);
}

}  // namespace

Result<void, InferError> infer_sequence_empty(InferContext& ctx) {
  // An element type outside 1..=26 falls back to Float32 rather than failing.
  std::optional<DataType> dtype;
  if (auto code = attr_int(ctx, "dtype")) dtype = element_type_from_attr(*code);
  ctx.set_output_container(0, sequence_of(TensorType{dtype.value_or(DataType::Float32), std::nullopt}));
  return support::ok;
}

Result<void, InferError> infer_sequence_length(InferContext& ctx) {
  ctx.set_output(0, TensorType{DataType::Int64, Shape{}});
  return support::ok;
}

Result<void, InferError> infer_sequence_at(InferContext& ctx) {
  // An element whose shape is not known tells nothing worth writing.
  const TensorType* e = sequence_element(ctx, 0);
  if (e && e->shape) ctx.set_output(0, *e);
  return support::ok;
}

Result<void, InferError> infer_sequence_erase(InferContext& ctx) {
  const InferredType* c = ctx.input_container(0);
  if (c && c->as_sequence()) ctx.set_output_container(0, *c);
  return support::ok;
}

Result<void, InferError> infer_sequence_insert(InferContext& ctx) {
  const TensorType* element = sequence_element(ctx, 0);
  std::optional<TensorType> result;
  if (const TensorType* inserted = ctx.input_type(1)) {
    result = element ? DOVRA_TRY(merge_element_types(ctx.state, ctx.op(), *element, *inserted)) : *inserted;
  } else if (element) {
    // The inserted tensor's shape is unknown, so no element shape holds for
    // every element any more.
    result = TensorType{element->dtype, std::nullopt};
  }
  if (result) ctx.set_output_container(0, sequence_of(std::move(*result)));
  return support::ok;
}

Result<void, InferError> infer_sequence_construct(InferContext& ctx) {
  std::optional<TensorType> acc;
  bool incomplete = false;
  for (size_t i = 0; i < ctx.input_count(); ++i) {
    if (!slot_present(ctx, i)) continue;
    const TensorType* t = ctx.input_type(i);
    if (!t) {
      incomplete = true;
      continue;
    }
    acc = acc ? DOVRA_TRY(merge_element_types(ctx.state, "SequenceConstruct", std::move(*acc), *t)) : *t;
  }
  if (!acc) return support::ok;
  if (incomplete) acc->shape.reset();
  ctx.set_output_container(0, sequence_of(std::move(*acc)));
  return support::ok;
}

Result<void, InferError> infer_split_to_sequence(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  if (!t) return support::ok;
  const size_t r = t->shape->size();
  if (r == 0) return support::err(InferError::InvalidRank{"SplitToSequence", 0, 0, "input must have rank at least 1"});
  const size_t axis = DOVRA_TRY(sequence_axis("SplitToSequence", attr_int(ctx, "axis").value_or(0), r));
  const bool keepdims = attr_int(ctx, "keepdims") != 0;
  Shape element = *t->shape;
  if (slot_present(ctx, 1))
    element[axis] = ctx.fresh_symbol();  // the split sizes are not read
  else if (!keepdims)
    element.erase(element.begin() + static_cast<ptrdiff_t>(axis));
  else
    element[axis] = DimExpr::constant(1);
  ctx.set_output_container(0, sequence_of(TensorType{t->dtype, std::move(element)}));
  return support::ok;
}

Result<void, InferError> infer_concat_from_sequence(InferContext& ctx) {
  // The attribute is required whatever is known about the input.
  const std::optional<int64_t> axis_attr = attr_int(ctx, "axis");
  if (!axis_attr)
    return support::err(InferError::Invalid{"ConcatFromSequence", "requires the mandatory 'axis' attribute"});
  const bool new_axis = attr_int(ctx, "new_axis").value_or(0) != 0;
  const TensorType* e = sequence_element(ctx, 0);
  if (!e || !e->shape) return support::ok;
  const size_t out_rank = e->shape->size() + (new_axis ? 1 : 0);
  const size_t axis = DOVRA_TRY(sequence_axis("ConcatFromSequence", *axis_attr, out_rank));
  // The concatenated extent, or the element count along a new axis.
  Shape shape = *e->shape;
  if (new_axis)
    shape.insert(shape.begin() + static_cast<ptrdiff_t>(axis), ctx.fresh_symbol());
  else
    shape[axis] = ctx.fresh_symbol();
  ctx.set_output(0, TensorType{e->dtype, std::move(shape)});
  return support::ok;
}

void register_container_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("", "SequenceEmpty", 11, infer_sequence_empty);
  registry.register_handler("", "SequenceConstruct", 11, infer_sequence_construct);
  registry.register_handler("", "SequenceLength", 11, infer_sequence_length);
  registry.register_handler("", "SequenceAt", 11, infer_sequence_at);
  registry.register_handler("", "SequenceInsert", 11, infer_sequence_insert);
  registry.register_handler("", "SequenceErase", 11, infer_sequence_erase);
  registry.register_handler("", "SplitToSequence", 11, infer_split_to_sequence);
  registry.register_handler("", "ConcatFromSequence", 11, infer_concat_from_sequence);
}

}  // namespace dovra::shape_inference
