#include "dovra-session/executor/run/sequence_sharing.hpp"

#include <fmt/format.h>

#include "dovra-ir/layout.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

SessionError sequence_op(std::string op, std::string reason) {
  return SessionError{SessionError::SequenceOp{std::move(op), std::move(reason)}};
}

// Drops the value's entry when it is a borrowed buffer over a shared
// allocation; the allocation itself lives on in its elements.
void forget_shared_entry(Executor& ex, ir::ValueId v) {
  SequenceTables& seq = ex.buffers.sequences;
  if (!seq.shared_buffers.contains(v)) return;
  ex.buffers.values.buffers.erase(v);
  seq.shared_buffers.erase(v);
}

SessionResult<void> release_value_buffer(Executor& ex, ir::ValueId v) {
  forget_shared_entry(ex, v);
  ep::DeviceBuffer* held = ex.buffers.values.buffers.get(v);
  if (held == nullptr) return support::ok;
  ep::DeviceBuffer old = std::move(*held);
  ex.buffers.values.buffers.erase(v);
  DOVRA_TRY(ex.identity.provider->deallocate(std::move(old)));
  return support::ok;
}

// A fresh provider buffer holding a copy of `from`.
SessionResult<std::shared_ptr<SharedTensorBuffer>> copy_into_shared(const Executor& ex, const ep::DeviceBuffer& from) {
  const ep::ExecutionProvider& provider = *ex.identity.provider;
  ep::DeviceBuffer fresh = DOVRA_TRY(provider.allocate(std::max<uint64_t>(from.len(), 1), std::max<uint64_t>(from.align(), 1)));
  std::vector<uint8_t> staged;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(from.data()), static_cast<size_t>(from.len()));
  if (!ep::is_host_visible(from.device().device_type)) {
    staged.resize(static_cast<size_t>(from.len()));
    if (auto done = provider.download_to_host(from, staged); !done) {
      (void)provider.deallocate(std::move(fresh));
      return support::err(SessionError(std::move(done).error()));
    }
    bytes = staged;
  }
  if (auto done = provider.upload_from_host(bytes, fresh); !done) {
    (void)provider.deallocate(std::move(fresh));
    return support::err(SessionError(std::move(done).error()));
  }
  return SharedTensorBuffer::create(std::move(fresh), ex.identity.provider);
}

// The allocation `source` reads from, shared; the value's entry becomes a
// borrowed buffer over it. Memory the executor owns changes hands; a
// weight's or a caller's is copied once.
SessionResult<std::shared_ptr<SharedTensorBuffer>> share_value_buffer(Executor& ex, ir::ValueId source,
                                                                      ir::ValueId asked) {
  SequenceTables& seq = ex.buffers.sequences;
  if (const auto* shared = seq.shared_buffers.get(source)) return *shared;
  ep::DeviceBuffer* held = ex.buffers.values.buffers.get(source);
  if (held == nullptr) return support::err(sequence_op("Sequence", fmt::format("tensor value#{} has no live backing buffer", asked.value)));
  // A weight keeps its own buffer for every later run: its elements read a
  // copy, made for each use.
  if (ex.plan.graph.initializers.contains(source)) return copy_into_shared(ex, *held);
  std::shared_ptr<SharedTensorBuffer> shared =
      held->ownership() == ep::BufferOwnership::Owned
          ? SharedTensorBuffer::create(std::move(*held), ex.identity.provider)
          : DOVRA_TRY(copy_into_shared(ex, *held));
  ex.buffers.values.buffers.insert_or_assign(source, shared->borrowed_buffer());
  seq.shared_buffers.insert_or_assign(source, shared);
  return shared;
}

}  // namespace

ir::DataType value_element_type(const Executor& ex, ir::ValueId v) {
  if (const ir::DataType* t = ex.plan.declared_types.get(v)) return *t;
  return ex.plan.graph.value(v).dtype;
}

