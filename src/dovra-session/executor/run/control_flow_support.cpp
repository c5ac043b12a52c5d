#include "dovra-session/executor/run/control_flow_support.hpp"

#include <fmt/format.h>

#include <cstring>

#include "dovra-ir/captured_names.hpp"
#include "dovra-session/executor/state/switches.hpp"
#include "dovra-support/env.hpp"

namespace dovra::session {

SessionResult<std::vector<int64_t>> scan_ints_attribute(const ir::Node& node, std::string_view name, size_t count,
                                                        int64_t fallback) {
  auto it = node.attributes.find(std::string(name));
  if (it == node.attributes.end()) return std::vector<int64_t>(count, fallback);
  const std::vector<int64_t>* ints = it->second.as_ints();
  if (ints == nullptr)
    return support::err(SessionError{SessionError::ControlFlow{"Scan", fmt::format("attribute '{}' must be an INTS list", name)}});
  if (ints->size() != count)
    return support::err(SessionError{SessionError::ControlFlow{
        "Scan", fmt::format("attribute '{}' has {} value(s), expected {}", name, ints->size(), count)}});
  return *ints;
}

SessionResult<Tensor> scalar_i64_tensor(int64_t value) {
  uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return Tensor::from_raw_cpu(ir::DataType::Int64, {}, bytes);
}

SessionResult<Tensor> scalar_bool_tensor(bool value) {
  const uint8_t byte = value ? 1 : 0;
  return Tensor::from_raw_cpu(ir::DataType::Bool, {}, std::span<const uint8_t>(&byte, 1));
}

namespace {

// The single element's bytes of a host tensor of `dtype`; empty otherwise.
std::span<const uint8_t> single_element(const Tensor& t, ir::DataType dtype, size_t size) {
  if (t.dtype() != dtype || t.element_count() != 1) return {};
  if (!ep::is_host_visible(t.device().device_type)) return {};
  std::span<const uint8_t> bytes = t.host_bytes();
  return bytes.size() >= size ? bytes.first(size) : std::span<const uint8_t>{};
}

}  // namespace

std::optional<int64_t> read_scalar_i64(const Tensor& t) {
  std::span<const uint8_t> bytes = single_element(t, ir::DataType::Int64, sizeof(int64_t));
  if (bytes.empty()) return std::nullopt;
  int64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::optional<bool> read_scalar_bool(const Tensor& t) {
  std::span<const uint8_t> bytes = single_element(t, ir::DataType::Bool, 1);
  if (bytes.empty()) return std::nullopt;
  return bytes[0] != 0;
}

std::unordered_set<std::string> collect_subgraph_free_values(const ir::Graph& graph) {
  return ir::captured_names(graph);
}

bool subgraph_reads_no_outer_values(const ir::Graph& graph) { return collect_subgraph_free_values(graph).empty(); }

uint64_t weight_offload_prefetch_lookahead() {
  std::optional<std::string> raw = support::read_env("TALVO_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES");
  return parse_prefetch_lookahead(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

}  // namespace dovra::session
