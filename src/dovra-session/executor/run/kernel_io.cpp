#include "dovra-session/executor/run/kernel_io.hpp"

#include <fmt/format.h>

#include "dovra-ir/layout.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

const ep::DeviceBuffer* buffer_of(const Executor& ex, ir::ValueId v) { return ex.buffers.values.buffers.get(v); }

// Where a value's bytes live: its executor buffer, else the caller's memory
// bound as a run input, else as a run output.
struct Storage {
  std::byte* data = nullptr;
  uint64_t len = 0;
  ir::DeviceId device;
  const ExternalBinding* binding = nullptr;
};

std::optional<Storage> storage_of(const Executor& ex, const RunBindings& bindings, ir::ValueId v) {
  if (const ep::DeviceBuffer* b = buffer_of(ex, v)) return Storage{b->data(), b->len(), b->device(), nullptr};
  const ExternalBinding* bound = bindings.input(v);
  if (bound == nullptr) bound = bindings.output(v);
  if (bound == nullptr || bound->data == nullptr) return std::nullopt;
  return Storage{static_cast<std::byte*>(bound->data), bound->capacity, bound->device, bound};
}

void point_view(InputRecord& r, ir::DataType dtype, const std::byte* data, uint64_t extent, uint64_t offset,
                ir::DeviceId device) {
  r.view = ep::TensorView::over(dtype, r.dims, r.strides, data, extent, offset);
  r.view.device = device;
  r.view.storage = data;
  r.addressable = true;
}

// Points `r` at the input's storage. A tensor or a view brings its own
// geometry; plain storage is read over `dims` with the binding's strides or
// contiguous ones, which a record made for the same dims already holds. The
// fit of the geometry in its storage is checked again only when something
// it depends on changed.
SessionResult<void> fill_record(const Executor& ex, const RunBindings& bindings, ir::ValueId v, ir::DataType dtype,
                                const std::vector<uint64_t>& dims, bool same_dims, InputRecord& r) {
  const ValueTables& values = ex.buffers.values;
  const ep::TensorView before = r.view;
  if (const Tensor* tensor = values.tensors.get(v)) {
    r.dims = dims;
    r.strides = ir::Layout::effective_strides(tensor->layout(), dims);
    r.fits = false;
    point_view(r, dtype, tensor->buffer().data(), tensor->buffer().len(), 0, tensor->device());
  } else if (const ValueView* view = values.views.get(v)) {
    auto src = storage_of(ex, bindings, view->source);
    if (!src) return support::err(SessionError::internal(fmt::format("missing buffer for input value#{}", v.value)));
    if (r.dims != view->shape || r.strides != view->strides) {
      r.dims = view->shape;
      r.strides = view->strides;
      r.fits = false;
    }
    point_view(r, dtype, src->data, src->len, view->byte_offset, src->device);
  } else if (auto b = storage_of(ex, bindings, v)) {
    const bool bound_strides = b->binding != nullptr && b->binding->strides;
    // A record that last read a tensor, a view, a binding's strides or a
    // dense copy has other strides than these.
    if (!same_dims || bound_strides || !r.host_copy.empty() || r.dims != dims ||
        !has_contiguous_strides(r.dims, r.strides)) {
      r.dims = dims;
      if (bound_strides) r.strides = *b->binding->strides;
      else contiguous_strides_into(dims, r.strides);
      r.fits = false;
    }
    point_view(r, dtype, b->data, b->len, 0, b->device);
  } else {
    return support::err(SessionError::internal(fmt::format("missing buffer for input value#{}", v.value)));
  }
  r.host_copy.clear();
  if (r.fits && before.dtype == r.view.dtype && before.byte_offset == r.view.byte_offset &&
      before.extent == r.view.extent)
    return support::ok;
  r.fits = false;
  DOVRA_TRY(check_view_fits_allocation(r.dims, r.strides, r.view.byte_offset, dtype, r.view.extent));
  r.fits = true;
  return support::ok;
}

SessionResult<void> release_buffer(const Executor& ex, std::optional<ep::DeviceBuffer> old) {
  if (!old) return support::ok;
  DOVRA_TRY(ex.identity.provider->deallocate(std::move(*old)));
  return support::ok;
}

