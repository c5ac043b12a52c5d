// How the executor classifies a node before it plans or runs it.
//
// The default ONNX domain is stored empty, so a node spelled "ai.onnx" in a
// model arrives here with an empty domain; a node of any other domain that
// reuses one of these operator names is an ordinary kernel node.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dovra-ir/records.hpp"

namespace dovra::session {

inline bool is_control_flow_op(std::string_view op_type, std::string_view domain) {
  if (!domain.empty()) return false;
  if (op_type.size() == 2) return op_type == "If";
  return op_type.size() == 4 && (op_type == "Loop" || op_type == "Scan");
}

// The control-flow operators the executor runs on child executors, with the
// first opset of each; Scan runs in its opset-9 form only (its opset-8 form,
// with a batch axis and sequence lengths, fails its first check).
struct ExecutorOperator {
  std::string_view op_type;
  uint64_t since = 0;
};
inline constexpr std::array<ExecutorOperator, 3> kControlFlowOps = {{{"If", 1}, {"Loop", 1}, {"Scan", 8}}};

// The eight sequence operators of the default domain, which the executor
// runs itself (all of them since opset 11).
inline constexpr std::array<std::string_view, 8> kSequenceOps = {
    "SequenceAt", "SequenceEmpty", "SequenceErase", "SequenceInsert",
    "SequenceLength", "SplitToSequence", "SequenceConstruct", "ConcatFromSequence"};
inline constexpr uint64_t kSequenceOpsSince = 11;

inline bool is_sequence_op(std::string_view op_type, std::string_view domain) {
  if (!domain.empty()) return false;
  for (std::string_view s : kSequenceOps)
    if (op_type == s) return true;
  return false;
}

// The operators whose outputs are sequences rather than tensors.
inline bool produces_sequence(const ir::Node& n) {
  if (!n.domain.empty()) return false;
  for (std::string_view s : {"SequenceEmpty", "SequenceErase", "SequenceInsert", "SplitToSequence",
                             "SequenceConstruct"})
    if (n.op_type == s) return true;
  return false;
}

// Operators whose outputs differ from run to run on the same inputs.
inline bool is_random_op(std::string_view op) {
  for (std::string_view s : {"RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike", "Multinomial",
                             "Bernoulli", "Dropout"})
    if (op == s) return true;
  return false;
}

inline bool is_epcontext(const ir::Node& n) {
  return n.op_type == "EPContext" && n.domain == "com.microsoft";
}

// Nodes whose weight inputs a provider may serve through lazy handles.
inline bool is_weight_consumer(const ir::Node& n) {
  return (n.domain.empty() && n.op_type == "MatMul") ||
         (n.domain == "com.microsoft" && n.op_type == "MatMulNBits") ||
         (n.domain == "pkg.dovra" && n.op_type == "BlockQuantizedMoE");
}

}  // namespace dovra::session
