#include "dovra-session/executor/build/initializer_buffers.hpp"

#include <array>

#include <fmt/format.h>

namespace dovra::session {

namespace {

bool host_addressable(const ep::DeviceId& d) {
  return d.device_type.kind == ir::DeviceType::Kind::Cpu || d.device_type.kind == ir::DeviceType::Kind::Mlx;
}

// The provider interface has no question yet for a kernel that prepares a
// weight from the weight store itself, so no consumer is taken to do so and
// every weight gets a buffer.
bool consumers_prepare_weight(const ir::Graph& g, ir::ValueId id) {
  const ir::Value& v = g.value(id);
  if (v.is_graph_output || v.consumers.empty()) return false;
  return false;
}

SessionResult<ep::DeviceBuffer> copy_to_provider(const ep::ExecutionProvider& provider,
                                                 std::span<const uint8_t> bytes) {
  ep::DeviceBuffer buffer = DOVRA_TRY(provider.allocate(std::max<uint64_t>(bytes.size(), 1), 64));
  if (auto up = provider.upload_from_host(bytes, buffer); !up) {
    (void)provider.deallocate(std::move(buffer));
    return support::err(SessionError(std::move(up).error()));
  }
  return buffer;
}

}  // namespace

uint64_t required_initializer_alignment(ir::DataType dtype, bool external) {
  if (!external) return 64;
  static constexpr std::array<uint64_t, 16> kAlign{4, 1, 1, 2, 2, 4, 8, 1, 1, 2, 8, 4, 8, 4, 8, 2};
  uint8_t code = ir::data_type_code(dtype);
  return code >= 1 && code <= 16 ? kAlign[code - 1] : 1;
}

SessionResult<InitializerCounts> prepare_initializer_buffers(Executor& ex, const LazyWeightValues& lazy) {
  InitializerCounts counts;
  const ep::DeviceId device = ex.identity.provider->device();
  const bool host = host_addressable(device);
  for (const auto& [id, entry] : ex.plan.graph.initializers) {
    const auto& dims = initializer_dims(entry);
    std::vector<ir::Dim> declared;
    for (uint64_t d : dims) declared.push_back(ir::Dim::fixed(d));
    ex.plan.declared_types.insert_or_assign(id, initializer_dtype(entry));
    ex.plan.declared_shapes.insert_or_assign(id, std::move(declared));
    if (!host && consumers_prepare_weight(ex.plan.graph, id)) {
      ++counts.prepared_initializers;
      continue;
    }
    if (!host && lazy.contains(id)) {
      ++counts.lazy_initializers;
      continue;
    }
    auto bytes = ex.buffers.weights->initializer_bytes(entry);
    if (!bytes) return support::err(SessionError::internal(fmt::format("weight bytes unavailable for value#{}", id.value)));
    uint64_t align = required_initializer_alignment(initializer_dtype(entry), !entry.is_inline());
    auto address = reinterpret_cast<uintptr_t>(bytes->data());
    bool borrow = host && !bytes->empty() && !ex.plan.graph.value(id).producer && address % align == 0;
    std::optional<ep::DeviceBuffer> buffer;
    if (borrow) {
      // The weight store keeps these bytes alive for as long as the executor
      // holds its share of it.
      buffer = ep::DeviceBuffer::from_borrowed_parts(const_cast<uint8_t*>(bytes->data()), device,
                                                     bytes->size(), align);
      ++counts.borrowed_initializers;
    } else {
      buffer = DOVRA_TRY(copy_to_provider(*ex.identity.provider, bytes->span()));
      ++counts.copied_initializers;
    }
    ex.buffers.values.buffers.insert_or_assign(id, std::move(*buffer));
    ex.buffers.values.shapes.insert_or_assign(id, dims);
    ++counts.initializers;
    counts.bytes += bytes->size();
  }
  counts.buffers = ex.buffers.values.buffers.size();
  return counts;
}

}  // namespace dovra::session
