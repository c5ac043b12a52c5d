#include "dovra-session/sequence/concat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace dovra::session {

namespace {

constexpr const char* kConcatOp = "ConcatFromSequence";

SequenceError overflow(const char* context, std::span<const uint64_t> shape) {
  return SequenceError{SequenceError::ShapeOverflow{kConcatOp, context, Shape(shape.begin(), shape.end())}};
}

// The product of `dims`; a zero factor makes it 0 without testing the rest.
std::optional<uint64_t> product(std::span<const uint64_t> dims) {
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return 0;
  uint64_t p = 1;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(p, d, &p)) return std::nullopt;
  return p;
}

std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  if (a == 0 || b == 0) return 0;
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

// Element i agrees with element 0: same dtype, the shape rule of the mode,
// and a view inside its buffer.
SequenceResult<void> check_element(const SequenceValue& seq, size_t i, uint64_t axis, bool new_axis) {
  const SequenceTensor& e = seq.elements[i];
  const SequenceTensor& first = seq.elements[0];
  if (e.dtype() != seq.dtype)
    return support::err(SequenceError{SequenceError::DtypeMismatch{kConcatOp, i, seq.dtype, e.dtype()}});
  const auto& d0 = first.shape();
  const auto& di = e.shape();
  bool fits = d0.size() == di.size();
  for (size_t k = 0; fits && k < d0.size(); ++k) fits = d0[k] == di[k] || (!new_axis && k == axis);
  if (!fits)
    return support::err(SequenceError{SequenceError::ShapeMismatch{
        kConcatOp, i, d0, di,
        new_axis ? "new_axis=1 requires identical shapes" : "all dimensions except the concat axis must match"}});
  return validate_view_range(kConcatOp, di, e.strides(), e.byte_offset(), e.dtype(), e.buffer()->buffer().len());
}

SequenceResult<void> fill_concat(ConcatPlan& plan, const SequenceValue& seq, uint64_t elem) {
  const auto& d0 = seq.elements[0].shape();
  const uint64_t a = plan.axis;
  auto outer = product(std::span(d0).first(a));
  if (!outer) return support::err(overflow("concat outer element count", d0));
  auto inner = product(std::span(d0).subspan(a + 1));
  if (!inner) return support::err(overflow("concat inner element count", d0));
  auto row = mul(*inner, elem);
  if (!row) return support::err(overflow("concat inner byte count", d0));
  uint64_t extent = 0;
  for (const SequenceTensor& e : seq.elements)
    if (__builtin_add_overflow(extent, e.shape()[a], &extent)) return support::err(overflow("concat axis extent", d0));
  plan.output_shape = d0;
  plan.output_shape[a] = extent;
  auto rows = mul(*outer, extent);
  if (!rows) return support::err(overflow("concat output row count", plan.output_shape));
  auto bytes = mul(*rows, *row);
  if (!bytes) return support::err(overflow("concat output byte count", plan.output_shape));
  plan.outer_count = *outer;
  plan.row_bytes = *row;
  plan.extent = extent;
  plan.output_bytes = *bytes;
  return support::ok;
}

SequenceResult<void> fill_stack(ConcatPlan& plan, const SequenceValue& seq, uint64_t elem) {
  const auto& d0 = seq.elements[0].shape();
  const uint64_t a = plan.axis;
  auto outer = product(std::span(d0).first(a));
  if (!outer) return support::err(overflow("stack outer element count", d0));
  auto inner = product(std::span(d0).subspan(a));
  if (!inner) return support::err(overflow("stack inner element count", d0));
  auto row = mul(*inner, elem);
  if (!row) return support::err(overflow("stack inner byte count", d0));
  const uint64_t n = seq.length();
  plan.output_shape.assign(d0.begin(), d0.begin() + static_cast<ptrdiff_t>(a));
  plan.output_shape.push_back(n);
  plan.output_shape.insert(plan.output_shape.end(), d0.begin() + static_cast<ptrdiff_t>(a), d0.end());
  auto rows = mul(*outer, n);
  if (!rows) return support::err(overflow("stack output row count", plan.output_shape));
  auto bytes = mul(*rows, *row);
  if (!bytes) return support::err(overflow("stack output byte count", plan.output_shape));
  plan.outer_count = *outer;
  plan.row_bytes = *row;
  plan.extent = n;
  plan.output_bytes = *bytes;
  return support::ok;
}

// The element's bytes in row-major order, read in place when it is a
// contiguous host view, else gathered (or downloaded) once into `scratch`.
SequenceResult<std::span<const uint8_t>> element_bytes(const SequenceTensor& e, uint64_t count,
                                                       std::vector<uint8_t>& scratch) {
  const ep::DeviceBuffer& b = e.buffer()->buffer();
  if (ep::is_host_visible(b.device().device_type) && e.is_contiguous()) {
    if (e.byte_offset() > b.len() || b.len() - e.byte_offset() < count)
      return support::err(SequenceError{SequenceError::ByteLengthMismatch{kConcatOp, e.dtype(), e.shape(), count,
                                                                          b.len() - std::min(b.len(), e.byte_offset())}});
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()) + e.byte_offset(), count);
  }
  scratch = DOVRA_TRY(e.contiguous_bytes());
  if (scratch.size() != count)
    return support::err(SequenceError{SequenceError::ByteLengthMismatch{kConcatOp, e.dtype(), e.shape(), count, scratch.size()}});
  return std::span<const uint8_t>(scratch);
}

}  // namespace