std::optional<ep::DeviceBuffer> remove_buffer(Executor& ex, ir::ValueId v) {
  ep::DeviceBuffer* buffer = ex.buffers.values.buffers.get(v);
  if (buffer == nullptr) return std::nullopt;
  std::optional<ep::DeviceBuffer> out(std::move(*buffer));
  ex.buffers.values.buffers.erase(v);
  return out;
}

}  // namespace

SessionResult<void> refresh_input_records(const Executor& ex, const PlanStep& step, StepFrame& frame,
                                          bool same_dims, const RunBindings& bindings) {
  if (frame.records.size() != step.inputs.size()) {
    frame.records.clear();
    frame.records.resize(step.inputs.size());
  }
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    InputRecord& r = frame.records[i];
    if (!step.inputs[i]) {
      r.view = ep::TensorView::empty(step.input_types[i]);
      r.view.device = ex.identity.provider->device();
      r.addressable = false;
      continue;
    }
    DOVRA_TRY(fill_record(ex, bindings, *step.inputs[i], step.input_types[i], frame.in_dims[i], same_dims, r));
  }
  return support::ok;
}

SessionResult<bool> materialize_strided_inputs(const ep::Kernel& kernel, const ir::Node& node,
                                               std::vector<InputRecord>& records) {
  bool copied = false;
  for (size_t i = 0; i < records.size(); ++i) {
    InputRecord& r = records[i];
    if (!r.addressable || has_contiguous_strides(r.dims, r.strides) || kernel.accepts_strided_input(i)) continue;
    if (!ep::is_host_visible(r.view.device.device_type))
      return support::err(SessionError::internal(
          fmt::format("op '{}' requires host-only strided materialization for CUDA input {}", node.op_type, i)));
    auto elem = view_element_size(r.view.dtype);
    if (!elem)
      return support::err(SessionError(ep::EpError::invalid_view(
          fmt::format("cannot materialize sub-byte strided input {} of op '{}'", i, node.op_type))));
    uint64_t count = 1;
    for (uint64_t d : r.dims) count *= d;
    r.host_copy.assign(count * *elem, std::byte{0});
    gather_strided_bytes(r.host_copy, {r.view.data, r.view.extent}, r.dims, r.strides, r.view.byte_offset, *elem);
    r.strides = contiguous_strides_of(r.dims);
    r.fits = false;
    ir::DeviceId device = r.view.device;
    point_view(r, r.view.dtype, r.host_copy.data(), r.host_copy.size(), 0, device);
    copied = true;
  }
  return copied;
}

SessionResult<void> bind_view_outputs(Executor& ex, const PlanStep& step, std::span<const ep::ViewOutput> specs,
                                      ResolvedShapes& resolved, const RunBindings& bindings) {
  const ir::Node& node = ex.plan.graph.node(step.node);
  if (specs.size() != step.outputs.size())
    return support::err(SessionError::internal(fmt::format("op '{}' returned {} view outputs for {} outputs",
                                                           node.op_type, specs.size(), step.outputs.size())));
  for (size_t k = 0; k < specs.size(); ++k) {
    const ep::ViewOutput& spec = specs[k];
    if (spec.input >= step.inputs.size() || !step.inputs[spec.input])
      return support::err(SessionError::internal(
          fmt::format("op '{}' view output {} references invalid input index {}", node.op_type, k, spec.input)));
    ir::ValueId source = *step.inputs[spec.input];
    // Views never chain: a view of a view points at the first one's source.
    // The kernel saw that input as the source's storage with the first
    // view's offset and strides, so its answer already counts from the
    // storage's start and is taken as it is.
    const uint64_t offset = spec.byte_offset;
    if (auto v = ex.buffers.values.views.find(source); v != ex.buffers.values.views.end()) source = v->second.source;
    auto storage = storage_of(ex, bindings, source);
    if (!storage)
      return support::err(SessionError::internal(fmt::format("view source value#{} has no buffer", source.value)));
    ir::ValueId out = step.outputs[k];
    DOVRA_TRY(check_view_fits_allocation(spec.dims, spec.strides, offset, step.output_types[k], storage->len));
    DOVRA_TRY(release_buffer(ex, remove_buffer(ex, out)));
    ex.buffers.values.shapes.erase(out);
    ex.buffers.values.views.insert_or_assign(out, ValueView{source, spec.dims, spec.strides, offset});
    ex.buffers.values.view_sources.insert(source);
    resolved.insert_or_assign(out, spec.dims);
  }
  return support::ok;
}

