// SessionBuilder::build: the creation phases of a session, in their fixed
// order. Each phase opens a phase record named after it (inert without a
// trace sink) and sets its fields only when the phase succeeded.
#include "dovra-session/builder.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-loader/load_model.hpp"
#include "dovra-loader/node_validation.hpp"
#include "dovra-optimizer/session_passes.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/build/ep_context_restore.hpp"
#include "dovra-session/executor/build/fp16_decode.hpp"
#include "dovra-session/executor/state/switches.hpp"
#include "dovra-session/session.hpp"
#include "dovra-shape-inference/driver.hpp"
#include "dovra-shape-inference/registry.hpp"
#include "dovra-support/text.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

using tracer::PhaseFields;

namespace {

class SessionPhase {
 public:
  explicit SessionPhase(std::string name, const char* target = "session")
      : record_(tracer::open_phase_record(std::move(name), target)) {}
  // Callers build fields only when this is true, so untraced builds pay nothing.
  bool recording() const { return record_.has_value(); }
  void succeed(PhaseFields fields) {
    if (record_) record_->set_fields(std::move(fields));
  }

 private:
  std::optional<tracer::PhaseRecord> record_;
};

SessionResult<std::shared_ptr<ep::ExecutionProvider>> create_provider(const DeviceSelection& selection) {
  using Cuda = DeviceSelection::CudaRequest;
  if (const auto* cuda = std::get_if<Cuda>(&selection.v))
    return support::err(SessionError{SessionError::ExecutionProviderUnavailable{fmt::format(
        "CUDA:{} requested, but dovra-session was built without the `cuda` feature", cuda->index.value_or(0))}});
  if (const auto* device = std::get_if<ir::DeviceId>(&selection.v)) {
    if (device->device_type.kind == ir::DeviceType::Kind::Cuda)
      return support::err(SessionError{SessionError::ExecutionProviderUnavailable{fmt::format(
          "CUDA:{} requested, but dovra-session was built without the `cuda` feature", device->index)}});
    if (device->device_type.kind != ir::DeviceType::Kind::Cpu || device->index != 0)
      return support::err(SessionError{SessionError::ExecutionProviderUnavailable{fmt::format(
          "{}:{} is not implemented by dovra-session", support::debug_string(device->device_type), device->index)}});
  }
  auto created = ep_cpu::create_cpu_provider();
  if (!created) return support::err(SessionError{SessionError::Ep{std::move(created).error()}});
  return std::move(created).value();
}

// A half-precision decode is asked of a GPU: a CUDA request, or an explicit
// device that is neither the CPU nor MLX.
bool selection_is_gpu(const DeviceSelection& selection) {
  if (std::holds_alternative<DeviceSelection::CudaRequest>(selection.v)) return true;
  const auto* device = std::get_if<ir::DeviceId>(&selection.v);
  return device != nullptr && device->device_type.kind != ir::DeviceType::Kind::Cpu &&
         device->device_type.kind != ir::DeviceType::Kind::Mlx;
}

// The loader asks whether a model function call has a kernel of its own
// (then the call is kept instead of inlined): the provider answers.
loader::InlineKeepPredicate kernel_availability(const std::shared_ptr<ep::ExecutionProvider>& provider) {
  return [provider](const ir::Node& call, int64_t opset, std::span<const uint8_t> input_types) {
    std::vector<ir::DataType> types;
    types.reserve(input_types.size());
    for (uint8_t code : input_types) types.push_back(ir::data_type_from_code(code).value_or(ir::DataType::Undefined));
    auto outcome = provider->compile_kernel(call, static_cast<uint64_t>(opset), {}, types, {});
    return static_cast<bool>(outcome);
  };
}

}  // namespace

struct BuildSteps {
  static SessionResult<std::shared_ptr<ep::ExecutionProvider>> select_provider(SessionBuilder& b);
  static SessionResult<support::Bytes> model_source(SessionBuilder& b, std::string& model_dir);
  static SessionResult<void> optimize(ir::Graph& graph);
  static SessionResult<RtSession> build(SessionBuilder b);
};

