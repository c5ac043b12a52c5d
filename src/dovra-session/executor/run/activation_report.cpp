#include "dovra-session/executor/run/activation_report.hpp"

#include <optional>

#include "dovra-memory/activation_plan.hpp"
#include "dovra-session/executor/plan/plan_derivation.hpp"
#include "dovra-session/executor/run/run_profile.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

memory::ViewSources executor_view_sources(const ValueTables& values) {
  memory::ViewSources views;
  for (const auto& [value, view] : values.views) views.emplace(value, view.source);
  return views;
}

void run_activation_memory_plan(const ExecutorPlan& plan, const ValueTables& values, RunTables& run, bool enabled,
                                const ResolvedShapes& run_dims) {
  if (!enabled) return;
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.activation_memory_plan", "session");
  PhaseSpan span("run_scoped.activation_memory_plan");
  const memory::ViewSources views = executor_view_sources(values);
  // The same body reads the release schedule counts, so a value an If or
  // Loop body still needs keeps its slot until that node's step.
  const memory::SubgraphReads reads = subgraph_reads(plan.graph);
  // The planner reads hashed tables; the copies are made only when the
  // measurement was asked for.
  const memory::DimsMap dims(run_dims.begin(), run_dims.end());
  const memory::DimsMap buffer_dims(values.shapes.begin(), values.shapes.end());
  const memory::DTypeMap dtypes(plan.declared_types.begin(), plan.declared_types.end());
  const memory::ValueSizeSources sizes{dims, buffer_dims, dtypes};
  const memory::ActivationPlanOutcome outcome = memory::plan_activation_memory(plan.graph, views, reads, sizes);

  if (outcome.no_order()) {
    // Nothing was measured: the last summary stays as it was.
    run.activation_plan_status = ActivationPlanStatus::NotComputed;
    return;  // the record is submitted without fields when it goes
  }
  ActivationPlanSummary summary;
  summary.view_edges = views.size();
  if (const memory::ActivationMemoryPlan* planned = outcome.planned()) {
    if (exec_phase_profile_enabled()) {
      record_exec_phase("activation_plan.peak_bytes", planned->peak_bytes);
      record_exec_phase("activation_plan.naive_bytes", planned->naive_bytes);
    }
    summary.complete = true;
    summary.peak_bytes = planned->peak_bytes;
    summary.naive_bytes = planned->naive_bytes;
    summary.savings_ratio = planned->savings_ratio;
    summary.num_slots = planned->num_slots;
    summary.assignments = planned->assignments.size();
  } else {
    summary.unknown_sizes = outcome.unknown_sizes()->size();
  }
  if (record) {
    tracer::PhaseFields fields;
    fields.insert("complete", summary.complete);
    fields.insert("peak_bytes", summary.peak_bytes);
    fields.insert("naive_bytes", summary.naive_bytes);
    fields.insert("savings_ratio", summary.savings_ratio);
    fields.insert("num_slots", summary.num_slots);
    fields.insert("assignments", summary.assignments);
    fields.insert("view_edges", summary.view_edges);
    fields.insert("unknown_sizes", summary.unknown_sizes);
    record->set_fields(std::move(fields));
  }
  run.activation_plan = summary;
  run.activation_plan_status = summary.complete ? ActivationPlanStatus::Complete : ActivationPlanStatus::Incomplete;
}

}  // namespace dovra::session
