#include "dovra-session/executor/run/scan_accumulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "dovra-ir/data_type.hpp"
#include "dovra-session/executor/run/sequence_sharing.hpp"
#include "dovra-session/executor/run/step_shapes.hpp"
#include "dovra-session/sequence/concat.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

SessionError control_flow(std::string_view op, std::string reason) {
  return SessionError{SessionError::ControlFlow{std::string(op), std::move(reason)}};
}

std::string_view type_name(ir::DataType t) { return ir::data_type_name(t); }

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The formal inputs of a body: its graph inputs without defaults.
std::vector<ir::ValueId> formal_inputs(const ir::Graph& body) {
  std::vector<ir::ValueId> out;
  for (ir::ValueId in : body.inputs)
    if (!body.initializers.contains(in)) out.push_back(in);
  return out;
}

std::optional<ir::DataType> declared_dtype(const ir::Graph& g, ir::ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (value == nullptr || !g.has_declared_dtype(v) || value->dtype == ir::DataType::Undefined) return std::nullopt;
  return value->dtype;
}

std::optional<std::vector<uint64_t>> declared_static_dims(const ir::Graph& g, ir::ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (value == nullptr || !g.has_declared_shape(v)) return std::nullopt;
  std::vector<uint64_t> dims;
  for (const ir::Dim& d : value->shape) {
    if (!d.is_static()) return std::nullopt;
    dims.push_back(*d.static_extent());
  }
  return dims;
}

// The scan output's element type: the node output's, or the body's where
// the node declares none; a disagreement between two declarations fails.
SessionResult<ir::DataType> scan_output_dtype(const Executor& ex, const ir::Graph& body, ir::ValueId body_out,
                                              ir::ValueId node_out, size_t k, std::string_view op) {
  const ir::DataType* node_type = ex.plan.declared_types.get(node_out);
  if (node_type == nullptr)
    return support::err(SessionError::internal(fmt::format("{} output value#{} has no element type", op, node_out.value)));
  ir::DataType dtype = *node_type;
  if (std::optional<ir::DataType> body_type = declared_dtype(body, body_out)) {
    const bool node_declared = ex.plan.graph.has_declared_dtype(node_out) && dtype != ir::DataType::Undefined;
    if (node_declared && *body_type != dtype)
      return support::err(control_flow(op, fmt::format("scan output {} has body dtype {}, but the {} node declares {}", k,
                                                       type_name(*body_type), op, type_name(dtype))));
    if (!node_declared) dtype = *body_type;
  }
  return dtype;
}

const ir::Graph* body_of(const Executor& ex, ir::NodeId node) {
  auto it = ex.plan.graph.subgraphs.find(ir::SubgraphKey{node, "body"});
  return it == ex.plan.graph.subgraphs.end() ? nullptr : &it->second;
}

}  // namespace

SessionResult<void> write_result_tensor(Executor& ex, ir::ValueId value, const HostTensorBytes& result,
                                        ResolvedShapes& resolved, const RunBindings& bindings) {
  if (ex.plan.unsettled_types.contains(value)) settle_value_type(ex, value, result.dtype);
  return write_sequence_tensor_output(ex, value, result.dtype, result.dims, result.bytes, resolved, bindings);
}

StateSpec state_spec(const RuntimeValue& v) {
  if (const SequenceValue* s = v.sequence()) return {s->dtype, {}, true};
  if (const Tensor* t = v.tensor()) return {t->dtype(), t->shape(), false};
  return {};
}

SessionResult<void> check_state_output(std::string_view op, std::string_view what, size_t index,
                                       const StateSpec& want, const RuntimeValue& got) {
  const StateSpec have = state_spec(got);
  if (want.sequence || have.sequence) return support::ok;
  if (have.dtype != want.dtype)
    return support::err(control_flow(op, fmt::format("{} {} dtype mismatch: expected {}, got {}", what, index,
                                                     type_name(want.dtype), type_name(have.dtype))));
  if (have.dims != want.dims)
    return support::err(control_flow(op, fmt::format("{} {} shape mismatch: expected {}, got {}", what, index,
                                                     dims_text(want.dims), dims_text(have.dims))));
  return support::ok;
}