SessionResult<std::shared_ptr<ep::ExecutionProvider>> BuildSteps::select_provider(SessionBuilder& b) {
  SessionPhase phase("session.select_execution_provider");
  std::shared_ptr<ep::ExecutionProvider> provider = std::move(b.provider_);
  if (!provider) provider = DOVRA_TRY(create_provider(b.device_));
  if (phase.recording()) {
    ep::DeviceId device = provider->device();
    phase.succeed(PhaseFields()
                      .with_str("provider", std::string(provider->name()))
                      .with_str("device", device.device_type.name())
                      .with_u64("device_index", device.index));
  }
  return provider;
}

SessionResult<support::Bytes> BuildSteps::model_source(SessionBuilder& b, std::string& model_dir) {
  if (b.path_) {
    model_dir = loader::model_directory_of(*b.path_);
    return DOVRA_TRY(loader::read_model_binary(*b.path_));
  }
  if (b.bytes_) {
    model_dir = std::string(".");
    return support::Bytes(std::move(*b.bytes_));
  }
  return support::err(SessionError{SessionError::NoModelSource{}});
}

SessionResult<void> BuildSteps::optimize(ir::Graph& graph) {
  {
    SessionPhase phase("session.optimize_graph");
    uint64_t nodes_before = graph.nodes.len();
    const std::vector<std::shared_ptr<optimizer::GraphPass>> passes = optimizer::session_pass_list();
    // The session has no initializer byte source; these passes need none.
    DOVRA_TRY(optimizer::run_passes(graph, passes, nullptr));
    if (phase.recording())
      phase.succeed(PhaseFields()
                        .with_u64("passes", passes.size())
                        .with_u64("nodes_before", nodes_before)
                        .with_u64("nodes_after_passes", graph.nodes.len()));
  }
  auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
  shape_inference::OpsetImports opsets = graph.opset_imports;
  SessionPhase phase("session.optimize_shape_inference");
  DOVRA_TRY(shape_inference::infer_graph_shapes(registry, graph, opsets));
  if (phase.recording())
    phase.succeed(PhaseFields().with_u64("nodes", graph.nodes.len()).with_u64("opset_domains", opsets.size()));
  return support::ok;
}

