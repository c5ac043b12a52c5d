#include "dovra-optimizer/pass.hpp"

#include <cstdint>
#include <string>

#include "dovra-tracer/phase_record.hpp"

namespace dovra::optimizer {
namespace {

// A record only on an enabled sink; the name is built only then, so tracing
// costs one flag test per pass when it is off.
std::optional<tracer::PhaseRecord> open_pass_record(std::string_view pass) {
  std::shared_ptr<tracer::TraceSink> sink = tracer::global_sink();
  if (!sink || !sink->enabled()) return std::nullopt;
  std::string name = "optimize.";
  name += pass;
  return tracer::PhaseRecord::open(sink, std::move(name), "optimize");
}

}  // namespace

PassResult<> GraphPass::verify(const ir::Graph& graph) const {
  std::vector<ir::GraphError> errors = graph.validate();
  if (errors.empty()) return support::ok;
  return support::err(PassError{PassError::InvariantViolated{std::string(name()), std::move(errors)}});
}

std::optional<support::Bytes> initializer_bytes_of(const ByteSourceRef& weights,
                                                   const ir::InitializerData& entry) {
  if (const ir::TensorData* data = entry.inline_data()) return data->data;
  if (!weights) return std::nullopt;
  return weights->initializer_bytes(entry);
}

PassResult<> run_passes(ir::Graph& graph, std::span<const std::shared_ptr<GraphPass>> passes,
                        const ByteSourceRef& weights) {
  for (const std::shared_ptr<GraphPass>& pass : passes) {
    const uint64_t nodes_before = graph.nodes.len();
    const uint64_t values_before = graph.values.len();
    std::string_view name = pass->name();
    std::optional<tracer::PhaseRecord> record = open_pass_record(name);
    if (record)
      record->set_fields(tracer::PhaseFields()
                             .with_str("pass", std::string(name))
                             .with_u64("nodes_before", nodes_before)
                             .with_u64("values_before", values_before));
    // A failing pass's record goes out with the fields it opened with.
    if (auto ran = pass->run(graph, weights); !ran) return ran;
    if (!record) continue;
    const uint64_t nodes_after = graph.nodes.len();
    // Merged, the keys read pass, nodes_before, values_before, nodes_after,
    // nodes_delta, values_after; the delta is negative when nodes went away.
    tracer::PhaseFields after = tracer::PhaseFields()
                                    .with_str("pass", std::string(name))
                                    .with_u64("nodes_before", nodes_before)
                                    .with_u64("nodes_after", nodes_after);
    after.insert("nodes_delta", tracer::FieldValue(static_cast<int64_t>(nodes_after) -
                                                   static_cast<int64_t>(nodes_before)));
    after.insert("values_before", tracer::FieldValue(values_before));
    after.insert("values_after", tracer::FieldValue(uint64_t{graph.values.len()}));
    record->merge_fields(after);
    tracer::submit_phase_record(*record);
  }
  return support::ok;
}

}  // namespace dovra::optimizer