std::optional<ir::ValueId> find_in_place_donor(const Executor& ex, const PlanStep& step,
                                               const ep::Kernel& kernel, std::span<const uint64_t> out_dims,
                                               const RunBindings& bindings) {
  ir::DataType out_type = step.output_types[0];
  // A caller-bound output already has its memory.
  if (bindings.output(step.outputs[0]) != nullptr) return std::nullopt;
  // Views the decode memo restored before this step read the output's
  // buffer; it keeps the buffer they were recorded over.
  if (ex.buffers.values.view_sources.contains(step.outputs[0])) return std::nullopt;
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i] || !step.last_use[i] || !kernel.may_reuse_input(i)) continue;
    ir::ValueId v = *step.inputs[i];
    const ir::Value& value = ex.plan.graph.value(v);
    // The caller still reads graph inputs and outputs; weights are shared.
    if (value.is_graph_input || value.is_graph_output || ex.plan.graph.initializers.contains(v)) continue;
    if (ex.buffers.values.view_sources.contains(v) || ex.buffers.values.views.contains(v) ||
        ex.buffers.values.tensors.contains(v))
      continue;
    if (bindings.input(v) != nullptr || bindings.output(v) != nullptr) continue;
    // A borrowed buffer is memory someone else still reads (a sequence
    // element's allocation among them).
    const ep::DeviceBuffer* held = buffer_of(ex, v);
    if (held == nullptr || held->ownership() == ep::BufferOwnership::Borrowed) continue;
    if (step.input_types[i] != out_type) continue;
    auto shape = ex.buffers.values.shapes.find(v);
    if (shape == ex.buffers.values.shapes.end() || !std::equal(shape->second.begin(), shape->second.end(),
                                                       out_dims.begin(), out_dims.end()))
      continue;
    // A value read twice by this step must stay intact for the other read.
    if (std::count(step.inputs.begin(), step.inputs.end(), step.inputs[i]) > 1) continue;
    return v;
  }
  return std::nullopt;
}

SessionResult<void> donate_input_buffer(Executor& ex, ir::ValueId donor, ir::ValueId output,
                                        std::span<const uint64_t> dims) {
  auto buffer = remove_buffer(ex, donor);
  forget_if_memo(ex.control_flow, donor);
  if (!buffer)
    return support::err(SessionError::internal(fmt::format("missing buffer for in-place input value#{}", donor.value)));
  // The donor's shape entry moves along with its buffer, so no list is made.
  std::vector<uint64_t> shape;
  if (std::vector<uint64_t>* held = ex.buffers.values.shapes.get(donor)) shape = std::move(*held);
  ex.buffers.values.shapes.erase(donor);
  DOVRA_TRY(release_buffer(ex, remove_buffer(ex, output)));
  shape.assign(dims.begin(), dims.end());
  ex.buffers.values.buffers.insert_or_assign(output, std::move(*buffer));
  ex.buffers.values.shapes.insert_or_assign(output, std::move(shape));
  return support::ok;
}

void output_storage_bytes(const PlanStep& step, std::span<const std::vector<uint64_t>> shapes,
                          std::vector<std::optional<uint64_t>>& bytes) {
  bytes.resize(step.outputs.size());
  for (size_t k = 0; k < step.outputs.size(); ++k) {
    const ir::DataType dtype = step.output_types[k];
    bytes[k] = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, shapes[k]);
  }
}

