// One operator call: opset, device, kernel (cached), shapes for this call,
// zero-filled outputs, execution under the kernel's own lock.
//
// Shape inference and output allocation run on every call, hit or miss,
// because an output's shape may depend on the values of the inputs (a
// Reshape target, for instance) while the kernel only depends on their
// signature.
#include <fmt/format.h>

#include <algorithm>

#include "dovra-eager/context.hpp"
#include "dovra-eager/kernel_creation.hpp"
#include "dovra-ir/layout.hpp"
#include "dovra-shape-inference/driver.hpp"
#include "dovra-shape-inference/shape_data.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::eager {
namespace {

namespace si = shape_inference;

struct OutputSpec {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> dims;
};

EagerResult<ir::DeviceId> dispatch_device(std::span<const Tensor* const> inputs, const ir::DeviceId& fallback) {
  std::vector<ir::DeviceId> devices;
  for (const Tensor* t : inputs)
    if (std::find(devices.begin(), devices.end(), t->device()) == devices.end()) devices.push_back(t->device());
  if (devices.empty()) return fallback;
  if (devices.size() > 1) return support::err(EagerError::MixedDeviceInputs{std::move(devices), kMixedDeviceHint});
  return devices.front();
}

// The known facts of each input: type, constant dims and, for inputs on the
// host CPU device, the values shape-computing operators read.
std::vector<si::InferredValue> input_records(std::span<const Tensor* const> inputs) {
  constexpr ir::DeviceId kHostCpu{ir::DeviceType::cpu(), 0};
  std::vector<si::InferredValue> records;
  records.reserve(inputs.size());
  for (const Tensor* t : inputs) {
    si::Shape shape;
    shape.reserve(t->shape().size());
    for (uint64_t d : t->shape()) shape.push_back(si::DimExpr::constant(static_cast<int64_t>(d)));
    si::InferredValue record;
    record.tensor = si::TensorType{t->dtype(), std::move(shape)};
    if (t->device() == kHostCpu) record.value = si::ShapeData::from_values(t->dtype(), t->shape(), t->host_bytes());
    records.push_back(std::move(record));
  }
  return records;
}

EagerResult<std::vector<OutputSpec>> output_specs(std::vector<si::InferredValue> inferred, std::string_view op_type,
                                                  std::string_view domain) {
  auto failure = [&](std::string reason) {
    return support::err(EagerError::ShapeInference{std::string(op_type), std::string(domain), std::move(reason)});
  };
  std::vector<OutputSpec> specs;
  specs.reserve(inferred.size());
  for (size_t i = 0; i < inferred.size(); ++i) {
    const std::optional<si::TensorType>& t = inferred[i].tensor;
    if (!t || !t->shape)
      return failure(fmt::format(
          "no shape-inference rule resolved output {} (kernel-provided fallback is DEFERRED, EAGER.md §9.2)", i));
    OutputSpec spec{t->dtype, {}};
    spec.dims.reserve(t->shape->size());
    for (size_t j = 0; j < t->shape->size(); ++j) {
      std::optional<int64_t> extent = (*t->shape)[j].as_constant();
      if (!extent) return failure(fmt::format("output {} axis {} is symbolic, not allocatable", i, j));
      if (*extent < 0) return failure(fmt::format("output {} axis {} has a negative extent {}", i, j, *extent));
      spec.dims.push_back(static_cast<uint64_t>(*extent));
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::vector<int64_t> strides_of(std::span<const uint64_t> dims) {
  std::vector<uint64_t> s = ir::contiguous_strides(dims);
  return {s.begin(), s.end()};
}

}  // namespace

EagerResult<std::vector<Tensor>> EagerContext::dispatch(std::string_view op_type, std::string_view domain,
                                                        std::span<const Tensor* const> inputs,
                                                        const AttributeMap& attributes, uint64_t outputs,
                                                        std::optional<uint64_t> opset) {
  if (outputs == 0) return support::err(EagerError::InvalidOutputCount{});
  const uint64_t registry_opset = default_opset(domain);
  const uint64_t resolved = opset.value_or(registry_opset);

  const ir::DeviceId device = DOVRA_TRY(dispatch_device(inputs, device_));
  ProviderRef provider;
  for (const ProviderRef& p : providers_)
    if (p->device() == device) {
      provider = p;
      break;
    }
  if (!provider) return support::err(EagerError::NoEpForDevice{device});

  std::vector<std::vector<uint64_t>> input_shapes;
  input_shapes.reserve(inputs.size());
  for (const Tensor* t : inputs) input_shapes.push_back(t->shape());
  const ir::Node node = build_eager_node(op_type, domain, attributes, inputs.size(), outputs);

  EagerKernelKey key{std::string(op_type), std::string(domain), resolved, input_shapes, {}, canonical_attributes(attributes),
                     outputs, device};
  key.input_dtypes.reserve(inputs.size());
  for (const Tensor* t : inputs) key.input_dtypes.push_back(t->dtype());
  std::sort(key.attributes.begin(), key.attributes.end());

  std::shared_ptr<CachedKernel> cached;
  {
    auto cache = kernel_cache_.lock();
    if (!cache) support::panic("kernel cache lock poisoned");
    cached = DOVRA_TRY((*cache)->get_or_create(std::move(key), [&] {
      return create_eager_kernel(*provider, node, input_shapes, resolved, device);
    }));
  }

  si::OpsetImports imports{{std::string(domain), resolved}};
  si::InferenceState state(0);
  std::vector<si::InferredValue> inferred =
      DOVRA_TRY(si::infer_node(shape_registry_, node, imports, input_records(inputs), false, state));
  const std::vector<OutputSpec> specs = DOVRA_TRY(output_specs(std::move(inferred), op_type, domain));

  std::vector<Tensor> results;
  results.reserve(specs.size());
  for (const OutputSpec& spec : specs) results.push_back(DOVRA_TRY(Tensor::zeros_in(provider, spec.dtype, spec.dims)));

  std::vector<std::vector<int64_t>> input_strides, output_strides;
  input_strides.reserve(inputs.size());
  output_strides.reserve(specs.size());
  for (const auto& shape : input_shapes) input_strides.push_back(strides_of(shape));
  for (const Tensor& t : results) output_strides.push_back(strides_of(t.shape()));

  std::vector<ep::TensorView> in_views;
  in_views.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ep::TensorView v = ep::TensorView::over(inputs[i]->dtype(), input_shapes[i], input_strides[i],
                                            inputs[i]->data_ptr(), inputs[i]->buffer().len());
    v.storage = inputs[i];
    v.device = device;
    in_views.push_back(v);
  }
  std::vector<ep::TensorViewMut> out_views;
  out_views.reserve(results.size());
  for (size_t j = 0; j < results.size(); ++j)
    out_views.push_back(ep::TensorViewMut::over(results[j].dtype(), results[j].shape(), output_strides[j],
                                                results[j].data_ptr_mut(), results[j].buffer().len()));

  {
    auto kernel = cached->lock();
    if (!kernel) support::panic("cached kernel mutex poisoned");
    DOVRA_TRY((**kernel)->execute(in_views, out_views));
  }
  return results;
}

}  // namespace dovra::eager
