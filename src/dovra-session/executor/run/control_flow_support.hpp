// Small pieces the control-flow drivers share: Scan's per-input integer
// attributes, the loop's scalar control tensors, the outer values a body
// reads, and the weight-prefetch lookahead setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {

// One integer per scan input or output: `count` copies of `fallback` when
// the attribute is absent, else its INTS value, which must hold `count`.
SessionResult<std::vector<int64_t>> scan_ints_attribute(const ir::Node& node, std::string_view name, size_t count,
                                                        int64_t fallback);

// Rank-0 host tensors on the process-wide CPU provider.
SessionResult<Tensor> scalar_i64_tensor(int64_t value);
SessionResult<Tensor> scalar_bool_tensor(bool value);
// The value of a one-element INT64 (BOOL) tensor readable on the host;
// none for any other tensor.
std::optional<int64_t> read_scalar_i64(const Tensor& t);
std::optional<bool> read_scalar_bool(const Tensor& t);

// The names `graph` and its nested bodies read without defining them.
std::unordered_set<std::string> collect_subgraph_free_values(const ir::Graph& graph);
bool subgraph_reads_no_outer_values(const ir::Graph& graph);

// TALVO_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES, read on every call: an
// unsigned decimal with an optional leading "+", else 1 (parsed by
// `parse_prefetch_lookahead`).
uint64_t weight_offload_prefetch_lookahead();

}  // namespace dovra::session
