#include "dovra-shape-inference/control_flow.hpp"

namespace dovra::shape_inference {

// Control-flow output typing is not built yet: every node falls through to
// the registry, which holds no handler for these operators, so their outputs
// stay unknown.
support::Result<ControlFlowOutcome, InferError> infer_control_flow(ir::Graph&, const ir::Node&,
                                                                   const SubgraphReports&, TypeMap&, KnownValueMap&,
                                                                   ContainerMap&, InferenceState&, bool,
                                                                   std::vector<ValueId>&, uint64_t) {
  return ControlFlowOutcome::NotHandled;
}

// Until then Scan bodies keep the input types the model declared.
void seed_scan_body_inputs(const ir::Node&, ir::Graph&, const TypeMap&, InferenceState&) {}

}  // namespace dovra::shape_inference