SessionResult<RtSession> BuildSteps::build(SessionBuilder b) {
  SessionOptions options = DOVRA_TRY(parse_session_options(b.options_));
  std::shared_ptr<ep::ExecutionProvider> provider = DOVRA_TRY(select_provider(b));
  std::string model_dir;
  support::Bytes bytes = DOVRA_TRY(model_source(b, model_dir));

  ModelMetadataRecord metadata;
  {
    SessionPhase phase("load.model_metadata", "load");
    metadata = DOVRA_TRY(read_model_metadata(bytes));
    if (phase.recording())
      phase.succeed(PhaseFields().with_bytes(bytes.size()).with_u64("metadata_props", metadata.metadata_props.size()));
  }

  loader::InlineKeepPredicate keep = kernel_availability(provider);
  loader::LoadedModel loaded = DOVRA_TRY(loader::load_model(bytes, model_dir, &keep));
  ir::Graph& graph = loaded.graph;
  const uint64_t values_after_load = graph.values.len();
  bool rewritten = false;

  {
    SessionPhase phase("session.fp16_decode");
    bool device_gpu = selection_is_gpu(b.device_);
    rewritten = device_gpu;
    uint64_t nodes_before = graph.nodes.len();
    rewrite_graph_to_fp16(graph, *loaded.weights, b.fp16_decode_, device_gpu);
    if (phase.recording())
      phase.succeed(PhaseFields()
                        .with_u64("nodes_before", nodes_before)
                        .with_u64("nodes_after", graph.nodes.len())
                        .with_bool("device_gpu", device_gpu));
  }

  if (options.optimization != OptimizationLevel::None) DOVRA_TRY(optimize(graph));

  {
    SessionPhase phase("session.normalize_validate");
    graph.normalize_default_domain();
    DOVRA_TRY(loader::validate_loaded_model(graph));
    if (phase.recording())
      phase.succeed(PhaseFields().with_u64("nodes", graph.nodes.len()).with_u64("values", graph.values.len()));
  }

  std::vector<IoMeta> inputs, outputs;
  {
    SessionPhase phase("session.io_meta");
    inputs = io_meta_from_values(graph, fed_inputs(graph));
    outputs = io_meta_from_values(graph, graph.outputs);
    if (phase.recording())
      phase.succeed(PhaseFields().with_u64("inputs", inputs.size()).with_u64("outputs", outputs.size()));
  }

  {
    SessionPhase phase("session.epcontext_restore");
    // The session has one provider; its number in the session is 0.
    EpContextProvider providers[] = {{ep::EpId{0}, provider}};
    DOVRA_TRY(restore_ep_contexts(graph, model_dir, providers));
    if (phase.recording())
      phase.succeed(PhaseFields().with_str("provider", std::string(provider->name())).with_str("model_dir", model_dir));
  }

  std::unique_ptr<Executor> executor;
  {
    SessionPhase phase("session.executor_build");
    // Inference's open values stay valid while nothing rewrote the graph.
    const bool same_values = !rewritten && graph.values.len() == values_after_load;
    BuildRequest request{std::move(graph), loaded.weights, provider};
    request.hetero = hetero_enabled();
    if (same_values) request.unresolved = std::move(loaded.unresolved);
    executor = std::make_unique<Executor>(DOVRA_TRY(build_executor_instance(std::move(request))));
    if (phase.recording()) phase.succeed(PhaseFields().with_u64("cache_entries", executor->plan.kernel_cache.size()));
  }

  RtSession session(std::move(executor), std::move(inputs), std::move(outputs), std::move(metadata),
                    std::move(options.ep_context));
  if (!b.warmup_.empty()) {
    SessionPhase phase("session.warmup");
    DOVRA_TRY(session.warm_up(b.warmup_));
    if (phase.recording()) phase.succeed(PhaseFields().with_u64("shape_count", b.warmup_.size()));
  }
  return session;
}

// ---- SessionBuilder ---------------------------------------------------------

SessionBuilder& SessionBuilder::model_path(std::string path) {
  path_ = std::move(path);
  return *this;
}

SessionBuilder& SessionBuilder::model_bytes(std::span<const uint8_t> bytes) {
  bytes_.emplace(bytes.begin(), bytes.end());
  return *this;
}

SessionBuilder& SessionBuilder::provider(std::shared_ptr<ep::ExecutionProvider> provider) {
  provider_ = std::move(provider);
  return *this;
}

SessionBuilder& SessionBuilder::option(std::string key, std::string value) {
  options_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

SessionBuilder& SessionBuilder::device(DeviceSelection selection) {
  device_ = std::move(selection);
  return *this;
}

SessionBuilder& SessionBuilder::warmup_inputs(std::vector<WarmupInput> inputs) {
  warmup_ = std::move(inputs);
  return *this;
}

SessionBuilder& SessionBuilder::fp16_decode(bool on) {
  fp16_decode_ = on;
  return *this;
}

SessionResult<RtSession> SessionBuilder::build() && { return BuildSteps::build(std::move(*this)); }

SessionResult<RtSession> RtSession::from_path(std::string path) {
  SessionBuilder builder;
  builder.model_path(std::move(path));
  return std::move(builder).build();
}

SessionResult<RtSession> RtSession::from_bytes(std::span<const uint8_t> bytes) {
  SessionBuilder builder;
  builder.model_bytes(bytes);
  return std::move(builder).build();
}

}  // namespace dovra::session
