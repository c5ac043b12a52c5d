// Folding rules that only move bytes: Concat, Reshape and Transpose of
// constant operands. Every size is overflow-checked; a failed check makes the
// node not foldable.
#include <cstring>
#include <optional>
#include <vector>

#include "dovra-optimizer/fold_evaluators.hpp"
#include "dovra-optimizer/fold_rules.hpp"

namespace dovra::optimizer {
namespace {

using ir::DataType;
using ir::TensorData;

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<uint64_t> product(std::span<const uint64_t> dims) { return ir::checked_element_count(dims); }

// The operand's width when it is a plain (non-String) tensor of a byte-wide type.
std::optional<uint64_t> movable_width(const TensorData& t) {
  if (t.dtype == DataType::String || !t.strings.empty()) return std::nullopt;
  return fold_element_width(t.dtype);
}

// Every input present with an inline initializer, in input order.
std::optional<std::vector<const TensorData*>> constant_operands(const ir::Graph& graph, const ir::Node& node) {
  std::vector<const TensorData*> out;
  out.reserve(node.inputs.size());
  for (const std::optional<ir::ValueId>& in : node.inputs) {
    const TensorData* t = in ? inline_initializer(graph, *in) : nullptr;
    if (!t) return std::nullopt;
    out.push_back(t);
  }
  return out;
}

// The output dims of a Concat along `axis`: equal extents elsewhere, summed at `axis`.
std::optional<std::vector<uint64_t>> concat_dims(const std::vector<const TensorData*>& ops, size_t axis) {
  const TensorData& first = *ops[0];
  std::vector<uint64_t> dims = first.dims;
  dims[axis] = 0;
  for (const TensorData* t : ops) {
    if (t->dtype != first.dtype || t->dims.size() != first.dims.size()) return std::nullopt;
    for (size_t d = 0; d < dims.size(); ++d)
      if (d != axis && t->dims[d] != first.dims[d]) return std::nullopt;
    if (__builtin_add_overflow(dims[axis], t->dims[axis], &dims[axis])) return std::nullopt;
  }
  return dims;
}

// Row-major element strides of `dims`; none on overflow.
std::optional<std::vector<uint64_t>> row_major_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> strides(dims.size(), 1);
  for (size_t d = dims.size(); d-- > 1;) {
    std::optional<uint64_t> s = checked_mul(strides[d], dims[d]);
    if (!s) return std::nullopt;
    strides[d - 1] = *s;
  }
  return strides;
}

// The permutation a Transpose of rank `rank` applies; reversed without "perm".
std::optional<std::vector<size_t>> transpose_perm(const ir::Node& node, size_t rank) {
  std::vector<size_t> perm(rank);
  const ir::AttributeValue* attr = node.attribute("perm");
  if (!attr || !attr->as_ints()) {
    for (size_t i = 0; i < rank; ++i) perm[i] = rank - 1 - i;
    return perm;
  }
  const std::vector<int64_t>& given = *attr->as_ints();
  if (given.size() != rank) return std::nullopt;
  std::vector<bool> seen(rank, false);
  for (size_t i = 0; i < rank; ++i) {
    if (given[i] < 0 || static_cast<uint64_t>(given[i]) >= rank || seen[given[i]]) return std::nullopt;
    seen[given[i]] = true;
    perm[i] = static_cast<size_t>(given[i]);
  }
  return perm;
}

}  // namespace

std::optional<TensorData> fold_concat(const ir::Graph& graph, const ir::Node& node) {
  const ir::AttributeValue* axis_attr = node.attribute("axis");
  if (!axis_attr || !axis_attr->as_int() || node.inputs.empty()) return std::nullopt;
  std::optional<std::vector<const TensorData*>> ops = constant_operands(graph, node);
  if (!ops) return std::nullopt;
  const TensorData& first = *(*ops)[0];
  std::optional<uint64_t> width = movable_width(first);
  const int64_t rank = static_cast<int64_t>(first.dims.size());
  if (!width || rank < 1) return std::nullopt;
  const int64_t axis = *axis_attr->as_int() < 0 ? *axis_attr->as_int() + rank : *axis_attr->as_int();
  if (axis < 0 || axis >= rank) return std::nullopt;
  std::optional<std::vector<uint64_t>> dims = concat_dims(*ops, static_cast<size_t>(axis));
  if (!dims) return std::nullopt;
  std::optional<uint64_t> count = product(*dims);
  if (!count || *count > kFoldArithmeticLimit) return std::nullopt;
  if (*count == 0) return TensorData{std::nullopt, first.dtype, std::move(*dims), {}, {}};

  std::span<const uint64_t> all(*dims);
  const uint64_t outer = *product(all.first(axis));
  const uint64_t inner = *product(all.subspan(axis + 1));
  std::vector<uint8_t> out;
  out.reserve(*count * *width);
  for (uint64_t o = 0; o < outer; ++o) {
    for (const TensorData* t : *ops) {
      // Extents are bounded by the 1024-element result, so these cannot overflow.
      const uint64_t chunk = inner * t->dims[axis] * *width;
      const uint64_t begin = o * chunk;
      if (begin + chunk > t->data.size()) return std::nullopt;
      out.insert(out.end(), t->data.data() + begin, t->data.data() + begin + chunk);
    }
  }
  return TensorData{std::nullopt, first.dtype, std::move(*dims), support::Bytes(std::move(out)), {}};
}