SessionResult<void> ScanAccumulator::append(const RuntimeValue& slice) {
  const Tensor* t = slice.tensor();
  if (t == nullptr)
    return support::err(SessionError::internal(fmt::format("Loop/Scan: scan output slice {} is not a tensor", count_)));
  if (!dtype_) {
    if (!sequence_byte_size(t->dtype()))
      return support::err(SessionError::internal(
          fmt::format("Loop/Scan: sub-byte dtype {} scan outputs are not supported", type_name(t->dtype()))));
    dtype_ = t->dtype();
    element_dims_ = t->shape();
  } else if (t->shape() != element_dims_ || t->dtype() != *dtype_) {
    return support::err(SessionError::internal(fmt::format(
        "Loop/Scan: scan output slice {} has shape {} dtype {} but the first slice is shape {} dtype {}; every "
        "iteration's scan output must match",
        count_, dims_text(t->shape()), type_name(t->dtype()), dims_text(element_dims_), type_name(*dtype_))));
  }
  if (!ep::is_host_visible(t->device().device_type))
    return support::err(SessionError::internal("Loop/Scan: a scan output slice is not readable on the host"));
  std::span<const uint8_t> host = t->host_bytes();
  bytes_.insert(bytes_.end(), host.begin(), host.end());
  ++count_;
  return support::ok;
}

SessionResult<ScanSlice> slice_scan_input(const Tensor& input, uint64_t axis, uint64_t index, size_t input_number) {
  const std::vector<uint64_t>& dims = input.shape();
  const uint64_t length = dims[axis];
  if (index >= length)
    return support::err(control_flow("Scan", fmt::format("slice index {} is out of range for scan input {} axis {}",
                                                         index, input_number, axis)));
  std::optional<uint64_t> elem = sequence_byte_size(input.dtype());
  if (!elem)
    return support::err(control_flow("Scan", fmt::format("sub-byte dtype {} for scan input {} is not supported",
                                                         type_name(input.dtype()), input_number)));
  std::span<const uint64_t> all(dims);
  std::optional<uint64_t> outer = ir::checked_element_count(all.first(axis));
  std::optional<uint64_t> inner = ir::checked_element_count(all.subspan(axis + 1));
  std::optional<uint64_t> row = inner ? checked_mul(*inner, *elem) : std::nullopt;
  if (!outer || !row) return support::err(SessionError::ShapeOverflow{fmt::format("Scan input {}", input_number), dims});
  ScanSlice slice;
  slice.dims.assign(dims.begin(), dims.begin() + static_cast<ptrdiff_t>(axis));
  slice.dims.insert(slice.dims.end(), dims.begin() + static_cast<ptrdiff_t>(axis) + 1, dims.end());
  std::optional<uint64_t> total = checked_mul(*outer, *row);
  if (!total) return support::err(SessionError::ShapeOverflow{fmt::format("Scan input {} slice", input_number), slice.dims});
  if (!ep::is_host_visible(input.device().device_type))
    return support::err(SessionError::internal(fmt::format("scan input {} is not readable on the host", input_number)));
  std::span<const uint8_t> src = input.host_bytes();
  slice.bytes.resize(static_cast<size_t>(*total));
  for (uint64_t o = 0; o < *outer; ++o)
    std::memcpy(slice.bytes.data() + o * *row, src.data() + (o * length + index) * *row, static_cast<size_t>(*row));
  return slice;
}