SessionResult<SequenceTensor> sequence_element_from_tensor(Executor& ex, ir::ValueId value,
                                                           const ResolvedShapes& resolved) {
  if (ex.plan.sequence_values.contains(value) || ex.buffers.sequences.sequences.contains(value))
    return support::err(sequence_op("Sequence", fmt::format("input value#{} is a Sequence value, expected a tensor element", value.value)));
  const ir::DataType dtype = value_element_type(ex, value);
  const std::vector<uint64_t>* resolved_dims = resolved.get(value);
  if (resolved_dims == nullptr)
    return support::err(sequence_op("Sequence", fmt::format("input {} has no resolved shape yet. To fix: ensure its producer runs before this Sequence op",
                                                            value_label(ex.plan.graph, value))));
  std::vector<uint64_t> dims = *resolved_dims;
  std::vector<int64_t> strides = contiguous_strides_of(dims);
  uint64_t byte_offset = 0;
  ir::ValueId source = value;
  if (const ValueView* view = ex.buffers.values.views.get(value)) {
    dims = view->shape;
    strides = view->strides;
    byte_offset = view->byte_offset;
    source = view->source;
  }
  std::shared_ptr<SharedTensorBuffer> shared = DOVRA_TRY(share_value_buffer(ex, source, value));
  // The source's entry may read a part of the allocation (a SequenceAt
  // output reads its element in place).
  const ep::DeviceBuffer* entry = ex.buffers.values.buffers.get(source);
  if (entry != nullptr && ex.buffers.sequences.shared_buffers.contains(source))
    byte_offset += static_cast<uint64_t>(entry->data() - shared->buffer().data());
  ir::TensorLayout layout;
  if (!has_contiguous_strides(dims, strides)) {
    layout.format.kind = ir::LayoutFormat::Kind::Custom;
    layout.strides = std::move(strides);
  }
  return session_result(SequenceTensor::create(std::move(shared), dtype, std::move(dims), std::move(layout), byte_offset));
}

SessionResult<void> prepare_sequence_tensor_output(Executor& ex, ir::ValueId value, ir::DataType dtype,
                                                   std::span<const uint64_t> dims, uint64_t bytes,
                                                   ResolvedShapes& resolved, const RunBindings& bindings) {
  ex.buffers.values.views.erase(value);
  forget_shared_entry(ex, value);
  const uint64_t size = std::max<uint64_t>(bytes, 1);
  std::vector<uint64_t> shape(dims.begin(), dims.end());
  if (const ExternalBinding* bound = bindings.output(value)) {
    if (!bound->fits(dtype, dims, size)) {
      const ir::Value* v = ex.plan.graph.try_value(value);
      const std::string name = v != nullptr && v->name ? *v->name : "<unnamed>";
      return support::err(SessionError::internal(fmt::format(
          "external output '{}' has {} {} ({} bytes), sequence op requires {} {} ({} bytes)", name,
          ir::data_type_name(bound->dtype), support::display_list(bound->dims), bound->capacity,
          ir::data_type_name(dtype), support::display_list(shape), size)));
    }
  } else {
    ep::DeviceBuffer* held = ex.buffers.values.buffers.get(value);
    if (held == nullptr || held->len() != size || held->ownership() == ep::BufferOwnership::Borrowed) {
      DOVRA_TRY(release_value_buffer(ex, value));
      ex.buffers.values.buffers.insert_or_assign(value, DOVRA_TRY(ex.identity.provider->allocate(size, 64)));
    }
    ex.buffers.values.shapes.insert_or_assign(value, shape);
  }
  resolved.insert_or_assign(value, std::move(shape));
  return support::ok;
}

