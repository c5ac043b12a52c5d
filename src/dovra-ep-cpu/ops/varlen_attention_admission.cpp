// The compile-time checks of the packed-sequence attention operators, on the
// node and the element types and shapes shape inference knows. They run
// before any kernel exists, so a model these kernels cannot run is refused
// when the session is built, with the reason.
#include <fmt/format.h>

#include "dovra-ep-cpu/kernels/contrib_support/contrib_support.hpp"
#include "dovra-ep-cpu/ops/varlen_attention.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {

namespace {

using ir::DataType;
using Reason = std::optional<std::string>;

bool wired(const ir::Node& node, size_t i) { return i < node.inputs.size() && node.inputs[i].has_value(); }

// Element types and shapes of the first `n` inputs are known.
bool metadata_known(const AdmissionInput& in, size_t n) {
  if (in.types.size() < n || in.shapes.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (in.types[i] == DataType::Undefined) return false;
  return true;
}

// A value whose dims nobody declared reaches the build step with an empty
// list, indistinguishable from rank 0; none of these inputs may be a scalar,
// so an empty list waits for the run, where the real dims are checked.
bool rank_is(const AdmissionInput& in, size_t i, size_t rank) { return in.shapes[i].empty() || in.shapes[i].size() == rank; }

// A dim of an input, when its dims are known and that one is static.
std::optional<uint64_t> static_dim(const AdmissionInput& in, size_t input, size_t axis) {
  if (axis >= in.shapes[input].size()) return std::nullopt;
  return in.shapes[input][axis].static_extent();
}

// The factory's own refusals (attribute values), as its error displays.
Reason factory_reason(CreateResult made) {
  if (made.is_err()) return made.error().display();
  return std::nullopt;
}

Reason varlen_qkv(const AdmissionInput& in) {
  auto reason = [](std::string m) { return Reason(varlen_admission_reason(m)); };
  for (size_t i = 0; i < 3; ++i) {
    if (!is_half_or_single(in.types[i]))
      return reason(fmt::format("input {} must be Float32, Float16, or BFloat16, got {}", i, ir::data_type_name(in.types[i])));
    if (i > 0 && in.types[i] != in.types[0]) return reason("Q, K, and V must use the same floating dtype");
    if (!rank_is(in, i, 3))
      return reason(fmt::format("input {} must be rank 3 [tokens,heads,dim], got rank {}", i, in.shapes[i].size()));
  }
  return std::nullopt;
}

}  // namespace

Reason admit_varlen_attention(const AdmissionInput& in) {
  auto reason = [](std::string m) { return Reason(varlen_admission_reason(m)); };
  const size_t n_in = in.node.inputs.size(), n_out = in.node.outputs.size();
  if ((n_in != 5 && n_in != 6) || n_out != 1)
    return reason(fmt::format("expected 5 or 6 inputs and 1 output, got {} inputs and {} outputs", n_in, n_out));
  if (!metadata_known(in, 5)) return reason("missing input shape or dtype metadata");
  if (auto r = varlen_qkv(in)) return r;
  for (size_t i = 3; i < n_in; ++i) {
    if (!wired(in.node, i) || i >= in.types.size() || i >= in.shapes.size()) continue;
    if (in.types[i] != DataType::Int32 && in.types[i] != DataType::Int64)
      return reason(fmt::format("input {} must be Int32 or Int64, got {}", i, ir::data_type_name(in.types[i])));
    if (!rank_is(in, i, 1)) return reason(fmt::format("input {} must be rank 1", i));
  }
  return factory_reason(create_varlen_attention(in.node, {}));
}

Reason admit_packed_varlen_attention(const AdmissionInput& in) {
  auto reason = [](std::string m) { return Reason(fmt::format("PackedVarlenAttention: {}", m)); };
  const size_t n_in = in.node.inputs.size(), n_out = in.node.outputs.size();
  if (n_in != 5 || n_out != 1)
    return reason(fmt::format("expected 5 inputs and 1 output, got {} inputs and {} outputs", n_in, n_out));
  if (!metadata_known(in, 5)) return reason("missing input shape or dtype metadata");
  const ir::AttributeValue* heads = in.node.attribute("num_heads");
  if (heads == nullptr || heads->as_int() == nullptr) return reason("missing required int attribute 'num_heads'");
  for (size_t i = 0; i < 3; ++i) {
    if (!is_half_or_single(in.types[i]))
      return reason(fmt::format("input {} must be Float32, Float16, or BFloat16, got {}", i, ir::data_type_name(in.types[i])));
    if (i > 0 && in.types[i] != in.types[0]) return reason("Q, K, and V must use the same floating dtype");
    if (!rank_is(in, i, 2) && !rank_is(in, i, 3)) return reason(fmt::format("input {} must be rank 2 or 3", i));
  }
  for (size_t i = 3; i < 5; ++i) {
    if (in.types[i] != DataType::Int32)
      return reason(fmt::format("cu_seqlens input {} must be Int32, got {}", i, ir::data_type_name(in.types[i])));
    if (!rank_is(in, i, 1)) return reason(fmt::format("cu_seqlens input {} must be rank 1", i));
  }
  return factory_reason(create_packed_varlen_attention(in.node, {}));
}

namespace {

Reason pmha_shapes(const AdmissionInput& in, uint64_t n) {
  auto reason = [](std::string m) { return Reason(fmt::format("PackedMultiHeadAttention: {}", m)); };
  const char* names[] = {"query", "key", "value"};
  uint64_t hidden[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    if (in.shapes[i].empty()) return std::nullopt;  // checked at the run
    const std::optional<uint64_t> h = static_dim(in, i, 1);
    if (!h) return reason(fmt::format("{} hidden dimension must be static", names[i]));
    if (*h == 0 || *h % n != 0)
      return reason(fmt::format("{} hidden dimension {} must be positive and divisible by num_heads {}", names[i], *h, n));
    hidden[i] = *h;
  }
  if (hidden[0] != hidden[1])
    return reason(fmt::format("query hidden dimension {} must equal key hidden dimension {}", hidden[0], hidden[1]));
  const std::optional<uint64_t> tq = static_dim(in, 0, 0);
  for (size_t i = 1; i < 3; ++i) {
    const std::optional<uint64_t> t = static_dim(in, i, 0);
    if (tq && t && *tq != *t) return reason(fmt::format("Q/K/V token dimensions must match, got {} and {}", *tq, *t));
  }
  const std::optional<uint64_t> batch = static_dim(in, 4, 0), cu_len = static_dim(in, 5, 0);
  if (batch && cu_len && *cu_len != *batch + 1)
    return reason(
        fmt::format("cumulative_sequence_length length {} must equal token_offset batch {} + 1", *cu_len, *batch));
  return std::nullopt;
}

}  // namespace

Reason admit_packed_multi_head_attention(const AdmissionInput& in) {
  auto reason = [](std::string m) { return Reason(fmt::format("PackedMultiHeadAttention: {}", m)); };
  const size_t n_in = in.node.inputs.size(), n_out = in.node.outputs.size();
  if ((n_in != 6 && n_in != 7) || n_out != 1)
    return reason(fmt::format("expected 6 or 7 inputs and 1 output, got {} inputs and {} outputs", n_in, n_out));
  if (wired(in.node, 3)) return reason("input 3 Q/K/V bias is unsupported");
  if (n_in == 7 && wired(in.node, 6)) return reason("input 6 attention_bias is unsupported");
  for (size_t i : {0, 1, 2, 4, 5})
    if (!wired(in.node, i)) return reason("Q, K, V, token_offset, and cumulative_sequence_length are required");
  if (in.types.size() < 6 || in.shapes.size() < 6) return reason("missing input shape or dtype metadata");
  // Input 3 is never wired here, so only the other five types must be known.
  for (size_t i : {0, 1, 2, 4, 5})
    if (in.types[i] == DataType::Undefined) return reason("missing input shape or dtype metadata");
  if (!is_half_or_single(in.types[0]))
    return reason(fmt::format("Q/K/V must be Float32, Float16, or BFloat16, got {}", ir::data_type_name(in.types[0])));
  for (size_t i = 0; i < 3; ++i) {
    if (in.types[i] != in.types[0]) return reason("Q, K, and V must use the same floating dtype");
    if (!rank_is(in, i, 2)) return reason(fmt::format("input {} must be rank 2 [tokens,hidden]", i));
  }
  if (in.types[4] != DataType::Int32 || !rank_is(in, 4, 2)) return reason("token_offset must be rank-2 Int32");
  if (in.types[5] != DataType::Int32 || !rank_is(in, 5, 1))
    return reason("cumulative_sequence_length must be rank-1 Int32");
  const ir::AttributeValue* heads = in.node.attribute("num_heads");
  if (heads == nullptr || heads->as_int() == nullptr) return reason("missing required int attribute 'num_heads'");
  if (*heads->as_int() <= 0) return reason(fmt::format("num_heads must be positive, got {}", *heads->as_int()));
  if (auto r = pmha_shapes(in, static_cast<uint64_t>(*heads->as_int()))) return r;
  auto config = PackedMultiHeadAttentionConfig::from_node(in.node);
  if (config.is_err()) return config.error().display();
  return std::nullopt;
}

}  // namespace dovra::ep_cpu
