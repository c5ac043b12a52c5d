// The external_data entries of a TensorProto whose data lies outside the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// Where a tensor's bytes lie, as the model writes it (location unresolved).
struct ExternalDataRef {
  std::string location;
  uint64_t offset = 0;
  std::optional<uint64_t> length;  // absent: the size the dims and type give
};

// Scans the "location", "offset" and "length" keys in order (a later entry
// replaces an earlier one; other keys are ignored). A missing location, or an
// offset or length that is not an unsigned decimal number, is refused.
support::Result<ExternalDataRef, LoadError> parse_external_data_entries(
    const onnx_std::TensorProto& proto);

// The byte length of an external tensor: the size its dims and type give,
// which an explicit "length" must equal. Refuses dims whose size overflows.
support::Result<uint64_t, LoadError> external_tensor_length(std::string_view name, ir::DataType dtype,
                                                            const std::vector<uint64_t>& dims,
                                                            std::optional<uint64_t> explicit_length);

// The External payload of an EXTERNAL tensor, with its location as written
// (unresolved) in `path`: the entries parsed and the length checked.
support::Result<ir::ExternalInitializer, LoadError> external_initializer_from_proto(
    const onnx_std::TensorProto& proto, ir::DataType dtype, std::vector<uint64_t> dims);

// An unsigned decimal number: an optional leading '+', then one or more
// digits, no 64-bit overflow. Empty for anything else.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace dovra::loader
