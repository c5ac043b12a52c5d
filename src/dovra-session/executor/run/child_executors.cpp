#include "dovra-session/executor/run/child_executors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/run/control_flow_support.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/executor/run/sequence_sharing.hpp"
#include "dovra-session/executor/run/step_shapes.hpp"
#include "dovra-shape-inference/driver.hpp"

namespace dovra::session {

void ChildExecutorCacheDeleter::operator()(ChildExecutorCache* cache) const { delete cache; }

namespace {

SessionError free_value_error(std::string_view body, std::string_view name) {
  return SessionError::internal(fmt::format(
      "control-flow body '{}' captures free variable '{}', but it is not available in the enclosing scope. a subgraph "
      "may only reference outer values that are graph inputs, initializers, or produced by an upstream node in an "
      "enclosing graph; '{}' matches none of these",
      body, name, name));
}

ir::DataType declared_type(const Executor& ex, ir::ValueId v) {
  if (const ir::DataType* t = ex.plan.declared_types.get(v)) return *t;
  return ex.plan.graph.value(v).dtype;
}

// This run's dims of the value; a weight or an input of static shape has
// them from its declaration.
std::optional<std::vector<uint64_t>> value_dims(const Executor& ex, ir::ValueId v, const ResolvedShapes& resolved) {
  if (const std::vector<uint64_t>* dims = resolved.get(v)) return *dims;
  std::vector<uint64_t> out;
  for (const ir::Dim& d : ex.plan.graph.value(v).shape) {
    if (!d.is_static()) return std::nullopt;
    out.push_back(*d.static_extent());
  }
  if (!ex.plan.graph.initializers.contains(v)) return std::nullopt;
  return out;
}

bool materialised(const Executor& ex, ir::ValueId v, const RunBindings& bindings) {
  const ValueTables& t = ex.buffers.values;
  return t.buffers.contains(v) || t.views.contains(v) || t.tensors.contains(v) ||
         ex.buffers.sequences.sequences.contains(v) || bindings.input(v) != nullptr || bindings.output(v) != nullptr;
}

std::optional<ir::ValueId> find_named(const ir::Graph& g, std::string_view name) {
  std::optional<ir::ValueId> found;
  g.values.for_each([&](const ir::Value& v) {
    if (!found && v.name && *v.name == name) found = v.id;
  });
  return found;
}

InputSignature signature_of(const BoundRef& b) {
  if (b.sequence != nullptr) return {{}, b.sequence->dtype, true};
  return {b.tensor->shape(), b.tensor->dtype(), false};
}

SessionResult<ChildExecutorEntry*> child_entry(Executor& ex, ir::NodeId node, const std::string& attribute) {
  if (!ex.control_flow.children) ex.control_flow.children.reset(new ChildExecutorCache());
  auto& entries = ex.control_flow.children->entries;
  ir::SubgraphKey key{node, attribute};
  if (auto it = entries.find(key); it != entries.end()) return &it->second;
  auto sub = ex.plan.graph.subgraphs.find(key);
  if (sub == ex.plan.graph.subgraphs.end())
    return support::err(SessionError::internal(
        fmt::format("control-flow node #{} has no registered subgraph '{}'", node.value, attribute)));
  ChildExecutorEntry entry;
  entry.name = fmt::format("node#{}/{}", node.value, attribute);
  entry.templ = sub->second;
  entry.opset_imports = ex.plan.graph.opset_imports;
  entry.weights = ex.buffers.weights;
  entry.provider = ex.identity.provider;
  for (ir::ValueId in : entry.templ.inputs) {
    if (entry.templ.initializers.contains(in)) continue;
    const ir::Value& v = entry.templ.value(in);
    if (!v.name)
      return support::err(SessionError::internal(
          fmt::format("subgraph '{}' has an unnamed formal input value#{}", entry.name, in.value)));
    entry.formal_inputs.push_back(*v.name);
  }
  // Nested bodies included: a name only a nested body reads still enters
  // this child as an input, so the child can hand it further down.
  for (const std::string& name : collect_subgraph_free_values(entry.templ)) entry.captured.push_back(name);
  std::sort(entry.captured.begin(), entry.captured.end());
  entry.bound_names = entry.formal_inputs;
  entry.bound_names.insert(entry.bound_names.end(), entry.captured.begin(), entry.captured.end());
  ChildExecutorEntry& created = entries.emplace(key, std::move(entry)).first->second;
  propagate_release_setting(created, ex.switches.early_release);
  return &created;
}

// The body specialised to the bound values' types and dims.
SessionResult<std::unique_ptr<Executor>> build_variant(const ChildExecutorEntry& entry,
                                                       std::span<const InputSignature> signature) {
  ir::Graph g = entry.templ;
  g.opset_imports = entry.opset_imports;
  for (const std::string& name : entry.captured) {
    std::optional<ir::ValueId> id = find_named(g, name);
    if (!id) {
      // Read only by a nested body: this level gets a value to pass it on.
      id = g.add_value(ir::DataType::Undefined, {});
      g.value_mut(*id).name = name;
    }
    if (!g.value(*id).is_graph_input) g.add_input(*id);
  }
  for (size_t i = 0; i < std::min(signature.size(), entry.bound_names.size()); ++i) {
    std::optional<ir::ValueId> id = find_named(g, entry.bound_names[i]);
    if (!id)
      return support::err(SessionError::internal(
          fmt::format("subgraph '{}' is missing bound input '{}'", entry.name, entry.bound_names[i])));
    if (signature[i].sequence) continue;
    ir::Value& v = g.value_mut(*id);
    v.dtype = signature[i].dtype;
    v.shape.clear();
    for (uint64_t d : signature[i].dims) v.shape.push_back(ir::Dim::fixed(d));
    g.clear_dtype_unknown(*id);
    g.clear_shape_unknown(*id);
  }
  auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
  shape_inference::ShapeInferenceReport report = DOVRA_TRY(shape_inference::infer_graph_shapes(registry, g, g.opset_imports));
  BuildRequest request{std::move(g), entry.weights, entry.provider};
  request.unresolved = std::move(report.unresolved);
  Executor built = DOVRA_TRY(build_executor_instance(std::move(request)));
  auto child = std::make_unique<Executor>(std::move(built));
  child->switches.early_release = entry.early_release;
  return child;
}

// The variant for `signature`, most recently used last.
SessionResult<Executor*> variant_for(ChildExecutorEntry& entry, std::vector<InputSignature> signature) {
  auto hit = std::find_if(entry.variants.begin(), entry.variants.end(),
                          [&](const SubgraphVariant& v) { return v.signature == signature; });
  if (hit != entry.variants.end()) {
    std::rotate(hit, hit + 1, entry.variants.end());
    return entry.variants.back().executor.get();
  }
  std::unique_ptr<Executor> built = DOVRA_TRY(build_variant(entry, signature));
  if (entry.variants.size() >= kMaxSubgraphVariants) entry.variants.erase(entry.variants.begin());
  entry.variants.push_back({std::move(built), std::move(signature)});
  ++entry.builds;
  return entry.variants.back().executor.get();
}

}  // namespace

SessionResult<Tensor> materialize_executor_value(const Executor& ex, ir::ValueId value, const ResolvedShapes& resolved,
                                                 const RunBindings& bindings) {
  const ir::DataType dtype = declared_type(ex, value);
  std::optional<std::vector<uint64_t>> dims = value_dims(ex, value, resolved);
  if (!dims) return support::err(SessionError::UnresolvedShape{value_label(ex.plan.graph, value), "<control-flow input>"});
  const ExternalBinding* bound = bindings.input(value);
  if (bound == nullptr) bound = bindings.output(value);
  if (bound == nullptr)
    return materialize_value_tensor(ex.buffers.values, *ex.identity.provider, ex.plan.graph, value, *dims, dtype);
  std::optional<uint64_t> bytes = ir::checked_storage_bytes(dtype, *dims);
  if (!bytes) return support::err(SessionError::ShapeOverflow{value_label(ex.plan.graph, value), *dims});
  if (bound->dtype != dtype || bound->capacity < *bytes)
    return support::err(SessionError::internal(fmt::format(
        "external binding for value#{} cannot materialize {} {} (binding: {}, {} bytes)", value.value,
        ir::data_type_name(dtype), support::display_list(*dims), ir::data_type_name(bound->dtype), bound->capacity)));
  if (bound->data == nullptr) return support::err(SessionError::internal("external input binding has a null pointer"));
  std::vector<uint8_t> host(*bytes);
  ep::DeviceBuffer memory = ep::DeviceBuffer::from_borrowed_parts(bound->data, bound->device, *bytes, 1);
  DOVRA_TRY(ex.identity.provider->download_to_host(memory, host));
  return Tensor::from_raw_cpu(dtype, std::move(*dims), host);
}

SessionResult<RuntimeValue> borrow_executor_value(const Executor& ex, ir::ValueId value, const ResolvedShapes& resolved,
                                                  const RunBindings& bindings) {
  if (const SequenceValue* seq = ex.buffers.sequences.sequences.get(value)) return RuntimeValue{*seq};
  const ValueTables& t = ex.buffers.values;
  const ep::DeviceBuffer* own = nullptr;
  if (bindings.input(value) == nullptr && bindings.output(value) == nullptr && !t.views.contains(value)) {
    if (const Tensor* held = t.tensors.get(value)) own = &held->buffer();
    else own = t.buffers.get(value);
  }
  const ir::DataType dtype = declared_type(ex, value);
  std::optional<std::vector<uint64_t>> dims = value_dims(ex, value, resolved);
  std::optional<uint64_t> bytes = dims ? ir::checked_storage_bytes(dtype, *dims) : std::nullopt;
  if (own != nullptr && bytes && *bytes > 0 && own->len() >= *bytes && ep::is_host_visible(own->device().device_type)) {
    const uint64_t align = reinterpret_cast<uintptr_t>(own->data()) % 64 == 0 ? 64 : 1;
    ep::DeviceBuffer view = ep::DeviceBuffer::from_borrowed_parts(own->data(), own->device(), *bytes, align);
    return RuntimeValue{Tensor::adopt(ex.identity.provider, std::move(view), dtype, std::move(*dims))};
  }
  return RuntimeValue{DOVRA_TRY(materialize_executor_value(ex, value, resolved, bindings))};
}

SessionResult<void> store_executor_value(Executor& ex, ir::ValueId value, const RuntimeValue& source,
                                         ResolvedShapes& resolved, const RunBindings& bindings) {
  if (const SequenceValue* seq = source.sequence()) {
    ex.buffers.sequences.sequences.insert_or_assign(value, *seq);
    return support::ok;
  }
  const Tensor* t = source.tensor();
  if (t == nullptr)
    return support::err(SessionError::internal(fmt::format("control-flow body left {} without a value", value_label(ex.plan.graph, value))));
  if (!ep::is_host_visible(t->device().device_type))
    return support::err(SessionError::internal(fmt::format("control-flow result for {} is not readable on the host", value_label(ex.plan.graph, value))));
  if (ex.plan.unsettled_types.contains(value) && declared_type(ex, value) != t->dtype()) settle_value_type(ex, value, t->dtype());
  return write_sequence_tensor_output(ex, value, t->dtype(), t->shape(), t->host_bytes(), resolved, bindings);
}

SessionResult<SubgraphCall> prepare_subgraph(Executor& ex, ir::NodeId node, std::string_view attribute,
                                             const ResolvedShapes& resolved, const RunBindings& bindings) {
  auto sub = ex.plan.graph.subgraphs.find(ir::SubgraphKey{node, std::string(attribute)});
  if (sub == ex.plan.graph.subgraphs.end())
    return support::err(SessionError::internal(
        fmt::format("control-flow node #{} references missing subgraph '{}'", node.value, attribute)));
  std::vector<std::string> names;
  for (const std::string& name : collect_subgraph_free_values(sub->second)) names.push_back(name);
  std::sort(names.begin(), names.end());
  SubgraphCall call{node, std::string(attribute), {}};
  for (const std::string& name : names) {
    auto it = ex.plan.value_names.find(name);
    if (it == ex.plan.value_names.end() || !materialised(ex, it->second, bindings) ||
        (!ex.buffers.sequences.sequences.contains(it->second) && !value_dims(ex, it->second, resolved)))
      return support::err(free_value_error(attribute, name));
    call.captured_values.emplace(name, DOVRA_TRY(borrow_executor_value(ex, it->second, resolved, bindings)));
  }
  return call;
}

SessionResult<std::vector<RuntimeValue>> run_subgraph(Executor& ex, const SubgraphCall& call,
                                                      std::span<const BoundRef> formal) {
  ChildExecutorEntry& entry = *DOVRA_TRY(child_entry(ex, call.node, call.attribute));
  // Whatever happens below, the totals hear of it.
  struct Rollup {
    ControlFlowState& totals;
    ChildExecutorEntry& entry;
    uint64_t builds, runs;
    ~Rollup() {
      totals.child_builds_total += entry.builds - builds;
      totals.child_runs_total += entry.runs - runs;
    }
  } rollup{ex.control_flow, entry, entry.builds, entry.runs};
  if (formal.size() != entry.formal_inputs.size())
    return support::err(SessionError::internal(fmt::format("subgraph '{}' expects {} formal input(s) but {} were supplied",
                                                           entry.name, entry.formal_inputs.size(), formal.size())));
  std::vector<BoundRef> values(formal.begin(), formal.end());
  for (const std::string& name : entry.captured) {
    auto it = call.captured_values.find(name);
    if (it == call.captured_values.end()) return support::err(free_value_error(entry.name, name));
    values.push_back(bound(it->second));
  }
  std::vector<InputSignature> signature;
  signature.reserve(values.size());
  for (const BoundRef& b : values) signature.push_back(signature_of(b));
  Executor& child = *DOVRA_TRY(variant_for(entry, std::move(signature)));
  ++entry.runs;
  std::vector<HostInput> tensors;
  std::vector<SequenceInput> sequences;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].sequence != nullptr) sequences.push_back({entry.bound_names[i], *values[i].sequence});
    else tensors.push_back({entry.bound_names[i], *values[i].tensor});
  }
  const uint64_t below_builds = child.control_flow.child_builds_total, below_runs = child.control_flow.child_runs_total;
  call.last_body = &child;
  // The body's scratch memory stays for its next run.
  auto outputs = run_eager(child, tensors, sequences);
  ex.control_flow.child_builds_total += child.control_flow.child_builds_total - below_builds;
  ex.control_flow.child_runs_total += child.control_flow.child_runs_total - below_runs;
  return outputs;
}

