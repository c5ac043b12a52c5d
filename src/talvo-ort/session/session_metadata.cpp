// Finishing a created session: its port names and types, and whether its
// runs may come from several threads.
#include <algorithm>

#include "dovra-support/utf8.hpp"
#include "talvo-ort/allocator.hpp"
#include "talvo-ort/session/session.hpp"

namespace talvo::ort {

namespace {

using NameFn = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using TypeFn = OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**);

struct TypeReaders {
  decltype(api_member(nullptr, api::CastTypeInfoToTensorInfo)) cast;
  decltype(api_member(nullptr, api::GetTensorElementType)) element_type;
  decltype(api_member(nullptr, api::GetDimensionsCount)) dims_count;
  decltype(api_member(nullptr, api::GetDimensions)) dims;
};

OrtResult<std::string> port_name(const OrtApi* table, NameFn get_name, OrtSession* session, size_t index,
                                 OrtAllocatorHandle& allocator) {
  auto free_fn = DOVRA_TRY(require(table, api::AllocatorFree));
  char* name = nullptr;
  DOVRA_TRY(ort_status_to_result(get_name(session, index, allocator.get(), &name)));
  if (name == nullptr) return err(OrtError::null_pointer());
  std::string text = dovra::support::lossy_utf8(name);
  DOVRA_TRY(ort_status_to_result(free_fn(allocator.get(), name)));
  return text;
}

OrtResult<OrtIoInfo> port_type(const TypeReaders& r, const OrtTypeInfo* info, std::string name) {
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  DOVRA_TRY(ort_status_to_result(r.cast(info, &tensor)));
  if (tensor == nullptr) return err(OrtError::invalid_argument("model input/output is not a tensor"));
  OnnxElementType element = 0;
  DOVRA_TRY(ort_status_to_result(r.element_type(tensor, &element)));
  OrtDType dtype = DOVRA_TRY(dtype_from_onnx(element));
  size_t rank = 0;
  DOVRA_TRY(ort_status_to_result(r.dims_count(tensor, &rank)));
  std::vector<int64_t> dims(rank, 0);
  DOVRA_TRY(ort_status_to_result(r.dims(tensor, dims.data(), rank)));
  return OrtIoInfo{std::move(name), dtype, std::move(dims)};
}

OrtResult<void> read_ports(const OrtApi* table, OrtSession* session, bool outputs, std::vector<std::string>& names,
                           std::vector<OrtIoInfo>& infos) {
  auto count_fn = DOVRA_TRY(require(table, outputs ? api::SessionGetOutputCount : api::SessionGetInputCount));
  NameFn name_fn = DOVRA_TRY(require(table, outputs ? api::SessionGetOutputName : api::SessionGetInputName));
  TypeFn type_fn = DOVRA_TRY(require(table, outputs ? api::SessionGetOutputTypeInfo : api::SessionGetInputTypeInfo));
  TypeReaders readers{DOVRA_TRY(require(table, api::CastTypeInfoToTensorInfo)),
                      DOVRA_TRY(require(table, api::GetTensorElementType)),
                      DOVRA_TRY(require(table, api::GetDimensionsCount)), DOVRA_TRY(require(table, api::GetDimensions))};
  AllocatorBox allocator = DOVRA_TRY(default_cpu_allocator());
  size_t count = 0;
  DOVRA_TRY(ort_status_to_result(count_fn(session, &count)));
  for (size_t i = 0; i < count; ++i) {
    std::string name = DOVRA_TRY(port_name(table, name_fn, session, i, *allocator));
    OrtTypeInfo* info = nullptr;
    DOVRA_TRY(ort_status_to_result(type_fn(session, i, &info)));
    if (info == nullptr) return err(OrtError::null_pointer());
    auto port = port_type(readers, info, name);
    release_with(api::ReleaseTypeInfo, info);
    names.push_back(std::move(name));
    infos.push_back(DOVRA_TRY(std::move(port)));
  }
  return ok;
}

}  // namespace

OrtResult<SharedSession> finish_session(OrtSession* session, std::string label, const OrtSessionConfig& config,
                                        bool fallback, std::vector<ProviderFailure> failures) {
  if (session == nullptr) return err(OrtError::null_pointer());
  SharedSession handle(new OrtSessionHandle());
  handle->session_ = session;  // owned from here: released on every path
  const OrtApi* table = DOVRA_TRY(ort_api());
  DOVRA_TRY(read_ports(table, session, false, handle->input_names_, handle->inputs_));
  DOVRA_TRY(read_ports(table, session, true, handle->output_names_, handle->outputs_));
  const auto& p = config.providers;
  bool concurrent = !config.graph_capture && !p.empty() && std::all_of(p.begin(), p.end(), [](const ResolvedProvider& r) {
    return r.identity.capabilities.count("concurrent_run") != 0;
  });
  handle->guard_.set_check(!concurrent);
  handle->model_label_ = std::move(label);
  handle->providers_ = p;
  handle->provider_failures_ = std::move(failures);
  handle->graph_capture_ = config.graph_capture;
  handle->fallback_alternative_ = fallback;
  handle->device_with_cpu_fallback_ =
      config.allow_cpu_fallback && std::any_of(p.begin(), p.end(), [](const ResolvedProvider& r) { return r.device_backed(); });
  handle->settings_ = &config.env();
  return handle;
}

OrtSessionHandle::~OrtSessionHandle() { release_with(api::ReleaseSession, std::exchange(session_, nullptr)); }

}  // namespace talvo::ort