SequenceResult<ConcatPlan> plan_concat_from_sequence(const SequenceValue& seq, int64_t axis, bool new_axis) {
  if (seq.elements.empty())
    return support::err(SequenceError{SequenceError::InvalidSplit{kConcatOp, "cannot concatenate an empty sequence"}});
  auto elem = sequence_byte_size(seq.dtype);
  if (!elem) return support::err(SequenceError{SequenceError::UnsupportedDtype{kConcatOp, seq.dtype}});
  const auto r = static_cast<int64_t>(seq.elements[0].shape().size());
  const int64_t limit = r + (new_axis ? 1 : 0);
  const int64_t a = axis < 0 ? axis + limit : axis;
  if (a < 0 || a >= limit)
    return support::err(SequenceError{SequenceError::InvalidAxis{kConcatOp, axis, static_cast<uint64_t>(r), new_axis}});
  ConcatPlan plan;
  plan.axis = static_cast<uint64_t>(a);
  plan.new_axis = new_axis;
  plan.dtype = seq.dtype;
  for (size_t i = 0; i < seq.elements.size(); ++i) DOVRA_TRY(check_element(seq, i, plan.axis, new_axis));
  if (new_axis) DOVRA_TRY(fill_stack(plan, seq, *elem));
  else DOVRA_TRY(fill_concat(plan, seq, *elem));
  return plan;
}

SessionResult<void> execute_concat_from_sequence(const ConcatPlan& plan, const SequenceValue& seq,
                                                 const ep::ExecutionProvider& provider, ep::DeviceBuffer& dst) {
  if (dst.len() < plan.output_bytes)
    return support::err(SessionError::internal(fmt::format(
        "ConcatFromSequence output buffer holds {} bytes, the output needs {}", dst.len(), plan.output_bytes)));
  if (plan.outer_count == 0 || seq.elements.empty() || plan.output_bytes == 0) return support::ok;
  const bool host_dst = ep::is_host_visible(dst.device().device_type);
  std::vector<uint8_t> scratch;
  uint64_t cursor = 0;  // along the axis, in rows of row_bytes
  for (const SequenceTensor& e : seq.elements) {
    // One outer block of this element: its axis extent of rows (one row
    // when stacking).
    const uint64_t block_rows = plan.new_axis ? 1 : e.shape()[plan.axis];
    const uint64_t width = block_rows * plan.row_bytes;  // bounded by the planned output bytes
    const uint64_t count = width * plan.outer_count;
    auto bytes = element_bytes(e, count, scratch);
    if (!bytes) return support::err(to_session_error(bytes.error()));
    for (uint64_t o = 0; width > 0 && o < plan.outer_count; ++o) {
      const uint64_t at = (o * plan.extent + cursor) * plan.row_bytes;
      std::span<const uint8_t> block = bytes->subspan(static_cast<size_t>(o * width), static_cast<size_t>(width));
      if (host_dst) std::memcpy(dst.data() + at, block.data(), block.size());
      else DOVRA_TRY(provider.upload_range_from_host(block, dst, at));
    }
    cursor += block_rows;
  }
  return support::ok;
}

SequenceResult<StackedBytes> stack_byte_slices(std::span<const std::span<const uint8_t>> sources,
                                               std::span<const uint64_t> element_shape, uint64_t axis,
                                               uint64_t element_bytes) {
  if (axis > element_shape.size() || element_bytes == 0)
    return support::err(SequenceError{SequenceError::InvalidSplit{kConcatOp, "invalid new axis or element byte size"}});
  auto outer = product(element_shape.first(axis));
  if (!outer) return support::err(overflow("stack outer element count", element_shape));
  auto inner = product(element_shape.subspan(axis));
  if (!inner) return support::err(overflow("stack inner element count", element_shape));
  auto row = mul(*inner, element_bytes);
  if (!row) return support::err(overflow("stack inner byte count", element_shape));
  auto per_source = mul(*outer, *row);
  if (!per_source || *per_source > static_cast<uint64_t>(INT64_MAX))
    return support::err(overflow("stack source byte count", element_shape));
  for (std::span<const uint8_t> s : sources)
    if (s.size() != *per_source)
      return support::err(SequenceError{SequenceError::ByteLengthMismatch{
          kConcatOp, ir::DataType::Uint8, Shape(element_shape.begin(), element_shape.end()), *per_source, s.size()}});
  const uint64_t n = sources.size();
  auto rows = mul(n, *outer);
  if (!rows) return support::err(overflow("stacked tensor output row count", element_shape));
  auto total = mul(*rows, *row);
  if (!total) return support::err(overflow("stack output byte count", element_shape));
  if (*total > static_cast<uint64_t>(INT64_MAX)) return support::err(overflow("stack output", element_shape));
  StackedBytes out;
  try {
    out.bytes.assign(static_cast<size_t>(*total), 0);
  } catch (const std::exception&) {
    return support::err(SequenceError{SequenceError::Allocation{kConcatOp, "stack output", *total}});
  }
  for (uint64_t j = 0; j < n; ++j)
    for (uint64_t o = 0; o < *outer && *row > 0; ++o)
      std::memcpy(out.bytes.data() + (o * n + j) * *row, sources[j].data() + o * *row, static_cast<size_t>(*row));
  out.shape.assign(element_shape.begin(), element_shape.begin() + static_cast<ptrdiff_t>(axis));
  out.shape.push_back(n);
  out.shape.insert(out.shape.end(), element_shape.begin() + static_cast<ptrdiff_t>(axis), element_shape.end());
  return out;
}

}  // namespace dovra::session