SessionResult<std::vector<ScanOutputSpec>> check_scan_body(const Executor& ex, const ir::Node& node, ScanCounts counts,
                                                           std::span<const RuntimeValue> states,
                                                           std::span<const RuntimeValue> scan_inputs,
                                                           std::span<const int64_t> input_axes,
                                                           std::span<const int64_t> output_axes,
                                                           const ResolvedShapes& resolved) {
  const ir::Graph* body = body_of(ex, node.id);
  if (body == nullptr) return support::err(control_flow("Scan", "missing required 'body' subgraph"));
  const size_t m = counts.states, n = counts.scan_inputs, k = counts.scan_outputs;
  std::vector<ir::ValueId> formal = formal_inputs(*body);
  if (formal.size() != n + m)
    return support::err(control_flow("Scan", fmt::format("body declares {} formal input(s), expected {}", formal.size(), n + m)));
  if (body->outputs.size() != k + m)
    return support::err(control_flow("Scan", fmt::format("body declares {} output(s), expected {}", body->outputs.size(), k + m)));
  for (size_t i = 0; i < m; ++i) {
    const StateSpec init = state_spec(states[i]);
    if (init.sequence) continue;
    for (auto [what, id] : {std::pair<const char*, ir::ValueId>{"formal input", formal[i]}, {"output", body->outputs[i]}})
      if (std::optional<ir::DataType> t = declared_dtype(*body, id); t && *t != init.dtype)
        return support::err(control_flow("Scan", fmt::format("state {} {} has dtype {}, but its initial value has dtype {}",
                                                             what, i, type_name(*t), type_name(init.dtype))));
  }
  for (size_t j = 0; j < std::min({formal.size() - m, input_axes.size(), n}); ++j) {
    const Tensor& input = *scan_inputs[j].tensor();
    const ir::ValueId id = formal[m + j];
    if (std::optional<ir::DataType> t = declared_dtype(*body, id); t && *t != input.dtype())
      return support::err(control_flow("Scan", fmt::format("scan formal input {} has dtype {}, but scan input {} has dtype {}",
                                                           j, type_name(*t), j, type_name(input.dtype()))));
    if (std::optional<std::vector<uint64_t>> declared = declared_static_dims(*body, id)) {
      std::vector<uint64_t> slice = input.shape();
      const auto axis = static_cast<size_t>(input_axes[j]);
      slice.erase(slice.begin() + static_cast<ptrdiff_t>(axis));
      if (*declared != slice)
        return support::err(control_flow("Scan", fmt::format(
            "scan formal input {} has shape {}, but slicing input shape {} along axis {} produces {}", j,
            dims_text(*declared), dims_text(input.shape()), axis, dims_text(slice))));
    }
  }
  std::vector<ScanOutputSpec> specs(k);
  const size_t limit = std::min({node.outputs.size() - m, body->outputs.size() - m, output_axes.size()});
  for (size_t j = 0; j < limit; ++j) {
    const ir::ValueId body_out = body->outputs[m + j], node_out = node.outputs[m + j];
    const int64_t a = output_axes[j];
    ir::DataType dtype = DOVRA_TRY(scan_output_dtype(ex, *body, body_out, node_out, j, "Scan"));
    std::optional<std::vector<uint64_t>> element = declared_static_dims(*body, body_out);
    if (!element) {
      if (const std::vector<uint64_t>* dims = resolved.get(node_out)) {
        const int64_t rank = static_cast<int64_t>(dims->size());
        const int64_t at = a < 0 ? a + rank : a;
        if (at >= 0 && at < rank) {
          element = *dims;
          element->erase(element->begin() + at);
        }
      }
    }
    if (!element) continue;
    const int64_t r = static_cast<int64_t>(element->size());
    if ((a < 0 ? a + r + 1 : a) > r || a + r + 1 < 0)
      return support::err(control_flow("Scan", fmt::format("scan_output_axes[{}]={} is out of range for output rank {}", j, a, r + 1)));
    specs[j] = ScanElementSpec{dtype, std::move(*element)};
  }
  return specs;
}

SessionResult<std::vector<ScanOutputSpec>> loop_scan_output_specs(const Executor& ex, const ir::Node& node,
                                                                  const ir::Graph& body, size_t carried,
                                                                  const ResolvedShapes& resolved) {
  std::vector<ScanOutputSpec> specs;
  for (size_t j = 0; carried + j < node.outputs.size(); ++j) {
    if (1 + carried + j >= body.outputs.size()) {
      specs.emplace_back();
      continue;
    }
    const ir::ValueId body_out = body.outputs[1 + carried + j], node_out = node.outputs[carried + j];
    ir::DataType dtype = DOVRA_TRY(scan_output_dtype(ex, body, body_out, node_out, j, "Loop"));
    std::optional<std::vector<uint64_t>> element = declared_static_dims(body, body_out);
    if (!element)
      if (const std::vector<uint64_t>* dims = resolved.get(node_out); dims && !dims->empty())
        element = std::vector<uint64_t>(dims->begin() + 1, dims->end());
    specs.push_back(element ? ScanOutputSpec(ScanElementSpec{dtype, std::move(*element)}) : std::nullopt);
  }
  return specs;
}

