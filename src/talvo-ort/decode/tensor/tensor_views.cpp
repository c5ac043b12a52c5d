// Tensors over the memory of other tensors or buffers, and the two KV
// creators of the decode sessions.
#include <fmt/format.h>

#include "dovra-support/saturating.hpp"

#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {

namespace {

// Stands in for the data address of a view without elements: non-null and
// aligned for every element type; no memory is touched through it.
void* empty_view_address() {
  alignas(16) static uint64_t placeholder[2] = {};
  return placeholder;
}

OrtResult<const OrtMemoryInfo*> memory_info_of(const OrtApi* table, const OrtValue* value) {
  auto get_info = DOVRA_TRY(require(table, api::GetTensorMemoryInfo));
  const OrtMemoryInfo* info = nullptr;
  DOVRA_TRY(ort_status_to_result(get_info(value, &info)));
  if (info == nullptr) return err(OrtError::null_pointer());
  return info;
}

OrtResult<void*> data_address(const OrtApi* table, OrtValue* value) {
  auto get_data = DOVRA_TRY(require(table, api::GetTensorMutableData));
  void* data = nullptr;
  DOVRA_TRY(ort_status_to_result(get_data(value, &data)));
  if (data == nullptr) return err(OrtError::null_pointer());
  return data;
}

OrtResult<OrtValue*> value_over(const OrtApi* table, const OrtMemoryInfo* info, void* data, uint64_t bytes,
                                const std::vector<int64_t>& shape, OrtDType dtype) {
  auto create = DOVRA_TRY(require(table, api::CreateTensorWithDataAsOrtValue));
  OrtValue* value = nullptr;
  DOVRA_TRY(ort_status_to_result(create(info, data, bytes, shape.data(), shape.size(), dtype_onnx_type(dtype), &value)));
  if (value == nullptr) return err(OrtError::null_pointer());
  return value;
}

}  // namespace

OrtResult<OrtTensor> OrtTensor::alias_of(SharedTensor owner, uint64_t offset, const std::vector<int64_t>& shape) {
  OrtDType dtype = owner->dtype();
  uint64_t count = DOVRA_TRY(checked_element_count(shape, dtype));
  std::optional<uint64_t> sum = dovra::support::checked_add(offset, count);
  if (!sum)
    return err(OrtError::invalid_argument(fmt::format("alias offset {} plus {} elements overflows", offset, count)));
  uint64_t end = *sum;
  uint64_t owner_count = owner->element_count();
  if (owner_count < end)
    return err(OrtError::invalid_argument(fmt::format(
        "alias shape {} at element offset {} needs {} elements, past the end of owner shape {} with {} elements",
        shape_text(shape), offset, end, shape_text(owner->shape()), owner_count)));
  const OrtApi* table = DOVRA_TRY(ort_api());
  const OrtMemoryInfo* info = DOVRA_TRY(memory_info_of(table, owner->value()));
  size_t size = dtype_element_size(dtype);
  void* start = empty_view_address();
  if (count > 0) start = static_cast<uint8_t*>(DOVRA_TRY(data_address(table, owner->value()))) + offset * size;
  OrtValue* value = DOVRA_TRY(value_over(table, info, start, count * size, shape, dtype));
  return OrtTensor(shape, backing::Alias{std::move(owner), offset}, value, dtype);
}

OrtResult<OrtTensor> OrtTensor::reshape_shared(SharedTensor owner, const std::vector<int64_t>& shape) {
  return alias_of(std::move(owner), 0, shape);
}

OrtResult<OrtTensor> OrtTensor::into_shared_view(OrtTensor tensor, const std::vector<int64_t>& shape) {
  return reshape_shared(std::make_shared<OrtTensor>(std::move(tensor)), shape);
}

OrtResult<OrtTensor> OrtTensor::over_external_buffer(std::shared_ptr<void> buffer, bool host_reachable, void* data,
                                                     const OrtMemoryInfo* memory_info,
                                                     const std::vector<int64_t>& shape, OrtDType dtype) {
  uint64_t count = DOVRA_TRY(checked_element_count(shape, dtype));
  const OrtApi* table = DOVRA_TRY(ort_api());
  OrtValue* value = DOVRA_TRY(value_over(table, memory_info, count > 0 ? data : empty_view_address(),
                                         count * dtype_element_size(dtype), shape, dtype));
  return OrtTensor(shape, backing::ExternalBuffer{std::move(buffer), host_reachable}, value, dtype);
}

OrtResult<std::optional<OrtTensor>> OrtTensor::alias_view() const {
  if (const auto* alias = std::get_if<backing::Alias>(&backing_))
    return std::optional<OrtTensor>(DOVRA_TRY(alias_of(alias->owner, alias->offset, shape_)));
  const auto* external = std::get_if<backing::ExternalBuffer>(&backing_);
  if (external == nullptr || external->buffer == nullptr) return std::optional<OrtTensor>();
  std::shared_ptr<void> buffer = external->buffer;
  const OrtApi* table = DOVRA_TRY(ort_api());
  const OrtMemoryInfo* info = DOVRA_TRY(memory_info_of(table, value_));
  uint64_t count = element_count();
  void* data = count > 0 ? DOVRA_TRY(data_address(table, value_)) : empty_view_address();
  OrtValue* value = DOVRA_TRY(value_over(table, info, data, count * dtype_element_size(dtype_), shape_, dtype_));
  return std::optional<OrtTensor>(
      OrtTensor(shape_, backing::ExternalBuffer{std::move(buffer), external->host_reachable}, value, dtype_));
}

OrtResult<OrtTensor> empty_kv_input_tensor(const OrtIoInfo& port) {
  std::vector<int64_t> dims = port.dims;
  size_t rank = dims.size();
  for (size_t i = 0; i < rank; ++i) {
    if (i == 0) {
      dims[i] = 1;
    } else if (rank >= 3 && i == rank - 2) {
      dims[i] = 0;
    } else if (dims[i] <= 0) {
      return err(OrtError::invalid_argument(
          fmt::format("cannot infer static dimension {} for empty KV input '{}'", i, port.name)));
    }
  }
  return OrtTensor::allocate_cpu(dims, port.dtype);
}

OrtResult<std::vector<StaticKvEntry>> create_static_kv_entries(int64_t batch_size,
                                                               const std::vector<StaticCacheLayer>& layers) {
  if (batch_size <= 0)
    return err(OrtError::invalid_argument(fmt::format("batch_size must be positive, got {}", batch_size)));
  std::vector<StaticKvEntry> entries;
  auto add = [&](const OrtIoInfo& port, const std::string& output) -> OrtResult<void> {
    if (port.dims.empty())
      return err(OrtError::invalid_argument(fmt::format(
          "static cache input '{}' declares no dimensions, so it has no batch dimension to size", port.name)));
    std::vector<int64_t> dims = port.dims;
    dims[0] = batch_size;
    OrtTensor tensor = DOVRA_TRY(OrtTensor::zeros(dims, port.dtype));
    entries.push_back({port.name, output, std::make_shared<OrtTensor>(std::move(tensor)), nullptr});
    return ok;
  };
  for (const StaticCacheLayer& layer : layers) {
    DOVRA_TRY(add(layer.key_input, layer.key_output));
    DOVRA_TRY(add(layer.value_input, layer.value_output));
  }
  return entries;
}

}  // namespace talvo::ort
