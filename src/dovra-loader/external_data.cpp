#include "dovra-loader/external_data.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::loader {
namespace {

LoadError not_a_number(const onnx_std::TensorProto& proto, std::string_view key,
                       std::string_view value) {
  return LoadError::GraphBuild{fmt::format(
      "external initializer {} has '{}' {}, which is not an unsigned decimal number", proto.name,
      key, support::debug_str(value))};
}

}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

support::Result<ExternalDataRef, LoadError> parse_external_data_entries(
    const onnx_std::TensorProto& proto) {
  std::optional<std::string> location;
  ExternalDataRef ref;
  // A number that does not parse is refused rather than read as 0 or as
  // "no length": guessing would read the wrong bytes without a word.
  for (const auto& entry : proto.external_data) {
    if (entry.key == "location") {
      location = entry.value;
    } else if (entry.key == "offset") {
      auto offset = parse_unsigned_decimal(entry.value);
      if (!offset) return support::err(not_a_number(proto, "offset", entry.value));
      ref.offset = *offset;
    } else if (entry.key == "length") {
      auto length = parse_unsigned_decimal(entry.value);
      if (!length) return support::err(not_a_number(proto, "length", entry.value));
      ref.length = *length;
    }
  }
  if (!location)
    return support::err(LoadError::GraphBuild{
        fmt::format("external initializer {} missing 'location'", proto.name)});
  ref.location = std::move(*location);
  return ref;
}

support::Result<uint64_t, LoadError> external_tensor_length(std::string_view name, ir::DataType dtype,
                                                            const std::vector<uint64_t>& dims,
                                                            std::optional<uint64_t> explicit_length) {
  auto computed = ir::checked_storage_bytes(dtype, dims);
  if (!computed)
    return support::err(LoadError::GraphBuild{
        fmt::format("external initializer {} geometry overflows for shape {} and dtype {}", name,
                    support::display_list(dims), support::debug_string(dtype))});
  // A window of another size than the tensor would hand kernels a buffer
  // that disagrees with the shape they index it by.
  if (explicit_length && *explicit_length != *computed)
    return support::err(LoadError::GraphBuild{fmt::format(
        "external initializer {} has 'length' {}, but shape {} and dtype {} need {} bytes", name,
        *explicit_length, support::display_list(dims), support::debug_string(dtype), *computed)});
  return *computed;
}

support::Result<ir::ExternalInitializer, LoadError> external_initializer_from_proto(
    const onnx_std::TensorProto& proto, ir::DataType dtype, std::vector<uint64_t> dims) {
  ExternalDataRef ref = DOVRA_TRY(parse_external_data_entries(proto));
  uint64_t length = DOVRA_TRY(external_tensor_length(proto.name, dtype, dims, ref.length));
  return ir::ExternalInitializer{std::move(ref.location), ref.offset, length, dtype, std::move(dims)};
}

}  // namespace dovra::loader
