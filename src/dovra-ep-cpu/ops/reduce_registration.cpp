// Registration and admission rows of the reductions and arg-reductions.
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/ops/reduce.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

template <ReduceKind K>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_reduce(const ir::Node& node, InputShapes) {
  if constexpr (K == ReduceKind::Mean)
    return std::unique_ptr<ep::Kernel>(
        std::make_unique<ReduceMeanKernel>(read_reduce_attributes(node)));
  else
    return std::unique_ptr<ep::Kernel>(
        std::make_unique<ReduceKernel>(read_reduce_attributes(node), K));
}

template <bool SelectMin>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_arg_reduce(const ir::Node& node, InputShapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<ArgReduceKernel>(read_arg_reduce_settings(node, SelectMin)));
}


bool is_float(DataType t) {
  return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16 ||
         t == DataType::Float64;
}

// Input 0's element type against the paths of the kind; an unknown type
// (Undefined) is left for the kernel to judge when it runs.
template <ReduceKind K>
std::optional<std::string> admit_reduce(const AdmissionInput& in) {
  if (in.types.empty() || in.types[0] == DataType::Undefined) return std::nullopt;
  const DataType t = in.types[0];
  const bool max_or_min = K == ReduceKind::Max || K == ReduceKind::Min;
  const bool integer_path = max_or_min || K == ReduceKind::Sum || K == ReduceKind::Prod;
  if (is_float(t) || (max_or_min && t == DataType::Bool) ||
      (integer_path && (t == DataType::Int32 || t == DataType::Int64)))
    return std::nullopt;
  return unsupported_element_type_text(reduce_op_name(K), t);
}

template <bool SelectMin>
std::optional<std::string> admit_arg_reduce(const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  switch (in.types[0]) {
    case DataType::Bool: case DataType::String: case DataType::Complex64:
    case DataType::Complex128: case DataType::Float8E4M3FN: case DataType::Float8E4M3FNUZ:
    case DataType::Float8E5M2: case DataType::Float8E5M2FNUZ: case DataType::Float8E8M0:
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1: case DataType::Uint2:
    case DataType::Int2:
      return unsupported_element_type_text(SelectMin ? "ArgMin" : "ArgMax", in.types[0]);
    default: return std::nullopt;
  }
}

const FamilyRow kReduceRegistrationRows[] = {
    {"ReduceMean", "", 1, &function_factory<create_reduce<ReduceKind::Mean>>, &admit_reduce<ReduceKind::Mean>},
    {"ReduceSum", "", 1, &function_factory<create_reduce<ReduceKind::Sum>>, &admit_reduce<ReduceKind::Sum>},
    {"ReduceMax", "", 1, &function_factory<create_reduce<ReduceKind::Max>>, &admit_reduce<ReduceKind::Max>},
    {"ReduceMin", "", 1, &function_factory<create_reduce<ReduceKind::Min>>, &admit_reduce<ReduceKind::Min>},
    {"ReduceProd", "", 1, &function_factory<create_reduce<ReduceKind::Prod>>, &admit_reduce<ReduceKind::Prod>},
    {"ReduceSumSquare", "", 1, &function_factory<create_reduce<ReduceKind::SumSquare>>, &admit_reduce<ReduceKind::SumSquare>},
    {"ReduceL1", "", 1, &function_factory<create_reduce<ReduceKind::L1>>, &admit_reduce<ReduceKind::L1>},
    {"ReduceL2", "", 1, &function_factory<create_reduce<ReduceKind::L2>>, &admit_reduce<ReduceKind::L2>},
    {"ReduceLogSum", "", 1, &function_factory<create_reduce<ReduceKind::LogSum>>, &admit_reduce<ReduceKind::LogSum>},
    {"ReduceLogSumExp", "", 1, &function_factory<create_reduce<ReduceKind::LogSumExp>>, &admit_reduce<ReduceKind::LogSumExp>},
    {"ReduceLogSumExp", "", 18, &function_factory<create_reduce<ReduceKind::LogSumExp>>, &admit_reduce<ReduceKind::LogSumExp>},
    {"ArgMax", "", 1, &function_factory<create_arg_reduce<false>>, &admit_arg_reduce<false>},
    {"ArgMin", "", 1, &function_factory<create_arg_reduce<true>>, &admit_arg_reduce<true>},
};

}  // namespace

std::span<const FamilyRow> reduce_family_rows() { return kReduceRegistrationRows; }

}  // namespace dovra::ep_cpu
