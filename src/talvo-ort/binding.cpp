#include "talvo-ort/binding.hpp"

#include <set>

#include <fmt/format.h>

#include "talvo-ort/session/session.hpp"

namespace talvo::ort {

namespace {

// The data addresses of the caller's own bound values (those with elements).
OrtResult<std::set<void*>> own_data_addresses(const OrtApi* table, const std::vector<const OrtValue*>& own_values) {
  std::set<void*> addresses;
  if (own_values.empty()) return addresses;
  auto get_data = DOVRA_TRY(require(table, api::GetTensorMutableData));
  for (const OrtValue* value : own_values) {
    void* data = nullptr;
    DOVRA_TRY(ort_status_to_result(get_data(const_cast<OrtValue*>(value), &data)));
    if (data != nullptr) addresses.insert(data);
  }
  return addresses;
}

}  // namespace

OrtResult<IoBindingBox> OrtIoBindingHandle::create(SessionRef session) {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create = DOVRA_TRY(require(table, api::CreateIoBinding));
  OrtIoBinding* binding = nullptr;
  DOVRA_TRY(ort_status_to_result(create(session.session->raw(), &binding)));
  if (binding == nullptr) return err(OrtError::null_pointer());
  return IoBindingBox(new OrtIoBindingHandle(std::move(session), binding));
}

OrtIoBindingHandle::~OrtIoBindingHandle() {
  report_foreign_release(guard_, "talvo_ort::binding");
  release_with(api::ReleaseIoBinding, std::exchange(binding_, nullptr));
  // The session reference (declared first) goes last.
}

template <class Fn>
OrtResult<void> OrtIoBindingHandle::bind(const char* operation, const std::string& name, Fn call) {
  if (has_nul(name)) return err(OrtError::invalid_argument(fmt::format("name contains NUL: {}", name)));
  ThreadAccess access = DOVRA_TRY(guard_.enter(operation));
  const OrtApi* table = DOVRA_TRY(ort_api());
  return call(table);
}

OrtResult<void> OrtIoBindingHandle::bind_input(const std::string& name, const OrtTensor& tensor) {
  return bind("bind_input", name, [&](const OrtApi* table) -> OrtResult<void> {
    auto fn = DOVRA_TRY(require(table, api::BindInput));
    return ort_status_to_result(fn(binding_, name.c_str(), tensor.value()));
  });
}

OrtResult<void> OrtIoBindingHandle::bind_output(const std::string& name, const OrtTensor& tensor) {
  return bind("bind_output", name, [&](const OrtApi* table) -> OrtResult<void> {
    auto fn = DOVRA_TRY(require(table, api::BindOutput));
    return ort_status_to_result(fn(binding_, name.c_str(), tensor.value()));
  });
}

OrtResult<void> OrtIoBindingHandle::bind_output_to_device(const std::string& name,
                                                          const OrtMemoryInfoHandle& memory_info) {
  return bind("bind_output_to_device", name, [&](const OrtApi* table) -> OrtResult<void> {
    auto fn = DOVRA_TRY(require(table, api::BindOutputToDevice));
    return ort_status_to_result(fn(binding_, name.c_str(), memory_info.get()));
  });
}

OrtResult<void> OrtIoBindingHandle::clear_inputs() {
  ThreadAccess access = DOVRA_TRY(guard_.enter("clear_inputs"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto fn = DOVRA_TRY(require(table, api::ClearBoundInputs));
  fn(binding_);
  return ok;
}

OrtResult<void> OrtIoBindingHandle::clear() {
  ThreadAccess access = DOVRA_TRY(guard_.enter("clear"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto inputs = DOVRA_TRY(require(table, api::ClearBoundInputs));
  auto outputs = DOVRA_TRY(require(table, api::ClearBoundOutputs));
  inputs(binding_);
  outputs(binding_);
  return ok;
}

OrtResult<std::vector<std::optional<OrtTensor>>> OrtIoBindingHandle::output_values(
    const std::vector<const OrtValue*>& own_values) {
  ThreadAccess access = DOVRA_TRY(guard_.enter("output_values"));
  std::set<const OrtValue*> own(own_values.begin(), own_values.end());
  AllocatorBox allocator = DOVRA_TRY(default_cpu_allocator());
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get = DOVRA_TRY(require(table, api::GetBoundOutputValues));
  auto free_fn = DOVRA_TRY(require(table, api::AllocatorFree));
  OrtValue** array = nullptr;
  size_t count = 0;
  DOVRA_TRY(ort_status_to_result(get(binding_, allocator->get(), &array, &count)));
  std::vector<std::optional<OrtTensor>> entries;
  if (count == 0) {
    if (array != nullptr) DOVRA_TRY(ort_status_to_result(free_fn(allocator->get(), array)));
    return entries;
  }
  if (array == nullptr) return err(OrtError::null_pointer());
  std::vector<OrtValue*> values(array, array + count);
  DOVRA_TRY(ort_status_to_result(free_fn(allocator->get(), array)));
  // ONNX Runtime hands back new values, also for outputs the caller bound
  // itself; those are recognised by their data address, and their new
  // handle is released. A returned pointer that is the caller's own value
  // stays the caller's.
  auto release_rest = [&](size_t from) {
    for (size_t j = from; j < values.size(); ++j)
      if (own.count(values[j]) == 0) release_with(api::ReleaseValue, values[j]);
  };
  auto own_data = own_data_addresses(table, own_values);
  if (!own_data) {
    release_rest(0);
    return err(std::move(own_data).error());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (own.count(values[i]) != 0) {
      entries.emplace_back(std::nullopt);
      continue;
    }
    void* data = nullptr;
    auto get_data = api_member(table, api::GetTensorMutableData);
    bool own_memory = get_data != nullptr && static_cast<bool>(ort_status_to_result(get_data(values[i], &data))) &&
                      data != nullptr && own_data->count(data) != 0;
    if (own_memory) {
      release_with(api::ReleaseValue, values[i]);
      entries.emplace_back(std::nullopt);
      continue;
    }
    auto tensor = OrtTensor::from_value(values[i]);
    if (!tensor) {
      release_rest(i);
      return err(std::move(tensor).error());
    }
    entries.emplace_back(std::move(*tensor));
  }
  return entries;
}

OrtResult<std::vector<OrtTensor>> OrtIoBindingHandle::take_output_tensors() {
  std::vector<OrtTensor> out;
  for (auto& entry : DOVRA_TRY(output_values({}))) out.push_back(std::move(*entry));
  return out;
}

}  // namespace talvo::ort