SessionResult<ScanStep> run_scan_body(Executor& ex, const SubgraphCall& call, std::span<const RuntimeValue> states,
                                      std::span<const Tensor> slices, size_t scan_outputs,
                                      std::span<const StateSpec> specs) {
  std::vector<BoundRef> formal;
  formal.reserve(states.size() + slices.size());
  for (const RuntimeValue& s : states) formal.push_back(bound(s));
  for (const Tensor& t : slices) formal.push_back(bound(t));
  std::vector<RuntimeValue> out = DOVRA_TRY(run_subgraph(ex, call, formal));
  const size_t m = states.size();
  if (out.size() != m + scan_outputs)
    return support::err(SessionError::OutputShapeCountMismatch{"Scan/body", m + scan_outputs, out.size()});
  for (size_t i = 0; i < std::min(specs.size(), m); ++i)
    DOVRA_TRY(check_state_output("Scan", "state output", i, specs[i], out[i]));
  ScanStep step;
  step.states.reserve(m);
  for (size_t i = 0; i < out.size(); ++i) (i < m ? step.states : step.slices).push_back(std::move(out[i]));
  return step;
}

SessionResult<HostTensorBytes> finish_scan_output(ScanAccumulator acc, int64_t axis, int64_t direction, size_t output,
                                                  const ScanOutputSpec& spec) {
  HostTensorBytes out;
  std::vector<uint64_t> element;
  if (acc.has_slices()) {
    out.dtype = *acc.dtype();
    element = acc.element_dims();
  } else if (spec) {
    out.dtype = spec->dtype;
    element = spec->element_dims;
  } else {
    return support::err(control_flow(
        "Scan", fmt::format("cannot determine the element shape of scan output {} for a zero-iteration result", output)));
  }
  const int64_t rank = static_cast<int64_t>(element.size()) + 1;
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a > rank - 1)
    return support::err(control_flow("Scan", fmt::format("scan_output_axes[{}]={} is out of range for output rank {}",
                                                         output, axis, rank)));
  if (acc.count() == 0) {
    out.dims = element;
    out.dims.insert(out.dims.begin() + a, 0);
    return out;
  }
  if (a == 0 && direction == 0) {
    out.dims = element;
    out.dims.insert(out.dims.begin(), acc.count());
    out.bytes = std::move(acc.bytes());
    return out;
  }
  std::optional<uint64_t> count = ir::checked_element_count(element);
  std::optional<uint64_t> elem = sequence_byte_size(out.dtype);
  std::optional<uint64_t> slice_bytes = count && elem ? checked_mul(*count, *elem) : std::nullopt;
  if (!slice_bytes) return support::err(SessionError::ShapeOverflow{fmt::format("Scan output {} element", output), element});
  std::vector<std::span<const uint8_t>> slices;
  slices.reserve(static_cast<size_t>(acc.count()));
  const std::vector<uint8_t>& bytes = acc.bytes();
  for (uint64_t i = 0; i < acc.count(); ++i) slices.push_back(std::span<const uint8_t>(bytes).subspan(i * *slice_bytes, *slice_bytes));
  if (direction == 1) std::reverse(slices.begin(), slices.end());
  StackedBytes stacked = DOVRA_TRY(session_result(stack_byte_slices(slices, element, static_cast<uint64_t>(a), *elem)));
  out.dims = std::move(stacked.shape);
  out.bytes = std::move(stacked.bytes);
  return out;
}

SessionResult<HostTensorBytes> finish_loop_scan_output(ScanAccumulator acc, const ScanOutputSpec& spec, size_t output) {
  HostTensorBytes out;
  if (acc.count() > 0) {
    out.dtype = *acc.dtype();
    out.dims = acc.element_dims();
    out.dims.insert(out.dims.begin(), acc.count());
    out.bytes = std::move(acc.bytes());
    return out;
  }
  if (!spec)
    return support::err(control_flow(
        "Loop", fmt::format("cannot determine the element shape of scan output {} for a zero-iteration result", output)));
  out.dtype = spec->dtype;
  out.dims = spec->element_dims;
  out.dims.insert(out.dims.begin(), 0);
  return out;
}

}  // namespace dovra::session