std::optional<std::vector<uint64_t>> resolve_reshape_dims(std::span<const uint64_t> input_dims,
                                                          std::span<const int64_t> shape) {
  std::optional<uint64_t> data_count = product(input_dims);
  if (!data_count) return std::nullopt;
  std::vector<uint64_t> out(shape.size());
  std::optional<size_t> inferred;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (inferred) return std::nullopt;
      inferred = i;
      out[i] = 1;
    } else if (shape[i] == 0) {
      if (i >= input_dims.size()) return std::nullopt;
      out[i] = input_dims[i];
    } else if (shape[i] < 0) {
      return std::nullopt;
    } else {
      out[i] = static_cast<uint64_t>(shape[i]);
    }
  }
  if (inferred) {
    std::optional<uint64_t> known = product(out);
    if (!known || *known == 0 || *data_count % *known != 0) return std::nullopt;
    out[*inferred] = *data_count / *known;
  }
  return out;
}

std::optional<TensorData> fold_reshape(const ir::Graph& graph, const ir::Node& node) {
  if (node.inputs.size() < 2 || !node.inputs[0] || !node.inputs[1]) return std::nullopt;
  const TensorData* data = inline_initializer(graph, *node.inputs[0]);
  const TensorData* shape = inline_initializer(graph, *node.inputs[1]);
  if (!data || !shape || shape->dtype != DataType::Int64) return std::nullopt;
  if (data->dtype == DataType::String || !data->strings.empty()) return std::nullopt;
  std::optional<uint64_t> count = product(data->dims);
  if (!count || *count > kFoldCopyLimit) return std::nullopt;
  std::optional<std::vector<int64_t>> request = read_i64_data(*shape);
  if (!request) return std::nullopt;
  std::optional<std::vector<uint64_t>> dims = resolve_reshape_dims(data->dims, *request);
  if (!dims || product(*dims) != count) return std::nullopt;
  // The bytes are shared with the operand, not copied.
  return TensorData{std::nullopt, data->dtype, std::move(*dims), data->data, {}};
}

std::optional<TensorData> fold_transpose(const ir::Graph& graph, const ir::Node& node) {
  if (node.inputs.empty() || !node.inputs[0]) return std::nullopt;
  const TensorData* t = inline_initializer(graph, *node.inputs[0]);
  if (!t) return std::nullopt;
  std::optional<uint64_t> width = movable_width(*t);
  if (!width) return std::nullopt;
  const size_t rank = t->dims.size();
  std::optional<std::vector<size_t>> perm = transpose_perm(node, rank);
  std::optional<uint64_t> count = product(t->dims);
  if (!perm || !count || *count > kFoldCopyLimit || t->data.size() != *count * *width) return std::nullopt;
  std::optional<std::vector<uint64_t>> in_strides = row_major_strides(t->dims);
  std::vector<uint64_t> out_dims(rank);
  for (size_t i = 0; i < rank; ++i) out_dims[i] = t->dims[(*perm)[i]];
  if (!in_strides || !row_major_strides(out_dims)) return std::nullopt;

  // Walk the output in row-major order, carrying the source offset along
  // with the output coordinates instead of dividing per element.
  std::vector<uint64_t> step(rank);
  for (size_t d = 0; d < rank; ++d) step[d] = (*in_strides)[(*perm)[d]];
  std::vector<uint8_t> out(*count * *width);
  std::vector<uint64_t> coord(rank, 0);
  uint64_t src = 0;
  const uint8_t* in = t->data.data();
  for (uint64_t k = 0; k < *count; ++k) {
    std::memcpy(out.data() + k * *width, in + src * *width, *width);
    for (size_t d = rank; d-- > 0;) {
      src += step[d];
      if (++coord[d] < out_dims[d]) break;
      src -= step[d] * coord[d];
      coord[d] = 0;
    }
  }
  return TensorData{std::nullopt, t->dtype, std::move(out_dims), support::Bytes(std::move(out)), {}};
}

}  // namespace dovra::optimizer
