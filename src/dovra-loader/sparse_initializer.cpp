#include "dovra-loader/sparse_initializer.hpp"
#include "dovra-loader/proto_tensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovra-loader/tensor_payload.hpp"
#include "dovra-support/text.hpp"

namespace dovra::loader {

using ir::DataType;
using onnx_std::TensorProto;
using support::err;
using support::Result;

namespace {

// Bits one element occupies in a packed buffer; 0 for STRING.
unsigned element_bits(DataType t) {
  switch (t) {
    case DataType::String: return 0;
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1: return 4;
    case DataType::Uint2:
    case DataType::Int2: return 2;
    default: return static_cast<unsigned>(ir::storage_bytes(t, 1) * 8);
  }
}

struct Refusal {
  const std::string& name;
  LoadError operator()(std::string detail) const {
    return LoadError::GraphBuild{fmt::format("sparse initializer '{}': {}", name, std::move(detail))};
  }
};

// The dense row-major position of every value, from either index form.
// The caller has checked that nnz * rank * 8 does not overflow.
Result<std::vector<uint64_t>, LoadError> dense_positions(const ir::TensorData& indices, bool coordinates, uint64_t nnz,
                                                         const std::vector<uint64_t>& dims, uint64_t numel,
                                                         const Refusal& refuse) {
  const size_t rank = dims.size();
  const uint64_t count = nnz * (coordinates ? rank : 1);
  if (indices.data.size() != count * 8) {
    return err(refuse(fmt::format("indices hold {} bytes, but {} INT64 indices need {}", indices.data.size(), count,
                                  count * 8)));
  }
  auto index_at = [&](uint64_t k) {
    return static_cast<int64_t>(ir::tensor_bytes_as_u64(indices.data.span().subspan(k * 8, 8)));
  };
  std::vector<uint64_t> positions;
  positions.reserve(nnz);
  for (uint64_t i = 0; i < nnz; ++i) {
    uint64_t position = 0;
    if (!coordinates) {
      int64_t index = index_at(i);
      if (index < 0 || static_cast<uint64_t>(index) >= numel) {
        return err(refuse(fmt::format("index {} of value #{} lies outside the {} elements of dims {}", index, i, numel,
                                      support::display_list(dims))));
      }
      position = static_cast<uint64_t>(index);
    } else {
      for (size_t j = 0; j < rank; ++j) {
        int64_t c = index_at(i * rank + j);
        if (c < 0 || static_cast<uint64_t>(c) >= dims[j]) {
          return err(refuse(fmt::format("coordinate {} on axis {} of value #{} lies outside dims {}", c, j, i,
                                        support::display_list(dims))));
        }
        position = position * dims[j] + static_cast<uint64_t>(c);
      }
    }
    positions.push_back(position);
  }
  std::vector<uint64_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
    return err(refuse(fmt::format("dense position {} is given more than once", *dup)));
  }
  return positions;
}

// The values' payload must hold NNZ elements (sub-byte types packed, as
// tensor_data_from_proto gives them). tensor_data_from_proto checks this
// already; checked again because the scatter below relies on it.
Result<void, LoadError> check_values_size(const ir::TensorData& values, DataType dtype, uint64_t nnz,
                                          const Refusal& refuse) {
  if (dtype == DataType::String) {
    if (values.strings.size() == nnz) return support::ok;
    return err(refuse(fmt::format("values hold {} strings for NNZ {}", values.strings.size(), nnz)));
  }
  const uint64_t count[1] = {nnz};
  std::optional<uint64_t> need = ir::checked_storage_bytes(dtype, count);
  if (need && values.data.size() == *need) return support::ok;
  return err(refuse(fmt::format("values hold {} bytes, which is not NNZ {} elements of {}", values.data.size(), nnz,
                                support::debug_string(dtype))));
}

// Packed sub-byte elements, the first in the low bits of each byte.
void scatter_sub_byte(const ir::TensorData& values, unsigned bits, const std::vector<uint64_t>& positions,
                      std::vector<uint8_t>& dense) {
  const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
  for (size_t i = 0; i < positions.size(); ++i) {
    uint8_t v = static_cast<uint8_t>((values.data[i * bits / 8] >> (i * bits % 8)) & mask);
    uint64_t p = positions[i];
    dense[p * bits / 8] |= static_cast<uint8_t>(v << (p * bits % 8));
  }
}

}  // namespace

