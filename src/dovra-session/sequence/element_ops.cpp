#include "dovra-session/sequence/element_ops.hpp"

#include <fmt/format.h>

#include <new>

namespace dovra::session {

namespace {

using i128 = __int128;

SequenceError out_of_bounds(const char* op, int64_t index, uint64_t len, bool insertion) {
  return SequenceError{SequenceError::IndexOutOfBounds{op, index, len, insertion}};
}

// p + len for a negative p; the result lies in [0, len) or, for an
// insertion, [0, len].
SequenceResult<uint64_t> normalize_position(const char* op, int64_t p, uint64_t len, bool insertion) {
  const i128 q = p < 0 ? static_cast<i128>(p) + static_cast<i128>(len) : static_cast<i128>(p);
  const i128 end = insertion ? static_cast<i128>(len) + 1 : static_cast<i128>(len);
  if (q < 0 || q >= end) return support::err(out_of_bounds(op, p, len, insertion));
  return static_cast<uint64_t>(q);
}

// A list of `count` element records, or the allocation error naming them.
SequenceResult<std::vector<SequenceTensor>> element_list(const char* op, uint64_t count) {
  std::vector<SequenceTensor> out;
  try {
    out.reserve(static_cast<size_t>(count));
  } catch (const std::exception&) {
    return support::err(SequenceError{SequenceError::Allocation{op, "sequence handles", count * sizeof(SequenceTensor)}});
  }
  return out;
}

SequenceError overflow(const char* op, const char* context, const std::vector<uint64_t>& shape) {
  return SequenceError{SequenceError::ShapeOverflow{op, context, shape}};
}

SequenceError invalid_split(const char* op, std::string reason) {
  return SequenceError{SequenceError::InvalidSplit{op, std::move(reason)}};
}

// The chunk sizes along an axis of extent `extent`, and whether the axis
// stays in each element.
struct Chunks {
  std::vector<uint64_t> sizes;
  bool keep_axis = true;
};

SequenceResult<Chunks> chunk_sizes(const char* op, const SplitSpec& split, uint64_t extent, uint64_t axis,
                                   bool keepdims, const std::vector<uint64_t>& shape) {
  Chunks out;
  if (std::holds_alternative<SplitSpec::Absent>(split.v)) {
    out.sizes.assign(static_cast<size_t>(extent), 1);
    out.keep_axis = keepdims;
    return out;
  }
  if (const auto* chunk = std::get_if<SplitSpec::Chunk>(&split.v)) {
    if (chunk->size < 1) return support::err(invalid_split(op, fmt::format("scalar chunk size {} must be positive", chunk->size)));
    const auto t = static_cast<uint64_t>(chunk->size);
    uint64_t padded = 0;
    if (__builtin_add_overflow(extent, t - 1, &padded)) return support::err(overflow(op, "split chunk count", shape));
    for (uint64_t left = extent; left > 0; left -= std::min(left, t)) out.sizes.push_back(std::min(left, t));
    return out;
  }
  const auto& sizes = std::get<SplitSpec::Sizes>(split.v).sizes;
  uint64_t sum = 0;
  for (int64_t s : sizes) {
    if (s < 0) return support::err(invalid_split(op, fmt::format("size {} must be non-negative", s)));
    if (__builtin_add_overflow(sum, static_cast<uint64_t>(s), &sum)) return support::err(overflow(op, "split size sum", shape));
  }
  if (sum != extent)
    return support::err(invalid_split(op, fmt::format("sizes sum to {}, but axis {} has extent {}", sum, axis, extent)));
  out.sizes.assign(sizes.begin(), sizes.end());
  return out;
}

}  // namespace

SequenceResult<SequenceTensor> sequence_at(const SequenceValue& seq, int64_t position) {
  const uint64_t at = DOVRA_TRY(normalize_position("SequenceAt", position, seq.length(), false));
  return seq.elements[static_cast<size_t>(at)];
}

SequenceResult<SequenceValue> sequence_erase(const SequenceValue& seq, std::optional<int64_t> position) {
  constexpr const char* kOp = "SequenceErase";
  const uint64_t len = seq.length();
  if (len == 0) return support::err(SequenceError{SequenceError::EmptyErase{}});
  const uint64_t at = position ? DOVRA_TRY(normalize_position(kOp, *position, len, false)) : len - 1;
  SequenceValue out{DOVRA_TRY(element_list(kOp, len - 1)), seq.dtype};
  for (uint64_t i = 0; i < len; ++i)
    if (i != at) out.elements.push_back(seq.elements[static_cast<size_t>(i)]);
  return out;
}

SequenceResult<SequenceValue> sequence_insert(const SequenceValue& seq, SequenceTensor element,
                                              std::optional<int64_t> position) {
  constexpr const char* kOp = "SequenceInsert";
  if (element.dtype() != seq.dtype)
    return support::err(SequenceError{SequenceError::DtypeMismatch{kOp, std::nullopt, seq.dtype, element.dtype()}});
  const uint64_t len = seq.length();
  const uint64_t at = position ? DOVRA_TRY(normalize_position(kOp, *position, len, true)) : len;
  SequenceValue out{DOVRA_TRY(element_list(kOp, len + 1)), seq.dtype};
  out.elements.insert(out.elements.end(), seq.elements.begin(), seq.elements.begin() + static_cast<ptrdiff_t>(at));
  out.elements.push_back(std::move(element));
  out.elements.insert(out.elements.end(), seq.elements.begin() + static_cast<ptrdiff_t>(at), seq.elements.end());
  return out;
}

SequenceResult<SequenceValue> sequence_construct(std::vector<SequenceTensor> elements) {
  if (elements.empty()) return support::err(SequenceError{SequenceError::EmptyConstruct{}});
  const ir::DataType dtype = elements.front().dtype();
  for (size_t i = 1; i < elements.size(); ++i)
    if (elements[i].dtype() != dtype)
      return support::err(SequenceError{SequenceError::DtypeMismatch{"SequenceConstruct", i, dtype, elements[i].dtype()}});
  return SequenceValue{std::move(elements), dtype};
}

SequenceResult<SequenceValue> split_to_sequence(const SequenceTensor& input, int64_t axis, const SplitSpec& split,
                                                bool keepdims) {
  constexpr const char* kOp = "SplitToSequence";
  const std::vector<uint64_t>& shape = input.shape();
  const auto rank = static_cast<int64_t>(shape.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (rank == 0 || a < 0 || a >= rank)
    return support::err(SequenceError{SequenceError::InvalidAxis{kOp, axis, static_cast<uint64_t>(rank), false}});
  const auto ax = static_cast<size_t>(a);
  Chunks chunks = DOVRA_TRY(chunk_sizes(kOp, split, shape[ax], ax, keepdims, shape));
  auto elem = sequence_byte_size(input.dtype());
  if (!elem) return support::err(SequenceError{SequenceError::UnsupportedDtype{kOp, input.dtype()}});
  SequenceValue out{DOVRA_TRY(element_list(kOp, chunks.sizes.size())), input.dtype()};
  const std::vector<int64_t> strides = input.strides();
  uint64_t cursor = 0;
  for (uint64_t n : chunks.sizes) {
    i128 offset = 0;
    const bool wrapped =
        __builtin_mul_overflow(static_cast<i128>(cursor), static_cast<i128>(strides[ax]), &offset) ||
        __builtin_mul_overflow(offset, static_cast<i128>(*elem), &offset) ||
        __builtin_add_overflow(offset, static_cast<i128>(input.byte_offset()), &offset);
    if (wrapped || offset < 0 || offset > static_cast<i128>(UINT64_MAX))
      return support::err(overflow(kOp, "split view byte offset", shape));
    std::vector<uint64_t> dims = shape;
    std::vector<int64_t> view_strides = strides;
    dims[ax] = n;
    if (!chunks.keep_axis) {
      dims.erase(dims.begin() + static_cast<ptrdiff_t>(ax));
      view_strides.erase(view_strides.begin() + static_cast<ptrdiff_t>(ax));
    }
    ir::TensorLayout layout;
    layout.format.kind = ir::LayoutFormat::Kind::Custom;
    layout.strides = std::move(view_strides);
    layout.alignment = 64;
    out.elements.push_back(DOVRA_TRY(SequenceTensor::create(input.buffer(), input.dtype(), std::move(dims),
                                                            std::move(layout), static_cast<uint64_t>(offset))));
    if (__builtin_add_overflow(cursor, n, &cursor)) return support::err(overflow(kOp, "split axis cursor", shape));
  }
  return out;
}

}  // namespace dovra::session