SessionResult<void> write_sequence_tensor_output(Executor& ex, ir::ValueId value, ir::DataType dtype,
                                                 std::span<const uint64_t> dims, std::span<const uint8_t> bytes,
                                                 ResolvedShapes& resolved, const RunBindings& bindings) {
  DOVRA_TRY(prepare_sequence_tensor_output(ex, value, dtype, dims, bytes.size(), resolved, bindings));
  if (const ExternalBinding* bound = bindings.output(value)) {
    if (bound->data == nullptr) return support::err(SessionError::internal("external output binding has a null pointer"));
    ep::DeviceBuffer target = bound->borrowed();
    DOVRA_TRY(ex.identity.provider->upload_from_host(bytes, target));
    return support::ok;
  }
  ep::DeviceBuffer* held = ex.buffers.values.buffers.get(value);
  if (held == nullptr) return support::err(SessionError::internal(fmt::format("missing tensor output buffer for value#{}", value.value)));
  DOVRA_TRY(ex.identity.provider->upload_from_host(bytes, *held));
  return support::ok;
}

SessionResult<void> write_sequence_at_output(Executor& ex, ir::ValueId value, const SequenceTensor& element,
                                             ResolvedShapes& resolved, const RunBindings& bindings) {
  const ep::DeviceBuffer& memory = element.buffer()->buffer();
  const ir::DeviceId provider_device = ex.identity.provider->device();
  if (!(memory.device() == provider_device))
    return support::err(sequence_op("SequenceAt", fmt::format("sequence element is on {}, but the active execution provider is on {}",
                                                              support::debug_string(memory.device()),
                                                              support::debug_string(provider_device))));
  const auto bytes = ir::checked_storage_bytes(element.dtype(), element.shape());
  std::byte* origin = memory.data() + element.byte_offset();
  // Read in place only where a kernel could have put the value itself:
  // contiguous, non-empty, and at the alignment kernels assume.
  const bool in_place = bindings.output(value) == nullptr && bytes && *bytes > 0 && element.is_contiguous() &&
                        reinterpret_cast<uintptr_t>(origin) % 64 == 0;
  if (!in_place) {
    std::vector<uint8_t> host = DOVRA_TRY(session_result(element.contiguous_bytes()));
    return write_sequence_tensor_output(ex, value, element.dtype(), element.shape(), host, resolved, bindings);
  }
  ex.buffers.values.views.erase(value);
  DOVRA_TRY(release_value_buffer(ex, value));
  ex.buffers.values.buffers.insert_or_assign(value, ep::DeviceBuffer::from_borrowed_parts(origin, memory.device(), *bytes, 64));
  ex.buffers.values.shapes.insert_or_assign(value, element.shape());
  ex.buffers.sequences.shared_buffers.insert_or_assign(value, element.buffer());
  resolved.insert_or_assign(value, element.shape());
  return support::ok;
}

void settle_sequence_tables(Executor& ex) {
  SequenceTables& seq = ex.buffers.sequences;
  seq.sequences.clear();
  auto whole = [&](ir::ValueId value, const SharedTensorBuffer& shared) {
    const ep::DeviceBuffer* entry = ex.buffers.values.buffers.get(value);
    return entry != nullptr && entry->data() == shared.buffer().data() && entry->len() == shared.buffer().len();
  };
  // Values that read a part of an allocation let go first, so the value
  // that gave the allocation away is more likely to find itself its only
  // holder.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [value, shared] : seq.shared_buffers) {
      if (!shared || whole(value, *shared) != (pass == 1)) continue;
      const bool take_back = pass == 1;
      std::optional<ep::DeviceBuffer> own = SharedTensorBuffer::reclaim(std::move(shared));
      if (own && take_back) {
        *ex.buffers.values.buffers.get(value) = std::move(*own);
        continue;
      }
      // Elements someone still holds keep the memory; the value gets a new
      // buffer when it is next sized.
      ex.buffers.values.buffers.erase(value);
      ex.buffers.values.shapes.erase(value);
      if (own) (void)ex.identity.provider->deallocate(std::move(*own));
    }
  }
  seq.shared_buffers.clear();
}

}  // namespace dovra::session