Result<ir::TensorData, LoadError> densify_sparse_initializer(const onnx_std::SparseTensorProto& sparse,
                                                             size_t position, std::optional<uint64_t> memory_limit) {
  if (!sparse.values) {
    return err(LoadError::GraphBuild{fmt::format("sparse initializer #{} has no values tensor", position)});
  }
  const TensorProto& values = *sparse.values;
  const Refusal refuse{values.name};
  std::optional<DataType> element = model_element_type(values.data_type);
  if (!element) {
    return err(LoadError::UnsupportedDataType{values.data_type, fmt::format("sparse initializer '{}'", values.name)});
  }
  const DataType dtype = *element;
  if (!sparse.indices) return err(refuse("it has no indices tensor"));
  const TensorProto& indices = *sparse.indices;
  if (values.data_location == TensorProto::EXTERNAL || indices.data_location == TensorProto::EXTERNAL) {
    return err(refuse("its values or indices lie in external data, which cannot be densified at load"));
  }
  if (values.dims.size() != 1 || values.dims[0] < 0) {
    return err(refuse(
        fmt::format("values must be a 1-D tensor [NNZ], found dims {}", support::display_list(values.dims))));
  }
  const uint64_t nnz = static_cast<uint64_t>(values.dims[0]);
  if (indices.data_type != TensorProto::INT64) {
    return err(refuse(fmt::format("indices must be INT64 (data_type 7), found data_type {}", indices.data_type)));
  }
  std::vector<uint64_t> dims = clamped_dims(sparse.dims);
  const auto& idims = indices.dims;
  bool coordinates = false;
  if (idims.size() == 2 && idims[0] == values.dims[0] && static_cast<uint64_t>(idims[1]) == dims.size()) {
    coordinates = true;
  } else if (!(idims.size() == 1 && idims[0] == values.dims[0])) {
    return err(refuse(fmt::format("indices dims {} fit neither [{}] nor [{}, {}]", support::display_list(idims), nnz,
                                  nnz, dims.size())));
  }
  std::optional<uint64_t> numel = ir::checked_element_count(dims);
  std::optional<uint64_t> dense_bytes = ir::checked_storage_bytes(dtype, dims);
  const uint64_t per_value = coordinates ? dims.size() : 1;
  if (!numel || !dense_bytes || (per_value != 0 && nnz > UINT64_MAX / 8 / per_value)) {
    return err(refuse(fmt::format("dense size overflows for dims {} and dtype {}", support::display_list(dims),
                                  support::debug_string(dtype))));
  }
  // The dense form is allocated whole, from a size the file states in a few
  // bytes: one this process can never hold is refused before any of it is.
  uint64_t dense_cost = *dense_bytes;
  if (dtype == DataType::String && __builtin_mul_overflow(*numel, uint64_t{sizeof(std::string)}, &dense_cost))
    dense_cost = UINT64_MAX;
  if (memory_limit && dense_cost > *memory_limit) {
    return err(refuse(fmt::format("its dense form of dims {} needs {} bytes, above the process's memory limit of {} "
                                  "bytes",
                                  support::display_list(dims), dense_cost, *memory_limit)));
  }

  ir::TensorData value_data = DOVRA_TRY(tensor_data_from_proto(values, dtype, {nnz}));
  ir::TensorData index_data = DOVRA_TRY(tensor_data_from_proto(indices, DataType::Int64, clamped_dims(idims)));
  DOVRA_TRY(check_values_size(value_data, dtype, nnz, refuse));
  std::vector<uint64_t> positions = DOVRA_TRY(dense_positions(index_data, coordinates, nnz, dims, *numel, refuse));

  ir::TensorData dense;
  if (!values.name.empty()) dense.name = values.name;
  dense.dtype = dtype;
  dense.dims = dims;
  const unsigned bits = element_bits(dtype);
  if (bits == 0) {
    dense.strings.resize(*numel);
    for (size_t i = 0; i < positions.size(); ++i) dense.strings[positions[i]] = value_data.strings[i];
    return dense;
  }
  std::vector<uint8_t> bytes(*dense_bytes, 0);
  if (bits < 8) {
    scatter_sub_byte(value_data, bits, positions, bytes);
  } else {
    const size_t size = bits / 8;
    for (size_t i = 0; i < positions.size(); ++i) {
      std::memcpy(bytes.data() + positions[i] * size, value_data.data.data() + i * size, size);
    }
  }
  dense.data = support::Bytes(std::move(bytes));
  return dense;
}

}  // namespace dovra::loader