SessionResult<void> prepare_output_buffers(Executor& ex, const PlanStep& step,
                                           std::span<const std::vector<uint64_t>> shapes,
                                           std::span<const std::optional<uint64_t>> storage_bytes,
                                           const RunBindings& bindings) {
  for (size_t k = 0; k < step.outputs.size(); ++k) {
    ir::ValueId out = step.outputs[k];
    ir::DataType dtype = step.output_types[k];
    const std::optional<uint64_t>& bytes = storage_bytes[k];
    if (!bytes) return support::err(SessionError{SessionError::ShapeOverflow{value_label(ex.plan.graph, out), shapes[k]}});
    uint64_t size = std::max<uint64_t>(*bytes, 1);
    ex.buffers.values.views.erase(out);  // an output that was a view last run owns storage now
    if (const ExternalBinding* bound = bindings.output(out)) {
      if (!bound->fits(dtype, shapes[k], size)) {
        const ir::Value* value = ex.plan.graph.try_value(out);
        return support::err(SessionError::internal(fmt::format(
            "external output '{}' has {} {} ({} bytes), kernel requires {} {} ({} bytes)",
            value != nullptr && value->name ? *value->name : "<unnamed>", ir::data_type_name(bound->dtype),
            dims_text(bound->dims), bound->capacity, ir::data_type_name(dtype), dims_text(shapes[k]), size)));
      }
      if (bound->data == nullptr)
        return support::err(SessionError::internal("external output binding has a null pointer"));
      // A buffer left from an unbound run would shadow the caller's memory
      // for the steps that read this value.
      // The shape table keeps the buffer table's keys; the run's resolved
      // shapes carry the dims.
      DOVRA_TRY(release_buffer(ex, remove_buffer(ex, out)));
      ex.buffers.values.shapes.erase(out);
      continue;
    }
    if (const ep::DeviceBuffer* b = buffer_of(ex, out); b != nullptr && b->len() == size) {
      ex.buffers.values.shapes.insert_or_assign(out, shapes[k]);
      continue;
    }
    DOVRA_TRY(release_buffer(ex, remove_buffer(ex, out)));
    ex.buffers.values.shapes.erase(out);
    ep::DeviceBuffer fresh = DOVRA_TRY(ex.identity.provider->allocate(size, 64));
    ex.buffers.values.buffers.insert_or_assign(out, std::move(fresh));
    ex.buffers.values.shapes.insert_or_assign(out, shapes[k]);
  }
  return support::ok;
}

SessionResult<void> take_output_buffers(Executor& ex, const PlanStep& step,
                                        std::span<const std::vector<uint64_t>> shapes,
                                        std::span<const std::optional<uint64_t>> storage_bytes,
                                        const RunBindings& bindings, std::vector<TakenOutput>& taken) {
  taken.resize(step.outputs.size());
  for (size_t k = 0; k < step.outputs.size(); ++k) {
    ir::ValueId out = step.outputs[k];
    TakenOutput& t = taken[k];
    t.value = out;
    t.owned = false;
    t.dims.assign(shapes[k].begin(), shapes[k].end());
    contiguous_strides_into(shapes[k], t.strides);
    if (const ExternalBinding* bound = bindings.output(out)) {
      t.data = static_cast<std::byte*>(bound->data);
      t.len = bound->capacity;
      continue;
    }
    ep::DeviceBuffer* buffer = ex.buffers.values.buffers.get(out);
    if (buffer == nullptr) {
      // What was taken so far is dropped, not put back.
      for (size_t j = 0; j < k; ++j)
        if (taken[j].owned) ex.buffers.values.buffers.erase(taken[j].value);
      taken.clear();
      return support::err(SessionError::internal(fmt::format("missing buffer for output value#{}", out.value)));
    }
    t.owned = true;
    t.data = buffer->data();
    t.len = buffer->len();
  }
  for (size_t k = 0; k < taken.size(); ++k) {
    // Dense storage holding the whole output needs no further look; what
    // does not is refused with the full check's answer.
    if (storage_bytes[k] && *storage_bytes[k] <= taken[k].len) continue;
    auto fits = check_view_fits_allocation(taken[k].dims, taken[k].strides, 0, step.output_types[k], taken[k].len);
    if (!fits) {
      give_back_outputs(ex, taken);
      return support::err(std::move(fits).error());
    }
  }
  return support::ok;
}

void give_back_outputs(Executor& ex, std::vector<TakenOutput>& taken) noexcept {
  for (TakenOutput& t : taken) {
    if (!t.owned) continue;
    t.owned = false;
    std::optional<ep::DeviceBuffer> buffer = remove_buffer(ex, t.value);
    // The value has no buffer now, so it must not keep a shape either: a
    // shape alone would make the next sizing think it still fits.
    ex.buffers.values.shapes.erase(t.value);
    if (buffer) (void)ex.identity.provider->deallocate(std::move(*buffer));
  }
}

}  // namespace dovra::session