void recycle_body_results(const SubgraphCall& call, std::span<RuntimeValue> spent) {
  Executor* body = call.last_body;
  for (size_t i = 0; i < spent.size(); ++i) {
    RuntimeValue value = std::move(spent[i]);
    Tensor* t = std::get_if<Tensor>(&value.v);
    if (body == nullptr || t == nullptr || i >= body->plan.graph.outputs.size()) continue;
    const ir::ValueId out = body->plan.graph.outputs[i];
    // A formal input passed through has no buffer of its own to take.
    if (!body->plan.graph.value(out).producer || t->dtype() != declared_type(*body, out)) continue;
    const std::optional<uint64_t> bytes = ir::checked_storage_bytes(t->dtype(), t->shape());
    const ep::DeviceBuffer& held = t->buffer();
    if (!bytes || held.len() != std::max<uint64_t>(*bytes, 1) || reinterpret_cast<uintptr_t>(held.data()) % 64 != 0 ||
        !(held.device() == body->identity.provider->device()))
      continue;
    std::vector<uint64_t> dims = t->shape();
    if (std::optional<ep::DeviceBuffer> buffer = t->take_owned_buffer())
      body->buffers.pending_releases.push_back({out, std::move(*buffer), std::move(dims)});
  }
}

void propagate_release_setting(ChildExecutorEntry& entry, bool setting) {
  entry.early_release = setting;
  for (SubgraphVariant& variant : entry.variants) {
    Executor& child = *variant.executor;
    child.switches.early_release = setting;
    if (child.control_flow.children)
      for (auto& [key, nested] : child.control_flow.children->entries) propagate_release_setting(nested, setting);
  }
}

}  // namespace dovra::session
